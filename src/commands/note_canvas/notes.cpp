// Canvas notes: create, load and autosave notes in the note editor's flat note record.
#include "commands/note_canvas/commands.h"
#include "commands/note_canvas/element_model.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::note_canvas {

namespace {

using content::col_f64;
using content::col_opt_i64;
using content::col_opt_text;
using content::col_text;

// The shared reply of the commands that create or change a note, and the first half of
// nc_load_note. It does not filter on deleted_at, so a trashed note still loads, with trashedAt
// set.
Result<Json> load_note_meta(db::Connection& conn, std::string_view note_id) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, workspace_id, title, canvas_pan_x, canvas_pan_y, canvas_zoom, created_at, updated_at, "
        "deleted_at, note_type, page_column_count FROM notes WHERE id = ?1"));
    stmt.bind(1, note_id);
    // A missing note ends here with an error that nc_load_note compares with kNoRows to tell it
    // from a real database failure.
    QCHECK(content::step_row(stmt));
    auto id = QTRY(col_text(stmt, 0));
    auto workspace = QTRY(col_text(stmt, 1));
    auto title = QTRY(col_text(stmt, 2));
    auto pan_x = QTRY(col_f64(stmt, 3));
    auto pan_y = QTRY(col_f64(stmt, 4));
    auto zoom = QTRY(col_f64(stmt, 5));
    auto created = QTRY(col_text(stmt, 6));
    auto updated = QTRY(col_text(stmt, 7));
    auto deleted = QTRY(col_opt_text(stmt, 8));
    auto type = QTRY(col_text(stmt, 9));
    auto count = QTRY(col_opt_i64(stmt, 10));
    // folderId is a constant null, matching nc_list_folders, which has no folders to offer. Null
    // in deleted_at or page_column_count is passed on as JSON null.
    return Json{{"id", id},
                {"workspaceId", workspace},
                {"folderId", nullptr},
                {"title", title},
                {"canvasPanX", pan_x},
                {"canvasPanY", pan_y},
                {"canvasZoom", zoom},
                {"createdAt", parse_sqlite_datetime(created)},
                {"updatedAt", parse_sqlite_datetime(updated)},
                {"trashedAt", deleted ? Json(parse_sqlite_datetime(*deleted)) : Json(nullptr)},
                {"noteType", type},
                {"pageColumnCount", count ? Json(*count) : Json(nullptr)}};
}

// An empty optional leaves its column alone. A title of "" is a value, so it does overwrite the
// stored title.
struct NoteMetaPatch {
    std::optional<std::string> title;
    std::optional<double> pan_x, pan_y, zoom;
};

// Unlike most code here, this reports bad input by throwing ArgumentError, not through a Result.
// The whole patch is checked before any SQL is built, so one bad member means nothing is written.
NoteMetaPatch decode_patch(lib::Invocation& inv) {
    // Always throws, so the lines after each call can rely on the value having the right type.
    auto bad = [](const std::string& reason) {
        throw lib::ArgumentError("invalid args `patch` for command `nc_update_note_meta`: " + reason);
    };
    const Json value = inv.arg<Json>("patch");
    if (!value.is_object()) bad(json_type_error(value, "struct NoteMetaPatch").error());
    const Json* v = &value;  // keys outside the patch are ignored
    NoteMetaPatch p;
    // Treats an explicit null like a missing key, so {"title": null} leaves the title as it is.
    // The returned pointer refers into the local value and must not outlive this function.
    auto field = [&](const char* key) -> const Json* {
        auto it = v->find(key);
        return it == v->end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* t = field("title")) {
        if (!t->is_string()) bad(json_type_error(*t, "a string").error());
        p.title = t->get<std::string>();
    }
    // folderId is checked for its type but not kept: a number is refused, while a string passes
    // and changes nothing.
    if (auto* f = field("folderId"); f && !f->is_string()) bad(json_type_error(*f, "a string").error());
    // Accepts any JSON number, so an integer 3 becomes 3.0, but the string "3" is refused.
    auto number = [&](const char* key, std::optional<double>& out) {
        if (auto* n = field(key)) {
            if (!n->is_number()) bad(json_type_error(*n, "f64").error());
            out = n->get<double>();
        }
    };
    number("canvasPanX", p.pan_x);
    number("canvasPanY", p.pan_y);
    number("canvasZoom", p.zoom);
    return p;
}

}  // namespace

void register_note_commands(lib::CommandRegistry& registry) {
    registry.sync("nc_create_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto given_id = inv.opt<std::string>("id");
        auto workspace = inv.arg<std::string>("workspaceId");
        (void)inv.opt<std::string>("folderId");
        auto title = inv.arg<std::string>("title");
        auto note_type = inv.opt<std::string>("noteType");
        auto count = inv.opt<std::int64_t>("pageColumnCount");
        auto conn = QTRY(state.conn.lock());
        // A caller may bring its own id, so it can know the note's id before the command answers.
        const std::string id = given_id.value_or(uuid_v4());
        std::string type = "canvas";
        std::optional<std::int64_t> stored_count;
        if (note_type && *note_type == "page") {
            type = "page";
            // Page notes hold one to three columns: 3 is kept, while 0, 4 or no count becomes 2.
            // For a canvas the count is ignored and stored as null.
            stored_count = count && *count >= 1 && *count <= 3 ? *count : 2;
        } else if (note_type && *note_type != "canvas") {
            return fail("invalid_note_type");
        }
        // Must come before both inserts, so the workspace row and the note agree on the replaced
        // name.
        if (workspace.empty()) workspace = "unclassified";
        // Makes the workspace on first use, with its id doubling as its name. An existing row is
        // left alone, so a different name stored there is kept.
        QTRY(conn->execute("INSERT OR IGNORE INTO workspaces (id, name) VALUES (?1, ?1)", workspace));
        // A new note starts at pan 0, 0 with zoom 1. The timestamps are not in the column list, so
        // the reply has to be read back from the table.
        QTRY(conn->execute(
            "INSERT INTO notes (id, workspace_id, parent_id, title, sort_order, note_type, page_column_count, "
            "canvas_pan_x, canvas_pan_y, canvas_zoom) VALUES (?1, ?2, NULL, ?3, 0, ?4, ?5, 0, 0, 1)",
            id, workspace, title, type, stored_count));
        return load_note_meta(*conn, id);
    });

    registry.sync("nc_update_note_layout", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto note_type = inv.arg<std::string>("noteType");
        auto count = inv.opt<std::int64_t>("pageColumnCount");
        if (note_type != "canvas" && note_type != "page") return fail("invalid_note_type");
        auto conn = QTRY(state.conn.lock());
        // Both columns are overwritten on every call, so leaving out pageColumnCount clears a
        // stored count. An unknown note changes no row here and is reported by load_note_meta.
        QTRY(conn->execute(
            "UPDATE notes SET note_type = ?2, page_column_count = ?3, updated_at = datetime('now') WHERE id = ?1",
            note_id, note_type, count));
        return load_note_meta(*conn, note_id);
    });

    registry.sync("nc_load_note", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        // Kept as a Result instead of being unwrapped, so that the no-rows error can be renamed to
        // "not_found" while other errors pass through unchanged.
        auto meta = load_note_meta(*conn, note_id);
        if (!meta) return fail(meta.error() == content::kNoRows ? "not_found" : meta.error());
        auto elements = QTRY(load_note_elements(*conn, note_id));
        return Json{{"note", std::move(*meta)}, {"elements", elements_to_json(elements)}};
    });

    registry.sync("nc_update_note_meta", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto note_id = inv.arg<std::string>("noteId");
        auto patch = decode_patch(inv);
        auto conn = QTRY(state.conn.lock());
        // Starting with updated_at keeps the statement valid for an empty patch, which then only
        // refreshes the time. With a title and a zoom the placeholders are ?1 and ?2, and the note
        // id becomes ?3.
        std::string sql = "UPDATE notes SET updated_at = datetime('now')";
        int n = 1;
        auto add = [&](bool present, const char* column) {
            if (present) sql += std::string(", ") + column + " = ?" + std::to_string(n++);
        };
        add(patch.title.has_value(), "title");
        add(patch.pan_x.has_value(), "canvas_pan_x");
        add(patch.pan_y.has_value(), "canvas_pan_y");
        add(patch.zoom.has_value(), "canvas_zoom");
        sql += " WHERE id = ?" + std::to_string(n);
        {
            auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
            auto stmt = QTRY(conn->prepare(sql));
            // Follows the order of the add calls above; a change in one list needs the same change
            // in the other, or values land in the wrong columns.
            int i = 1;
            if (patch.title) stmt.bind(i++, *patch.title);
            if (patch.pan_x) stmt.bind(i++, *patch.pan_x);
            if (patch.pan_y) stmt.bind(i++, *patch.pan_y);
            if (patch.zoom) stmt.bind(i++, *patch.zoom);
            stmt.bind(i, note_id);
            // The count of changed rows is not used: a missing note comes to light in
            // load_note_meta after the commit.
            QTRY(stmt.run());
            QCHECK(tx.commit());
        }
        return load_note_meta(*conn, note_id);
    });

    registry.sync("nc_list_workspaces", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        // The list comes from the notes, not from the workspaces table, so a workspace whose notes
        // are all trashed does not appear.
        auto stmt = QTRY(conn->prepare(
            "SELECT DISTINCT workspace_id FROM notes WHERE deleted_at IS NULL ORDER BY workspace_id ASC"));
        Json out = Json::array();
        while (QTRY(stmt.step())) {
            // A value that cannot be read is skipped, where the QTRY form used elsewhere would
            // fail the whole command.
            if (auto id = col_text(stmt, 0)) out.push_back(*id);
        }
        // The client gets at least one entry. If it sends this "" back to nc_create_note, the note
        // lands in "unclassified".
        if (out.empty()) out.push_back("");
        return out;
    });

    registry.sync("nc_list_folders", [](lib::Invocation& inv) -> Result<Json> {
        (void)inv.arg<std::string>("workspaceId");
        return Json::array();
    });
}

}  // namespace quorlen::note_canvas
