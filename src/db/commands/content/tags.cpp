// Tags: defined per workspace, attached to elements.
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"
#include "core/json_fields.h"

namespace quorlen::content {

namespace {

// Arguments of create_tag. A color that is left out is stored as NULL.
struct CreateTagInput {
    std::string workspace_id, name;
    std::optional<std::string> color;
};

}  // namespace
}  // namespace quorlen::content

// A specialization of quorlen::fields::Record can't be declared inside quorlen::content, so both
// namespaces are closed before it and reopened after it. The struct in the unnamed namespace can
// still be named from here, within this source file.
template <>
struct quorlen::fields::Record<quorlen::content::CreateTagInput> {
    using In = quorlen::content::CreateTagInput;
    static constexpr const char* name = "CreateTagInput";
    // Pairs each JSON key with the member it fills, for example workspaceId with workspace_id. A
    // new field of the struct needs an entry here to be decoded.
    static constexpr auto list =
        std::tuple{required("workspaceId", &In::workspace_id), required("name", &In::name),
                   optional("color", &In::color)};
};

namespace quorlen::content {
namespace {

// Shared by create_tag and list_tags so that both answer with the same keys; an unset color
// appears as null.
Json tag_json(const std::string& id, const std::string& workspace_id, const std::string& name,
              const std::optional<std::string>& color, const std::string& created_at, const std::string& updated_at) {
    return Json{{"id", id},           {"workspaceId", workspace_id}, {"name", name},
                {"color", opt_json(color)}, {"createdAt", created_at},     {"updatedAt", updated_at}};
}

}  // namespace

void register_tag_commands(lib::CommandRegistry& registry) {
    registry.sync("create_tag", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<Json>("input");
        auto decoded = fields::read_argument<CreateTagInput>(input);
        // Thrown and not returned: a malformed argument is reported as an ArgumentError, while
        // database failures go back through the Result.
        if (!decoded) throw lib::ArgumentError("invalid args `input` for command `create_tag`: " + decoded.error());
        auto conn = QTRY(state.conn.lock());
        // DEFERRED takes no write lock at BEGIN; SQLite asks for it at the first write, here the
        // INSERT.
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        const std::string id = uuid_v7();
        // One timestamp is bound once and used twice as ?5, so a fresh tag has equal created_at
        // and updated_at, and the reply can reuse the same string.
        const std::string now = now_rfc3339();
        if (!conn->execute("INSERT INTO tags (id, workspace_id, name, color, created_at, updated_at) VALUES (?1, ?2, "
                           "?3, ?4, ?5, ?5)",
                           id, decoded->workspace_id, decoded->name, decoded->color, now))
            return fail("insert_tag");
        QCHECK(tx.commit());
        // Built from the values just bound, without the read-back that create_workspace does, so a
        // change to what the INSERT stores must be repeated here.
        return tag_json(id, decoded->workspace_id, decoded->name, decoded->color, now, now);
    });

    registry.sync("list_tags", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto workspace_id = inv.arg<std::string>("workspaceId");
        auto conn = QTRY(state.conn.lock());
        // Unless the column declares another collation, SQLite compares names by bytes, so "Zoo"
        // comes before "apple".
        auto stmt = conn->prepare(
            "SELECT id, workspace_id, name, color, created_at, updated_at FROM tags WHERE workspace_id = ?1 ORDER BY "
            "name ASC");
        if (!stmt) return fail("list_tags_in_workspace prepare");
        stmt->bind(1, workspace_id);
        Json out = Json::array();
        while (true) {
            auto has = stmt->step();
            if (!has) return fail("list_tags_in_workspace collect");
            if (!*has) break;
            auto id = col_text(*stmt, 0);
            auto ws = col_text(*stmt, 1);
            auto name = col_text(*stmt, 2);
            auto color = col_opt_text(*stmt, 3);
            auto created = col_text(*stmt, 4);
            auto updated = col_text(*stmt, 5);
            // One value of the wrong type fails the whole list; the row is not skipped. Color may
            // be NULL, since its reader then yields a present result holding an empty optional.
            if (!id || !ws || !name || !color || !created || !updated) return fail("list_tags_in_workspace collect");
            out.push_back(tag_json(*id, *ws, *name, *color, *created, *updated));
        }
        return out;
    });

    registry.sync("tag_element", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element_id = inv.arg<std::string>("elementId");
        auto tag_id = inv.arg<std::string>("tagId");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // If the pair breaks a unique constraint the insert is skipped without an error, and the
        // existing row keeps its created_at. OR IGNORE doesn't cover foreign keys: where they are
        // enforced, an unknown element or tag still fails.
        if (!conn->execute("INSERT OR IGNORE INTO element_tags (element_id, tag_id, created_at) VALUES (?1, ?2, ?3)",
                           element_id, tag_id, now_rfc3339()))
            return fail("tag_element");
        QCHECK(tx.commit());
        return Json(nullptr);
    });

    registry.sync("untag_element", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto element_id = inv.arg<std::string>("elementId");
        auto tag_id = inv.arg<std::string>("tagId");
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // A pair that isn't there deletes no rows and still succeeds, so untagging twice gives the
        // same answer as once.
        if (!conn->execute("DELETE FROM element_tags WHERE element_id = ?1 AND tag_id = ?2", element_id, tag_id))
            return fail("untag_element");
        QCHECK(tx.commit());
        return Json(nullptr);
    });
}

}  // namespace quorlen::content
