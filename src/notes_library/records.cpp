#include "notes_library/records.h"

namespace quorlen {

using namespace notes_library;

Result<CreateWorkspaceInput> JsonConvert<CreateWorkspaceInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "LibraryCreateWorkspaceInput", {"name", "description", "colour", "icon"}));
    auto f0 = QTRY(d.required<std::string>("name"));
    auto f1 = QTRY(d.optional<std::string>("description"));
    auto f2 = QTRY(d.optional<std::string>("colour"));
    auto f3 = QTRY(d.optional<std::string>("icon"));
    return CreateWorkspaceInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3)};
}

Result<UpdateWorkspaceInput> JsonConvert<UpdateWorkspaceInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "LibraryUpdateWorkspaceInput",
                                   {"id", "name", "description", "colour", "icon", "isActive"}));
    auto f0 = QTRY(d.required<std::string>("id"));
    auto f1 = QTRY(d.optional<std::string>("name"));
    auto f2 = QTRY(d.optional<std::string>("description"));
    auto f3 = QTRY(d.optional<std::string>("colour"));
    auto f4 = QTRY(d.optional<std::string>("icon"));
    auto f5 = QTRY(d.optional<bool>("isActive"));
    return UpdateWorkspaceInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4), std::move(f5)};
}

Result<CreateNodeInput> JsonConvert<CreateNodeInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(
        v, "CreateNodeInput",
        {"workspaceId", "parentId", "name", "level", "description", "colour", "icon", "sortOrder"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.optional<std::string>("parentId"));
    auto f2 = QTRY(d.required<std::string>("name"));
    auto f3 = QTRY(d.optional<std::int64_t>("level"));
    auto f4 = QTRY(d.optional<std::string>("description"));
    auto f5 = QTRY(d.optional<std::string>("colour"));
    auto f6 = QTRY(d.optional<std::string>("icon"));
    auto f7 = QTRY(d.optional<std::int64_t>("sortOrder"));
    return CreateNodeInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4), std::move(f5), std::move(f6), std::move(f7)};
}

Result<UpdateNodeInput> JsonConvert<UpdateNodeInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateNodeInput",
                                   {"id", "name", "description", "colour", "sortOrder", "parentId"}));
    auto f0 = QTRY(d.required<std::string>("id"));
    auto f1 = QTRY(d.optional<std::string>("name"));
    auto f2 = QTRY(d.optional<std::string>("description"));
    auto f3 = QTRY(d.optional<std::string>("colour"));
    auto f4 = QTRY(d.optional<std::int64_t>("sortOrder"));
    UpdateNodeInput r{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4), std::nullopt};
    // The one field where null and absent differ: null moves the node to the root.
    if (auto parent = d.required_any("parentId")) {
        if (parent->is_null()) r.parent_id = OptText{};
        else r.parent_id = OptText(QTRY(from_json<std::string>(*parent)));
    }
    return r;
}

Result<CreateManualNoteInput> JsonConvert<CreateManualNoteInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateManualNoteInput", {"workspaceId", "title", "body"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("title"));
    auto f2 = QTRY(d.optional<std::string>("body"));
    return CreateManualNoteInput{std::move(f0), std::move(f1), std::move(f2)};
}

Result<UpdateManualNoteInput> JsonConvert<UpdateManualNoteInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateManualNoteInput", {"id", "title", "body"}));
    auto f0 = QTRY(d.required<std::string>("id"));
    auto f1 = QTRY(d.optional<std::string>("title"));
    auto f2 = QTRY(d.optional<std::string>("body"));
    return UpdateManualNoteInput{std::move(f0), std::move(f1), std::move(f2)};
}

Result<CreateTagInput> JsonConvert<CreateTagInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "LibraryCreateTagInput", {"workspaceId", "name", "colour"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("name"));
    auto f2 = QTRY(d.optional<std::string>("colour"));
    return CreateTagInput{std::move(f0), std::move(f1), std::move(f2)};
}

Result<ApplyTagInput> JsonConvert<ApplyTagInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "ApplyTagInput", {"workspaceId", "tagId", "nodeId", "meetingId", "manualNoteId"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("tagId"));
    auto f2 = QTRY(d.optional<std::string>("nodeId"));
    auto f3 = QTRY(d.optional<std::string>("meetingId"));
    auto f4 = QTRY(d.optional<std::string>("manualNoteId"));
    return ApplyTagInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4)};
}

Result<CreateDocumentInput> JsonConvert<CreateDocumentInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateDocumentInput",
                                   {"workspaceId", "nodeId", "meetingId", "manualNoteId", "title", "docType", "body",
                                    "filePath", "fileName", "fileSize", "mimeType"}));
    CreateDocumentInput in;
    in.workspace_id = QTRY(d.required<std::string>("workspaceId"));
    in.node_id = QTRY(d.optional<std::string>("nodeId"));
    in.meeting_id = QTRY(d.optional<std::string>("meetingId"));
    in.manual_note_id = QTRY(d.optional<std::string>("manualNoteId"));
    in.title = QTRY(d.required<std::string>("title"));
    in.doc_type = QTRY(d.required<std::string>("docType"));
    in.body = QTRY(d.optional<std::string>("body"));
    in.file_path = QTRY(d.optional<std::string>("filePath"));
    in.file_name = QTRY(d.optional<std::string>("fileName"));
    in.file_size = QTRY(d.optional<std::int64_t>("fileSize"));
    in.mime_type = QTRY(d.optional<std::string>("mimeType"));
    return in;
}

Result<UpdateDocumentInput> JsonConvert<UpdateDocumentInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateDocumentInput", {"id", "title", "body"}));
    auto f0 = QTRY(d.required<std::string>("id"));
    auto f1 = QTRY(d.optional<std::string>("title"));
    auto f2 = QTRY(d.optional<std::string>("body"));
    return UpdateDocumentInput{std::move(f0), std::move(f1), std::move(f2)};
}

Result<AddNodeTagInput> JsonConvert<AddNodeTagInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "AddTagInput", {"nodeId", "meetingId", "manualNoteId"}));
    auto f0 = QTRY(d.required<std::string>("nodeId"));
    auto f1 = QTRY(d.optional<std::string>("meetingId"));
    auto f2 = QTRY(d.optional<std::string>("manualNoteId"));
    return AddNodeTagInput{std::move(f0), std::move(f1), std::move(f2)};
}

Result<SaveCardPositionInput> JsonConvert<SaveCardPositionInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "SaveCardPositionInput", {"workspaceId", "entityType", "entityId", "x", "y"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("entityType"));
    auto f2 = QTRY(d.required<std::string>("entityId"));
    auto f3 = QTRY(d.required<double>("x"));
    auto f4 = QTRY(d.required<double>("y"));
    return SaveCardPositionInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4)};
}

Result<AddLinkInput> JsonConvert<AddLinkInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "AddLinkInput", {"workspaceId", "fromType", "fromId", "toType", "toId", "label"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("fromType"));
    auto f2 = QTRY(d.required<std::string>("fromId"));
    auto f3 = QTRY(d.required<std::string>("toType"));
    auto f4 = QTRY(d.required<std::string>("toId"));
    auto f5 = QTRY(d.optional<std::string>("label"));
    return AddLinkInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4), std::move(f5)};
}

Result<AddCollaboratorInput> JsonConvert<AddCollaboratorInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "AddCollaboratorInput", {"workspaceId", "name", "role", "avatarColour"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("name"));
    auto f2 = QTRY(d.required<std::string>("role"));
    auto f3 = QTRY(d.optional<std::string>("avatarColour"));
    return AddCollaboratorInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3)};
}

Result<SetUserRoleInput> JsonConvert<SetUserRoleInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "SetUserRoleInput", {"workspaceId", "roleTitle"}));
    auto f0 = QTRY(d.required<std::string>("workspaceId"));
    auto f1 = QTRY(d.required<std::string>("roleTitle"));
    return SetUserRoleInput{std::move(f0), std::move(f1)};
}

Result<SuggestTagsInput> JsonConvert<SuggestTagsInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "SuggestTagsInput", {"cardTitle", "cardType", "parentNames", "content"}));
    auto f0 = QTRY(d.required<std::string>("cardTitle"));
    auto f1 = QTRY(d.required<std::string>("cardType"));
    auto f2 = QTRY(d.required<std::vector<std::string>>("parentNames"));
    auto f3 = QTRY(d.optional<std::string>("content"));
    return SuggestTagsInput{std::move(f0), std::move(f1), std::move(f2), std::move(f3)};
}

}  // namespace quorlen
