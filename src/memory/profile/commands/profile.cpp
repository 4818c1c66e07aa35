// Profile, interest and tag commands: thin wrappers over the vocabulary store that answer the
// outermost label of a failure and log its cause.
#include "core/time.h"
#include "memory/profile/commands/args.h"
#include "memory/profile/store_error.h"
#include "memory/profile/vectors.h"
#include "memory/profile/vocabulary.h"

namespace quorlen::memory::profile {
namespace {

// Declares the command inputs, maps their JSON keys to members, and registers handlers that read,
// change and retire the profile, interests and tags. A handler reads its arguments, locks the
// connection, runs a store call or a direct UPDATE and answers with JSON. The Record
// specialisations drive record_arg, so a new input field needs both a member and an entry in its
// list. Adding an interest or tag also stores a vector, once the lock is released. A failed lock
// is answered here without a prefix.
struct ProfileUpsertInput {
    std::string identity_descriptor;
    std::string primary_domains;
    std::optional<std::string> working_style_hints;
    float stability = 0.5f;
    std::string setup_mode;
};
using InterestAddInput = VocabularyAddInput<InterestInputNames>;
using InterestUpdateInput = VocabularyUpdateInput<InterestInputNames>;
// Separate from VocabularyAddInput because a tag belongs to an interest and its description may be
// missing.
struct TagAddInput {
    std::string interest_id;
    std::string name;
    std::string display_name;
    std::optional<std::string> description;
    float weight = 1.0f;
    std::string source;
};
// Carries no name, interest or source, so an update cannot change these or move a tag to another
// interest.
struct TagUpdateInput {
    std::string display_name;
    std::optional<std::string> description;
    float weight = 1.0f;
};

}  // namespace
}  // namespace quorlen::memory::profile

namespace quorlen::fields {
namespace mp = quorlen::memory::profile;
// Specialisations of Record belong in quorlen::fields, which is why the profile namespace is
// closed and reopened around them. They must stand before the handlers below, whose record_arg
// calls instantiate the codec for these types.
template <>
struct Record<mp::ProfileUpsertInput> {
    static constexpr const char* name = "ProfileUpsertInput";
    static constexpr auto list = std::tuple{
        required("identityDescriptor", &mp::ProfileUpsertInput::identity_descriptor),
        required("primaryDomains", &mp::ProfileUpsertInput::primary_domains),
        optional("workingStyleHints", &mp::ProfileUpsertInput::working_style_hints),
        required("stability", &mp::ProfileUpsertInput::stability),
        required("setupMode", &mp::ProfileUpsertInput::setup_mode)};
};
template <>
struct Record<mp::TagAddInput> {
    static constexpr const char* name = "TagAddInput";
    // The strings are the camelCase keys the front end sends, paired with the snake_case members.
    // Only the description may be absent.
    static constexpr auto list = std::tuple{
        required("interestId", &mp::TagAddInput::interest_id), required("name", &mp::TagAddInput::name),
        required("displayName", &mp::TagAddInput::display_name), optional("description", &mp::TagAddInput::description),
        required("weight", &mp::TagAddInput::weight), required("source", &mp::TagAddInput::source)};
};
template <>
struct Record<mp::TagUpdateInput> {
    static constexpr const char* name = "TagUpdateInput";
    static constexpr auto list = std::tuple{required("displayName", &mp::TagUpdateInput::display_name),
                                            optional("description", &mp::TagUpdateInput::description),
                                            required("weight", &mp::TagUpdateInput::weight)};
};
}  // namespace quorlen::fields

namespace quorlen::memory::profile {

void register_profile_commands(lib::CommandRegistry& registry) {
    registry.async("mem_profile_get", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_state(inv).conn.lock());
        auto profile = read_user_profile(*conn);
        if (!profile) return fail(answer_message("mem_profile_get", profile.error()));
        // The first star opens the store result and the second the optional inside it. Having no
        // profile yet is not an error and is answered as null.
        return *profile ? to_json(**profile) : Json(nullptr);
    });
    registry.async("mem_profile_upsert", [](lib::Invocation& inv) -> Result<Json> {
        const auto input = record_arg<ProfileUpsertInput>(inv, "input");
        auto conn = QTRY(db_state(inv).conn.lock());
        auto profile = upsert_user_profile(*conn, input.identity_descriptor, input.primary_domains,
                                           input.working_style_hints, input.stability, input.setup_mode);
        if (!profile) return fail(answer_message("mem_profile_upsert", profile.error()));
        return to_json(*profile);
    });
    registry.async("mem_interests_list", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_state(inv).conn.lock());
        auto rows = list_active_interests(*conn);
        if (!rows) return fail(answer_message("mem_interests_list", rows.error()));
        // Starts as an array so that having no active interests answers with an empty list, not
        // null.
        Json out = Json::array();
        for (const auto& row : *rows) out.push_back(to_json(row));
        return out;
    });
    registry.async("mem_interest_add", [](lib::Invocation& inv) -> Result<Json> {
        const auto input = record_arg<InterestAddInput>(inv, "input");
        auto& db = db_state(inv);
        // Kept outside the block: the lock must end before the vector step, which is given the
        // DbState, yet the row is needed both there and in the answer.
        InterestRow row;
        {
            auto conn = QTRY(db.conn.lock());
            auto inserted = insert_interest(*conn, input.name, input.display_name, input.description, input.weight,
                                            input.source);
            if (!inserted) return fail(answer_message("mem_interest_add", inserted.error()));
            row = std::move(*inserted);
        }
        // A new interest is a candidate for retrieval only once it has a vector.
        store_row_vector_best_effort(db, "mem_interest", row.id, vocabulary_vector_text(row.display_name, row.description));
        // The vector step gives no result to check, so an interest that was stored is answered as
        // added even if its vector was not.
        return to_json(row);
    });
    registry.async("mem_interest_update", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        const auto input = record_arg<InterestUpdateInput>(inv, "input");
        auto conn = QTRY(db_state(inv).conn.lock());
        // The parameters bind by position, so their order must follow ?1 to ?5. The name is left
        // untouched, and the weight is widened to double for the database: 0.1f arrives as about
        // 0.100000001.
        auto updated = conn->execute(
            "UPDATE mem_interests SET display_name = ?1, description = ?2, weight = ?3, updated_at = ?4 WHERE id = ?5",
            input.display_name, input.description, static_cast<double>(input.weight), now_rfc3339(), id);
        // A direct execute yields a bare database error, so the label of the failed step is passed
        // here. Errors from the store functions use the two-argument form instead.
        if (!updated) return fail(answer_message("mem_interest_update", "update_interest", updated.error()));
        auto row = read_interest(*conn, id);
        if (!row) return fail(answer_message("mem_interest_update", row.error()));
        // An UPDATE that matches no row still succeeds in SQL, so an unknown id first shows up
        // here, as an empty optional from the read. The lock is still held, so the row read is the
        // one just written.
        if (!*row) return fail("interest not found after update");
        return to_json(**row);
    });
    registry.async("mem_interest_deprecate", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        auto conn = QTRY(db_state(inv).conn.lock());
        // The row is kept and only marked inactive. It then no longer counts in the active total
        // that mem_bounds_set compares with max_interests. An id that matches nothing changes
        // nothing and is also answered with null.
        auto done = conn->execute("UPDATE mem_interests SET is_active = 0, updated_at = ?1 WHERE id = ?2", now_rfc3339(), id);
        if (!done) return fail(answer_message("mem_interest_deprecate", "deprecate_interest", done.error()));
        return Json(nullptr);
    });
}

void register_tag_commands(lib::CommandRegistry& registry) {
    registry.async("mem_tags_list", [](lib::Invocation& inv) -> Result<Json> {
        // Without an interestId the empty optional goes to list_mem_tags as it is, so the choice
        // of tags is made there.
        const auto interest_id = inv.opt<std::string>("interestId");
        auto conn = QTRY(db_state(inv).conn.lock());
        auto rows = list_mem_tags(*conn, interest_id);
        if (!rows) return fail(answer_message("mem_tags_list", rows.error()));
        Json out = Json::array();
        for (const auto& row : *rows) out.push_back(to_json(row));
        return out;
    });
    registry.async("mem_tag_add", [](lib::Invocation& inv) -> Result<Json> {
        const auto input = record_arg<TagAddInput>(inv, "input");
        auto& db = db_state(inv);
        // Filled under the lock and used after it, in the same order as in mem_interest_add.
        MemTagRow row;
        {
            auto conn = QTRY(db.conn.lock());
            auto inserted = insert_mem_tag(*conn, input.interest_id, input.name, input.display_name, input.description,
                                           input.weight, input.source);
            if (!inserted) return fail(answer_message("mem_tag_add", inserted.error()));
            row = std::move(*inserted);
        }
        // Without a vector a user's tag is never a candidate for tagging or retrieval.
        store_row_vector_best_effort(db, "mem_tag", row.id,
                                     vocabulary_vector_text(row.display_name, row.description.value_or("")));
        return to_json(row);
    });
    registry.async("mem_tag_update", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        const auto input = record_arg<TagUpdateInput>(inv, "input");
        auto conn = QTRY(db_state(inv).conn.lock());
        // All three editable columns are overwritten together, so leaving out the description
        // replaces the stored one rather than keeping it.
        auto updated = conn->execute(
            "UPDATE mem_tags SET display_name = ?1, description = ?2, weight = ?3, updated_at = ?4 WHERE id = ?5",
            input.display_name, input.description, static_cast<double>(input.weight), now_rfc3339(), id);
        if (!updated) return fail(answer_message("mem_tag_update", "update_tag", updated.error()));
        auto row = read_mem_tag(*conn, id);
        if (!row) return fail(answer_message("mem_tag_update", row.error()));
        // Reached with an empty optional when the id matched no row, since the UPDATE alone does
        // not report that.
        if (!*row) return fail("tag not found after update");
        return to_json(**row);
    });
    registry.async("mem_tag_deprecate", [](lib::Invocation& inv) -> Result<Json> {
        const auto id = inv.arg<std::string>("id");
        auto conn = QTRY(db_state(inv).conn.lock());
        auto done = conn->execute("UPDATE mem_tags SET is_active = 0, updated_at = ?1 WHERE id = ?2", now_rfc3339(), id);
        if (!done) return fail(answer_message("mem_tag_deprecate", "deprecate_tag", done.error()));
        // Comes after the check on the UPDATE, so a failed deprecation does not advance the
        // generation. The connection is still locked, so another holder of the lock cannot find
        // the generation advanced by this call while the tag is still active.
        advance_embedding_generation();
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory::profile
