/*
 * Turns the JSON arguments of the library's commands into typed input records. Most types are
 * described by a table that pairs each key with a member and marks it required or optional, and a
 * shared reader walks that table when JsonConvert is asked for the type. UpdateNodeInput is
 * decoded by hand instead, because one of its fields has three states that the tables do not
 * express. The tables must come before the macro lines that use them. Moving an entry within a
 * table changes the meaning of the array form, even though the object form stays the same.
 */
#include "notes_library/records.h"

#include "core/json_fields.h"

// Each input's keys in field order (the order of its array form) and the name its errors give.
template <>
struct quorlen::fields::Record<quorlen::notes_library::CreateWorkspaceInput> {
    using R = quorlen::notes_library::CreateWorkspaceInput;
    static constexpr const char* name = "LibraryCreateWorkspaceInput";
    // In array form ["Work", null, "#705278", null] sets the name and the colour and leaves the
    // description and icon not given.
    static constexpr auto list = std::tuple{
        required("name", &R::name), optional("description", &R::description), optional("colour", &R::colour),
        optional("icon", &R::icon)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::UpdateWorkspaceInput> {
    using R = quorlen::notes_library::UpdateWorkspaceInput;
    // Errors use this name, which has a "Library" prefix that the C++ type lacks.
    static constexpr const char* name = "LibraryUpdateWorkspaceInput";
    // Only the identifier is required. nl_update_workspace leaves the column of a field that is
    // not given untouched, and since null counts as not given, null cannot clear a description; an
    // empty string replaces it with empty text.
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("name", &R::name), optional("description", &R::description),
        optional("colour", &R::colour), optional("icon", &R::icon), optional("isActive", &R::is_active)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::CreateNodeInput> {
    using R = quorlen::notes_library::CreateNodeInput;
    static constexpr const char* name = "CreateNodeInput";
    // An optional key may stand before a required one: parentId is second and name third. An array
    // must therefore hold null in the second place for a node without a parent.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), optional("parentId", &R::parent_id), required("name", &R::name),
        optional("level", &R::level), optional("description", &R::description), optional("colour", &R::colour),
        optional("icon", &R::icon), optional("sortOrder", &R::sort_order)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::CreateManualNoteInput> {
    using R = quorlen::notes_library::CreateManualNoteInput;
    static constexpr const char* name = "CreateManualNoteInput";
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("title", &R::title), optional("body", &R::body)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::UpdateManualNoteInput> {
    using R = quorlen::notes_library::UpdateManualNoteInput;
    static constexpr const char* name = "UpdateManualNoteInput";
    // With only the identifier present, both other members stay empty and the record still
    // decodes.
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("title", &R::title), optional("body", &R::body)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::CreateTagInput> {
    using R = quorlen::notes_library::CreateTagInput;
    static constexpr const char* name = "LibraryCreateTagInput";
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("name", &R::name), optional("colour", &R::colour)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::ApplyTagInput> {
    using R = quorlen::notes_library::ApplyTagInput;
    static constexpr const char* name = "ApplyTagInput";
    // Decoding accepts none, one or several of the three optional targets, so a receiver cannot
    // rely on exactly one being set.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("tagId", &R::tag_id), optional("nodeId", &R::node_id),
        optional("meetingId", &R::meeting_id), optional("manualNoteId", &R::manual_note_id)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::CreateDocumentInput> {
    using R = quorlen::notes_library::CreateDocumentInput;
    static constexpr const char* name = "CreateDocumentInput";
    // The required title and docType come fifth and sixth, after the three optional owners, so the
    // array form needs nulls in the places of owners that are not given.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), optional("nodeId", &R::node_id),
        optional("meetingId", &R::meeting_id), optional("manualNoteId", &R::manual_note_id),
        required("title", &R::title), required("docType", &R::doc_type), optional("body", &R::body),
        optional("filePath", &R::file_path), optional("fileName", &R::file_name),
        optional("fileSize", &R::file_size), optional("mimeType", &R::mime_type)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::UpdateDocumentInput> {
    using R = quorlen::notes_library::UpdateDocumentInput;
    static constexpr const char* name = "UpdateDocumentInput";
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("title", &R::title), optional("body", &R::body)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::AddNodeTagInput> {
    using R = quorlen::notes_library::AddNodeTagInput;
    // Errors say "AddTagInput", which is shorter than the name of the C++ type.
    static constexpr const char* name = "AddTagInput";
    static constexpr auto list = std::tuple{
        required("nodeId", &R::node_id), optional("meetingId", &R::meeting_id),
        optional("manualNoteId", &R::manual_note_id)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::SaveCardPositionInput> {
    using R = quorlen::notes_library::SaveCardPositionInput;
    static constexpr const char* name = "SaveCardPositionInput";
    // Both coordinates must be given. The zero defaults in the struct do not make them optional.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("entityType", &R::entity_type),
        required("entityId", &R::entity_id), required("x", &R::x), required("y", &R::y)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::AddLinkInput> {
    using R = quorlen::notes_library::AddLinkInput;
    static constexpr const char* name = "AddLinkInput";
    // The first pair of type and identifier is the source and the second the target, so swapping
    // the pairs in an array reverses the link.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("fromType", &R::from_type),
        required("fromId", &R::from_id), required("toType", &R::to_type), required("toId", &R::to_id),
        optional("label", &R::label)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::AddCollaboratorInput> {
    using R = quorlen::notes_library::AddCollaboratorInput;
    static constexpr const char* name = "AddCollaboratorInput";
    // A colour that is not given is filled in by nl_add_collaborator, not during decoding.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("name", &R::name), required("role", &R::role),
        optional("avatarColour", &R::avatar_colour)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::SetUserRoleInput> {
    using R = quorlen::notes_library::SetUserRoleInput;
    static constexpr const char* name = "SetUserRoleInput";
    // There is no identifier or time among the keys; nl_set_user_role supplies both.
    static constexpr auto list = std::tuple{
        required("workspaceId", &R::workspace_id), required("roleTitle", &R::role_title)};
};

template <>
struct quorlen::fields::Record<quorlen::notes_library::SuggestTagsInput> {
    using R = quorlen::notes_library::SuggestTagsInput;
    static constexpr const char* name = "SuggestTagsInput";
    // parentNames must be present but may be an empty array, in which case build_tag_user_message
    // leaves out the line of parents. Content that is missing or empty is left out there as well.
    static constexpr auto list = std::tuple{
        required("cardTitle", &R::card_title), required("cardType", &R::card_type),
        required("parentNames", &R::parent_names), optional("content", &R::content)};
};

namespace quorlen {

using namespace notes_library;

// Defines the `from` that records.h declares for a type. The Record specialization must already be
// visible here, because using the template first and specializing it later is ill-formed C++. The
// using directive above lets the bare type names resolve.
#define QUORLEN_NL_READ(T) \
    Result<T> JsonConvert<T>::from(const Json& v) { return fields::read_argument<T>(v); }
// UpdateNodeInput is left out of this list on purpose of its three-state parentId; adding it would
// define its `from` twice.
QUORLEN_NL_READ(CreateWorkspaceInput)
QUORLEN_NL_READ(UpdateWorkspaceInput)
QUORLEN_NL_READ(CreateNodeInput)
QUORLEN_NL_READ(CreateManualNoteInput)
QUORLEN_NL_READ(UpdateManualNoteInput)
QUORLEN_NL_READ(CreateTagInput)
QUORLEN_NL_READ(ApplyTagInput)
QUORLEN_NL_READ(CreateDocumentInput)
QUORLEN_NL_READ(UpdateDocumentInput)
QUORLEN_NL_READ(AddNodeTagInput)
QUORLEN_NL_READ(SaveCardPositionInput)
QUORLEN_NL_READ(AddLinkInput)
QUORLEN_NL_READ(AddCollaboratorInput)
QUORLEN_NL_READ(SetUserRoleInput)
QUORLEN_NL_READ(SuggestTagsInput)
#undef QUORLEN_NL_READ

Result<UpdateNodeInput> JsonConvert<UpdateNodeInput>::from(const Json& v) {
    // The key list has the same order as the reads below and gives the places of the array form,
    // with parentId last.
    auto d = QTRY(JsonRecord::open(v, "UpdateNodeInput",
                                   {"id", "name", "description", "colour", "sortOrder", "parentId"}));
    // The fields are read one by one and the first failure returns, so with several bad fields the
    // error is about the earliest one.
    auto f0 = QTRY(d.required<std::string>("id"));
    auto f1 = QTRY(d.optional<std::string>("name"));
    auto f2 = QTRY(d.optional<std::string>("description"));
    auto f3 = QTRY(d.optional<std::string>("colour"));
    auto f4 = QTRY(d.optional<std::int64_t>("sortOrder"));
    // The values are matched to members by position, so this line must follow the member order of
    // the struct. The final nullopt means "parentId absent" until the check below finds the key.
    UpdateNodeInput r{std::move(f0), std::move(f1), std::move(f2), std::move(f3), std::move(f4), std::nullopt};
    // The one field where null and absent differ: null moves the node to the root.
    if (auto parent = d.required_any("parentId")) {
        // Assigning an empty OptText fills the outer optional and leaves the inner one empty;
        // assigning std::nullopt would empty the outer one and read as "not given". So
        // {"id":"n1","parentId":null} asks for a move to the root, {"id":"n1"} leaves the parent
        // alone, and a parentId of "n2" fills both levels. A value that is neither null nor
        // readable as a string returns an error.
        if (parent->is_null()) r.parent_id = OptText{};
        else r.parent_id = OptText(QTRY(from_json<std::string>(*parent)));
    }
    return r;
}

}  // namespace quorlen
