/*
 * Runs the layout commands against canvas_layouts, along with the seeding at startup. The handlers
 * in register_commands read their arguments and call the functions above them with a locked
 * connection; import locks for itself once the file has been read. Creating, updating, duplicating
 * and importing read the row back by id, so callers receive what the table holds. Rows pass
 * through kLayoutColumns, the LayoutRecord field list and LayoutColumns, and the first two have to
 * agree on column order.
 */
#include "layouts/store.h"

#include "core/json_record.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "db/row_fields.h"
#include "layouts/presets.h"

// Ties JSON names to members and marks each as required or optional. The entries follow
// kLayoutColumns one for one, from id to updated_at, and must stay in that order. The
// specialisation stands ahead of the functions that use it because it has to be declared before
// anything instantiates Record for this type.
template <>
struct quorlen::fields::Record<quorlen::layouts::LayoutRecord> {
    using R = quorlen::layouts::LayoutRecord;
    static constexpr const char* name = "LayoutRecord";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("name", &R::name), optional("description", &R::description),
        required("kind", &R::kind), required("scope", &R::scope), required("specJson", &R::spec_json),
        optional("thumbnail", &R::thumbnail), optional("workspaceId", &R::workspace_id),
        required("pinned", &R::pinned), optional("lastUsedAt", &R::last_used_at),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at)};
};

namespace quorlen::layouts {

using lib::Invocation;

namespace {

constexpr const char* kNoRows = "Query returned no rows";

// A word of a command input, which arrives parsed: a string or the one-key object form.
template <class E>
Result<E> read_word(const Json& value) {
    fields::ReadContext ctx;
    return fields::Codec<E>::read(value, ctx);
}

Result<std::optional<LayoutRecord>> query_optional(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(conn.prepare(std::string("SELECT ") + kLayoutColumns + " FROM canvas_layouts WHERE id = ?1"));
    stmt.bind(1, id);
    if (!QTRY(stmt.step())) return std::optional<LayoutRecord>{};
    return std::optional<LayoutRecord>(QTRY(read_layout_row(stmt)));
}

// The one insert behind duplicate_layout and import_layout_spec. Kind is the literal 'user',
// pinned is 0, and thumbnail and last use are NULL, so a copy takes over none of these from its
// source. Using ?7 twice makes created_at and updated_at equal.
Result<LayoutRecord> insert_user_copy(db::Connection& conn, const std::string& name,
                                      const std::optional<std::string>& description, LayoutScope scope,
                                      const std::string& spec_json, const std::optional<std::string>& workspace_id) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    QCHECK(conn.execute(std::string("INSERT INTO canvas_layouts (") + kLayoutColumns +
                            ") VALUES (?1, ?2, ?3, 'user', ?4, ?5, NULL, ?6, 0, NULL, ?7, ?7)",
                        id, name, description, scope_word(stored_scope(scope)), spec_json, workspace_id, now));
    return query_layout_by_id(conn, id);
}

// Layout rows have always been read as stored; only the two words are checked.
struct LayoutColumns : db::rows::Loose {
    template <class T>
    static Result<T> read(const db::Statement& row, int col) {
        // The choice is made at compile time from the member's type. With col 3 and the text
        // "other" in a kind column, the read fails with "Conversion error from type Text at index:
        // 3, Unknown layout kind: other".
        if constexpr (std::is_same_v<T, LayoutKind> || std::is_same_v<T, LayoutScope>) {
            const std::string text = row.get_text(col);
            auto word = fields::Codec<T>::match(text);
            if (!word)
                return fail("Conversion error from type Text at index: " + std::to_string(col) + ", Unknown layout " +
                            (std::is_same_v<T, LayoutKind> ? "kind: " : "scope: ") + text);
            return *word;
        } else {
            return Loose::read<T>(row, col);
        }
    }
};

}  // namespace

Result<LayoutRecord> read_layout_row(const db::Statement& row) { return db::rows::read<LayoutRecord, LayoutColumns>(row); }

Json layout_record_to_json(const LayoutRecord& r) { return db::rows::to_json(r); }

// kind and scope are fetched as raw values because read_word accepts two shapes; the other fields
// go straight to their types. specJson stays text and is not parsed here.
Result<CreateLayoutInput> read_create_input(const Json& value) {
    auto rec = QTRY(JsonRecord::open(value, "CreateLayoutInput",
                                     {"name", "description", "kind", "scope", "specJson", "thumbnail", "workspaceId",
                                      "pinned"}));
    CreateLayoutInput in;
    in.name = QTRY(rec.required<std::string>("name"));
    in.description = QTRY(rec.optional<std::string>("description"));
    in.kind = QTRY(read_word<LayoutKind>(QTRY(rec.required_any("kind"))));
    in.scope = QTRY(read_word<LayoutScope>(QTRY(rec.required_any("scope"))));
    in.specJson = QTRY(rec.required<std::string>("specJson"));
    in.thumbnail = QTRY(rec.optional<std::string>("thumbnail"));
    in.workspaceId = QTRY(rec.optional<std::string>("workspaceId"));
    in.pinned = QTRY(rec.optional<bool>("pinned"));
    return in;
}

// Only id is required. kind, scope and workspaceId are not part of this input, and update_layout
// does not set them, so an update cannot move a layout between scopes or workspaces.
Result<UpdateLayoutInput> read_update_input(const Json& value) {
    auto rec = QTRY(JsonRecord::open(value, "UpdateLayoutInput",
                                     {"id", "name", "description", "specJson", "thumbnail", "pinned"}));
    UpdateLayoutInput in;
    in.id = QTRY(rec.required<std::string>("id"));
    in.name = QTRY(rec.optional<std::string>("name"));
    in.description = QTRY(rec.optional<std::string>("description"));
    in.specJson = QTRY(rec.optional<std::string>("specJson"));
    in.thumbnail = QTRY(rec.optional<std::string>("thumbnail"));
    in.pinned = QTRY(rec.optional<bool>("pinned"));
    return in;
}

// Turns the empty optional into an error, for callers that need the row to exist.
Result<LayoutRecord> query_layout_by_id(db::Connection& conn, const std::string& id) {
    auto row = QTRY(query_optional(conn, id));
    if (!row) return fail(kNoRows);
    return std::move(*row);
}

// scope must already be the stored word, since the query compares text and "noteCanvas" would
// match only the 'both' rows. Without a workspace, ?2 is NULL and the comparison is never true, so
// only rows with no workspace come back. Pinned rows come first, then the latest used; SQLite
// sorts NULL lowest, so layouts not yet used end each group.
Result<std::vector<LayoutRecord>> list_layouts(db::Connection& conn, const std::string& scope,
                                               const std::optional<std::string>& workspace_id) {
    auto stmt = QTRY(conn.prepare(std::string("SELECT ") + kLayoutColumns +
                                  " FROM canvas_layouts WHERE (scope = ?1 OR scope = 'both')"
                                  " AND (workspace_id IS NULL OR workspace_id = ?2)"
                                  " ORDER BY pinned DESC, last_used_at DESC"));
    stmt.bind(1, scope).bind(2, workspace_id);
    std::vector<LayoutRecord> out;
    while (QTRY(stmt.step())) out.push_back(QTRY(read_layout_row(stmt)));
    return out;
}

Result<LayoutRecord> create_layout(db::Connection& conn, const CreateLayoutInput& in) {
    const std::string id = uuid_v7();
    const std::string now = now_rfc3339();
    QCHECK(conn.execute(std::string("INSERT INTO canvas_layouts (") + kLayoutColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?10)",
                        id, in.name, in.description, kind_word(in.kind), scope_word(stored_scope(in.scope)),
                        in.specJson, in.thumbnail, in.workspaceId, in.pinned.value_or(false) ? 1 : 0, now));
    return query_layout_by_id(conn, id);
}

// COALESCE keeps the old value where an input is absent and bound as NULL, so an empty string
// replaces a description but nothing here sets it back to NULL. An unknown id changes no rows and
// raises no error in the UPDATE; the read at the end then reports it.
Result<LayoutRecord> update_layout(db::Connection& conn, const UpdateLayoutInput& in) {
    // An optional int keeps absent apart from false: false binds 0 and unpins, while absent binds
    // NULL and leaves the column alone.
    std::optional<int> pinned;
    if (in.pinned) pinned = *in.pinned ? 1 : 0;
    QCHECK(conn.execute("UPDATE canvas_layouts SET name = COALESCE(?2, name), description = COALESCE(?3, description), "
                        "spec_json = COALESCE(?4, spec_json), thumbnail = COALESCE(?5, thumbnail), "
                        "pinned = COALESCE(?6, pinned), updated_at = ?7 WHERE id = ?1",
                        in.id, in.name, in.description, in.specJson, in.thumbnail, pinned, now_rfc3339()));
    return query_layout_by_id(conn, in.id);
}

// The kind is looked up first, so a missing id and a preset give different errors and neither
// reaches the DELETE.
Status delete_layout(db::Connection& conn, const std::string& id) {
    auto kind = QTRY(conn.query_text("SELECT kind FROM canvas_layouts WHERE id = ?1", id));
    if (!kind) return fail(kNoRows);
    if (*kind == "preset") return fail("Cannot delete preset layouts");
    QCHECK(conn.execute("DELETE FROM canvas_layouts WHERE id = ?1", id));
    return {};
}

// The copy is a user layout even when the source is a preset, so it can be deleted. The spec text
// is copied unchanged, which means the id and name inside it remain those of the source.
Result<LayoutRecord> duplicate_layout(db::Connection& conn, const std::string& id, const std::string& new_name) {
    auto source = QTRY(query_layout_by_id(conn, id));
    return insert_user_copy(conn, new_name, source.description, source.scope, source.spec_json, source.workspace_id);
}

// Both times come from one parameter and so are equal. An id that matches no row is not an error
// here, unlike in update_layout.
Status mark_layout_used(db::Connection& conn, const std::string& id) {
    QCHECK(conn.execute("UPDATE canvas_layouts SET last_used_at = ?2, updated_at = ?2 WHERE id = ?1", id,
                        now_rfc3339()));
    return {};
}

Result<std::string> export_layout_json(db::Connection& conn, const std::string& id) {
    auto record = QTRY(query_layout_by_id(conn, id));
    // create_layout and update_layout store specJson without parsing it, so text that is not JSON
    // first shows up here, with this prefix on the error.
    auto value = QTRY_CTX("Stored spec is not valid JSON: ", parse_json(record.spec_json));
    return dump_json(sorted_json(value), true);
}

Result<LayoutRecord> import_layout_spec(db::DbState& state, const std::string& json,
                                        const std::optional<std::string>& workspace_id) {
    // Read before the lock: a bad file never waits for the database and stores nothing.
    auto spec = QTRY_CTX("Invalid layout file: ", read_layout_spec(json));
    // Folded before writing, so that the stored text and the scope column agree: a file with
    // "noteCanvas" ends up as "note" in both.
    spec.scope = stored_scope(spec.scope);
    const std::string text = write_layout_spec(spec);
    auto conn = QTRY(state.conn.lock());
    return insert_user_copy(*conn, spec.name, spec.description, spec.scope, text, workspace_id);
}

// Only a failed lock is returned as an error. A failed seeding is logged as a warning, and the
// caller still gets success.
Status seed_presets_at_startup(db::DbState& state) {
    auto conn = state.conn.lock();
    if (!conn) return fail("DB mutex poisoned before seeding layout presets");
    if (auto seeded = seed_presets(**conn); !seeded)
        log::warn("quorlen_desktop_lib::layouts::presets", "Failed to seed layout presets: {}", seeded.error());
    return {};
}

void register_commands(lib::CommandRegistry& registry) {
    // Returns the lock itself, so the connection stays held for as long as a handler keeps conn,
    // until it returns. The handlers read their arguments first, so a call does not hold the
    // database while doing that.
    auto with_db = [](Invocation& inv) -> Result<Guarded<db::Connection>::Lock> {
        return inv.state<db::DbState>("state").conn.lock();
    };

    registry.sync("layouts_list", [with_db](Invocation& inv) -> Result<Json> {
        auto scope = inv.arg<std::string>("scope");
        // Note-canvas layouts are stored as "note", whichever word the caller uses for them.
        if (scope == "noteCanvas") scope = "note";
        auto workspace = inv.opt<std::string>("workspaceId");
        auto conn = QTRY(with_db(inv));
        Json out = Json::array();
        for (const auto& r : QTRY(list_layouts(*conn, scope, workspace))) out.push_back(layout_record_to_json(r));
        return out;
    });
    registry.sync("layouts_get", [with_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(with_db(inv));
        return layout_record_to_json(QTRY(query_layout_by_id(*conn, id)));
    });
    registry.sync("layouts_create", [with_db](Invocation& inv) -> Result<Json> {
        auto input = inv.arg<CreateLayoutInput>("input");
        auto conn = QTRY(with_db(inv));
        return layout_record_to_json(QTRY(create_layout(*conn, input)));
    });
    registry.sync("layouts_update", [with_db](Invocation& inv) -> Result<Json> {
        auto input = inv.arg<UpdateLayoutInput>("input");
        auto conn = QTRY(with_db(inv));
        return layout_record_to_json(QTRY(update_layout(*conn, input)));
    });
    registry.sync("layouts_delete", [with_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(with_db(inv));
        QCHECK(delete_layout(*conn, id));
        return Json(nullptr);
    });
    registry.sync("layouts_duplicate", [with_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto name = inv.arg<std::string>("newName");
        auto conn = QTRY(with_db(inv));
        return layout_record_to_json(QTRY(duplicate_layout(*conn, id, name)));
    });
    registry.sync("layouts_mark_used", [with_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(with_db(inv));
        QCHECK(mark_layout_used(*conn, id));
        return Json(nullptr);
    });
    registry.sync("layouts_export_json", [with_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(with_db(inv));
        return Json(QTRY(export_layout_json(*conn, id)));
    });
    // Does not use with_db: import_layout_spec takes the lock after reading the file, and a lock
    // held here would already be taken when it asks for it.
    registry.sync("layouts_import_json", [](Invocation& inv) -> Result<Json> {
        auto json = inv.arg<std::string>("json");
        auto workspace = inv.opt<std::string>("workspaceId");
        auto& state = inv.state<db::DbState>("state");
        return layout_record_to_json(QTRY(import_layout_spec(state, json, workspace)));
    });
    registry.sync("layouts_render_thumbnail", [](Invocation& inv) -> Result<Json> {
        (void)inv.arg<std::string>("id");
        if (!inv.args().contains("items"))
            (void)inv.arg<Json>("items");  // answers the missing-key error; null is a valid value here
        (void)inv.state<db::DbState>("state");
        return Json(nullptr);
    });
}

}  // namespace quorlen::layouts
