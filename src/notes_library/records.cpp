#include "notes_library/records.h"

namespace quorlen {

using namespace notes_library;

Result<CreateWorkspaceInput> JsonConvert<CreateWorkspaceInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "LibraryCreateWorkspaceInput", {"name", "description", "colour", "icon"}));
    return CreateWorkspaceInput{QTRY(d.required<std::string>("name")), QTRY(d.optional<std::string>("description")),
                                QTRY(d.optional<std::string>("colour")), QTRY(d.optional<std::string>("icon"))};
}

Result<UpdateWorkspaceInput> JsonConvert<UpdateWorkspaceInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "LibraryUpdateWorkspaceInput",
                                   {"id", "name", "description", "colour", "icon", "isActive"}));
    return UpdateWorkspaceInput{QTRY(d.required<std::string>("id")), QTRY(d.optional<std::string>("name")),
                                QTRY(d.optional<std::string>("description")), QTRY(d.optional<std::string>("colour")),
                                QTRY(d.optional<std::string>("icon")), QTRY(d.optional<bool>("isActive"))};
}

Result<CreateNodeInput> JsonConvert<CreateNodeInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(
        v, "CreateNodeInput",
        {"workspaceId", "parentId", "name", "level", "description", "colour", "icon", "sortOrder"}));
    return CreateNodeInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.optional<std::string>("parentId")),
                           QTRY(d.required<std::string>("name")),        QTRY(d.optional<std::int64_t>("level")),
                           QTRY(d.optional<std::string>("description")), QTRY(d.optional<std::string>("colour")),
                           QTRY(d.optional<std::string>("icon")),        QTRY(d.optional<std::int64_t>("sortOrder"))};
}

Result<UpdateNodeInput> JsonConvert<UpdateNodeInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateNodeInput",
                                   {"id", "name", "description", "colour", "sortOrder", "parentId"}));
    UpdateNodeInput r{QTRY(d.required<std::string>("id")), QTRY(d.optional<std::string>("name")),
                      QTRY(d.optional<std::string>("description")), QTRY(d.optional<std::string>("colour")),
                      QTRY(d.optional<std::int64_t>("sortOrder")), std::nullopt};
    // The one field where null and absent differ: null moves the node to the root.
    if (auto parent = d.required_any("parentId")) {
        if (parent->is_null()) r.parent_id = OptText{};
        else r.parent_id = OptText(QTRY(from_json<std::string>(*parent)));
    }
    return r;
}

Result<CreateManualNoteInput> JsonConvert<CreateManualNoteInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateManualNoteInput", {"workspaceId", "title", "body"}));
    return CreateManualNoteInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("title")),
                                 QTRY(d.optional<std::string>("body"))};
}

Result<UpdateManualNoteInput> JsonConvert<UpdateManualNoteInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateManualNoteInput", {"id", "title", "body"}));
    return UpdateManualNoteInput{QTRY(d.required<std::string>("id")), QTRY(d.optional<std::string>("title")),
                                 QTRY(d.optional<std::string>("body"))};
}

Result<CreateTagInput> JsonConvert<CreateTagInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "LibraryCreateTagInput", {"workspaceId", "name", "colour"}));
    return CreateTagInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("name")),
                          QTRY(d.optional<std::string>("colour"))};
}

Result<ApplyTagInput> JsonConvert<ApplyTagInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "ApplyTagInput", {"workspaceId", "tagId", "nodeId", "meetingId", "manualNoteId"}));
    return ApplyTagInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("tagId")),
                         QTRY(d.optional<std::string>("nodeId")), QTRY(d.optional<std::string>("meetingId")),
                         QTRY(d.optional<std::string>("manualNoteId"))};
}

Result<CreateDocumentInput> JsonConvert<CreateDocumentInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "CreateDocumentInput",
                                   {"workspaceId", "nodeId", "meetingId", "manualNoteId", "title", "docType", "body",
                                    "filePath", "fileName", "fileSize", "mimeType"}));
    return CreateDocumentInput{
        QTRY(d.required<std::string>("workspaceId")), QTRY(d.optional<std::string>("nodeId")),
        QTRY(d.optional<std::string>("meetingId")),   QTRY(d.optional<std::string>("manualNoteId")),
        QTRY(d.required<std::string>("title")),       QTRY(d.required<std::string>("docType")),
        QTRY(d.optional<std::string>("body")),        QTRY(d.optional<std::string>("filePath")),
        QTRY(d.optional<std::string>("fileName")),    QTRY(d.optional<std::int64_t>("fileSize")),
        QTRY(d.optional<std::string>("mimeType"))};
}

Result<UpdateDocumentInput> JsonConvert<UpdateDocumentInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "UpdateDocumentInput", {"id", "title", "body"}));
    return UpdateDocumentInput{QTRY(d.required<std::string>("id")), QTRY(d.optional<std::string>("title")),
                               QTRY(d.optional<std::string>("body"))};
}

Result<AddNodeTagInput> JsonConvert<AddNodeTagInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "AddTagInput", {"nodeId", "meetingId", "manualNoteId"}));
    return AddNodeTagInput{QTRY(d.required<std::string>("nodeId")), QTRY(d.optional<std::string>("meetingId")),
                           QTRY(d.optional<std::string>("manualNoteId"))};
}

Result<SaveCardPositionInput> JsonConvert<SaveCardPositionInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "SaveCardPositionInput", {"workspaceId", "entityType", "entityId", "x", "y"}));
    return SaveCardPositionInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("entityType")),
                                 QTRY(d.required<std::string>("entityId")), QTRY(d.required<double>("x")),
                                 QTRY(d.required<double>("y"))};
}

Result<AddLinkInput> JsonConvert<AddLinkInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "AddLinkInput", {"workspaceId", "fromType", "fromId", "toType", "toId", "label"}));
    return AddLinkInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("fromType")),
                        QTRY(d.required<std::string>("fromId")),      QTRY(d.required<std::string>("toType")),
                        QTRY(d.required<std::string>("toId")),        QTRY(d.optional<std::string>("label"))};
}

Result<AddCollaboratorInput> JsonConvert<AddCollaboratorInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "AddCollaboratorInput", {"workspaceId", "name", "role", "avatarColour"}));
    return AddCollaboratorInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("name")),
                                QTRY(d.required<std::string>("role")), QTRY(d.optional<std::string>("avatarColour"))};
}

Result<SetUserRoleInput> JsonConvert<SetUserRoleInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "SetUserRoleInput", {"workspaceId", "roleTitle"}));
    return SetUserRoleInput{QTRY(d.required<std::string>("workspaceId")), QTRY(d.required<std::string>("roleTitle"))};
}

Result<SuggestTagsInput> JsonConvert<SuggestTagsInput>::from(const Json& v) {
    auto d = QTRY(JsonRecord::open(v, "SuggestTagsInput", {"cardTitle", "cardType", "parentNames", "content"}));
    return SuggestTagsInput{QTRY(d.required<std::string>("cardTitle")), QTRY(d.required<std::string>("cardType")),
                            QTRY(d.required<std::vector<std::string>>("parentNames")),
                            QTRY(d.optional<std::string>("content"))};
}

}  // namespace quorlen
