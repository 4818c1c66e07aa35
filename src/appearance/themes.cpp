// Custom themes, the active theme, user theme presets, theme files and the window's look.
#include <system_error>

#include "appearance/appearance.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "lib/command.h"

namespace quorlen::appearance {
namespace {

// Callers append their own WHERE or ORDER BY clause to this text. The column order is a contract
// with theme_row, which reads by position: a column added in the middle would shift the later JSON
// fields, so change both together.
constexpr const char* kThemeColumns = "SELECT id, name, mode, colors_json, typography_json, created_at, updated_at FROM custom_themes";
// The same bond holds with preset_row; is_deleted must stay at position 5, where its stored type
// is inspected.
constexpr const char* kPresetColumns = "SELECT id, name, tokens_json, created_at, last_used_at, is_deleted FROM user_theme_presets";

Json theme_row(db::Statement& s) {
    Json j = Json::object();
    j["id"] = s.get_text(0);
    j["name"] = s.get_text(1);
    j["mode"] = s.get_text(2);
    j["colorsJson"] = s.get_text(3);
    j["typographyJson"] = s.get_text(4);
    j["createdAt"] = s.get_text(5);
    j["updatedAt"] = s.get_text(6);
    return j;
}

// Shared by preset_row and the insert branch of theme_save_preset, so a preset just created and
// one read from the table have the same JSON shape. An empty last_used becomes an explicit null
// rather than a missing key.
Json preset_json(std::string id, std::string name, std::string tokens, std::string created,
                 std::optional<std::string> last_used, bool deleted) {
    Json j = Json::object();
    j["id"] = std::move(id);
    j["name"] = std::move(name);
    j["tokensJson"] = std::move(tokens);
    j["createdAt"] = std::move(created);
    j["lastUsedAt"] = last_used ? Json(*last_used) : Json(nullptr);
    j["isDeleted"] = deleted;
    return j;
}

Json preset_row(db::Statement& s) {
    // The flag counts as set for a non-zero integer or float, so 1 and 0.5 both give true. A NULL
    // or text value gives false instead of being converted.
    return preset_json(s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(3), s.get_opt_text(4),
                       s.column_type(5) == SQLITE_INTEGER ? s.get_int(5) != 0
                       : s.column_type(5) == SQLITE_FLOAT ? s.get_double(5) != 0
                                                          : false);
}

template <class Row>
Result<Json> rows(db::Connection& conn, const std::string& sql, Row row, std::optional<std::string> id = std::nullopt) {
    // A failure to prepare, or in a later step, leaves through QTRY, so the caller gets the error
    // and not the rows collected so far. Finding no match is no error here: it gives an empty
    // array.
    auto stmt = QTRY(conn.prepare(sql));
    // A caller that passes an id must have ?1 in its SQL.
    if (id) stmt.bind(1, *id);
    Json out = Json::array();
    while (QTRY(stmt.step())) out.push_back(row(stmt));
    return out;
}

// Turns an empty result into an error. The save commands read back through this after their
// UPDATE, which succeeds even when it matches no row, so an unknown id surfaces here.
Result<Json> single_row(db::Connection& conn, const std::string& sql, Json (*row)(db::Statement&), const std::string& id) {
    auto found = QTRY(rows(conn, sql, row, id));
    if (found.empty()) return fail("Query returned no rows");
    return found[0];
}

using db::db_of;

// Sorting happens on a copy; the front end's own order of keys is of no meaning in the file.
void write_sorted(const nlohmann::json& v, std::string& out, int depth) {
    // Two spaces a level. At depth 0, {"b":[],"a":1} becomes an opening brace, then "a": 1, and
    // "b": [] on lines indented by two, then a closing brace at the margin.
    auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
    // Empty objects and arrays fail these tests and reach the last branch, which prints them as {}
    // or [] on one line.
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {  // nlohmann::json keeps keys sorted
            indent(depth + 1);
            // Wrapping the key in a JSON string value gets it quoted and escaped. The replace
            // handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
            out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ": ";
            write_sorted(*it, out, depth + 1);
            // The index runs beside the iterator to find the last entry: with three members, 0 and
            // 1 are followed by a comma and 2 is not, as JSON allows no trailing comma.
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        // No newline follows the closing brace, because the caller one level up adds the comma or
        // newline.
        indent(depth);
        out += "}";
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        for (size_t i = 0; i < v.size(); ++i) {
            indent(depth + 1);
            write_sorted(v[i], out, depth + 1);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        indent(depth);
        out += "]";
    } else if (v.is_number_float()) {
        out += format_json_number(v.get<double>());
    } else {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace

std::string theme_file_text(const Json& payload) {
    std::string out;
    // The round trip through text rebuilds the payload as nlohmann::json, whose objects iterate in
    // key order; write_sorted relies on that and does no sorting itself.
    write_sorted(nlohmann::json::parse(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)), out, 0);
    return out;
}

// The test is case-sensitive: "ocean.json" is kept, while "ocean" becomes
// "ocean.quorlen-theme.json".
std::string theme_file_path(const std::string& chosen) {
    if (chosen.ends_with(".quorlen-theme.json") || chosen.ends_with(".json")) return chosen;
    return chosen + ".quorlen-theme.json";
}

void register_theme_commands(lib::CommandRegistry& registry) {
    registry.sync("set_theme", [](lib::Invocation& inv) -> Result<Json> {
        auto theme = inv.arg<std::string>("theme");
        // Stays empty for a name other than light or dark, so the host is then given no explicit
        // choice.
        std::optional<bool> dark;
        if (theme == "light") dark = false;
        if (theme == "dark") dark = true;
        // Runs before the event, so when the host reports a failure no theme:changed is sent.
        QCHECK(inv.app().host().set_window_theme(dark));
        inv.app().emit("theme:changed", Json(theme));
        return Json(nullptr);
    });

    registry.sync("theme_list_custom", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_of(inv).conn.lock());
        return rows(*conn, std::string(kThemeColumns) + " ORDER BY name ASC", theme_row);
    });

    registry.sync("theme_save_custom", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_of(inv);
        auto input = inv.arg<Json>("input");
        // Faults in the input are thrown as ArgumentError, unlike database failures, which are
        // returned in the Result.
        auto bad = [&](const std::string& why) -> lib::ArgumentError {
            return lib::ArgumentError("invalid args `input` for command `theme_save_custom`: " + why);
        };
        auto rec = JsonRecord::open(input, "struct SaveCustomThemeInput", {"id", "name", "mode", "colorsJson", "typographyJson"});
        if (!rec) throw bad(rec.error());
        auto id = rec->optional<std::string>("id");
        auto name = rec->required<std::string>("name");
        auto mode = rec->required<std::string>("mode");
        auto colors = rec->required<std::string>("colorsJson");
        auto typography = rec->required<std::string>("typographyJson");
        // Only the first fault is reported, in this order, with id checked last. These checks must
        // come before the values are dereferenced below.
        for (const auto* r : {&name, &mode, &colors, &typography})
            if (!*r) throw bad(r->error());
        if (!id) throw bad(id.error());
        // Taken after the input has been checked, so a malformed call never waits for the
        // connection.
        auto conn = QTRY(state.conn.lock());
        const std::string now = now_rfc3339();
        return db::with_transaction(*conn, [&](db::Connection& c) -> Result<Json> {
            // The inner optional decides: empty means a new theme, which gets its id here and the
            // same time for both timestamps.
            if (!*id) {
                const std::string new_id = uuid_v7();
                QCHECK(c.execute("INSERT INTO custom_themes (id, name, mode, colors_json, typography_json, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 new_id, *name, *mode, *colors, *typography, now, now));
                Json j = Json::object();
                j["id"] = new_id;
                j["name"] = *name;
                j["mode"] = *mode;
                j["colorsJson"] = *colors;
                j["typographyJson"] = *typography;
                j["createdAt"] = now;
                j["updatedAt"] = now;
                return j;
            }
            // created_at is left alone and is not part of the input, so the reply has to be read
            // back from the row.
            QCHECK(c.execute("UPDATE custom_themes SET name = ?1, mode = ?2, colors_json = ?3, typography_json = ?4, "
                             "updated_at = ?5 WHERE id = ?6",
                             *name, *mode, *colors, *typography, now, **id));
            return single_row(c, std::string(kThemeColumns) + " WHERE id = ?1", theme_row, **id);
        });
    });

    registry.sync("theme_delete_custom", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_of(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        // An id that matches no row still succeeds and gives null.
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            QCHECK(c.execute("DELETE FROM custom_themes WHERE id = ?1", id));
            return {};
        }));
        return Json(nullptr);
    });

    registry.sync("theme_get_active", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_of(inv).conn.lock());
        auto text = conn->query_text("SELECT value FROM app_settings WHERE key = 'active_theme_id'");
        // A failed query and a missing setting are treated alike: the caller gets the default id,
        // not an error.
        if (!text || !*text) return Json("paper");
        auto value = parse_json(**text);
        if (!value) return Json("paper");
        if (value->is_string()) return *value;
        // A stored 7 or true comes back as the text "7" or "true"; null, arrays and objects fall
        // through to the default.
        if (value->is_boolean() || value->is_number()) return Json(dump_json(*value));
        return Json("paper");
    });

    registry.sync("theme_set_active", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_of(inv);
        // Stored as JSON text, quotes included, because theme_get_active parses the value; a bare
        // word would not parse there and would give the default.
        const std::string encoded = dump_json(Json(inv.arg<std::string>("themeId")));
        auto conn = QTRY(state.conn.lock());
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            // One statement covers both the first choice and later ones. The ON CONFLICT clause
            // needs a unique constraint on key.
            QCHECK(c.execute("INSERT INTO app_settings (key, value) VALUES ('active_theme_id', ?1) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             encoded));
            return {};
        }));
        return Json(nullptr);
    });

    registry.sync("theme_save_preset", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_of(inv);
        auto id = inv.opt<std::string>("id");
        auto name = inv.arg<std::string>("name");
        auto tokens = inv.arg<std::string>("tokensJson");
        auto conn = QTRY(state.conn.lock());
        const std::string now = now_rfc3339();
        return db::with_transaction(*conn, [&](db::Connection& c) -> Result<Json> {
            // Without an id a new preset is made, and the reply is built from the values just
            // written, with lastUsedAt null.
            if (!id) {
                const std::string new_id = uuid_v4();
                QCHECK(c.execute("INSERT INTO user_theme_presets (id, name, tokens_json, created_at, is_deleted) "
                                 "VALUES (?1, ?2, ?3, ?4, FALSE)",
                                 new_id, name, tokens, now));
                return preset_json(new_id, name, tokens, now, std::nullopt, false);
            }
            // The is_deleted condition keeps a deleted preset from being changed.
            QCHECK(c.execute("UPDATE user_theme_presets SET name = ?1, tokens_json = ?2 WHERE id = ?3 AND is_deleted = FALSE",
                             name, tokens, *id));
            return single_row(c, std::string(kPresetColumns) + " WHERE id = ?1", preset_row, *id);
        });
    });

    registry.sync("theme_list_user_presets", [](lib::Invocation& inv) -> Result<Json> {
        auto conn = QTRY(db_of(inv).conn.lock());
        return rows(*conn, std::string(kPresetColumns) + " WHERE is_deleted = FALSE ORDER BY created_at DESC", preset_row);
    });

    registry.sync("theme_delete_preset", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_of(inv);
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            // Only marks the row, which theme_list_user_presets then leaves out; custom themes, by
            // contrast, are removed with DELETE.
            QCHECK(c.execute("UPDATE user_theme_presets SET is_deleted = TRUE WHERE id = ?1", id));
            return {};
        }));
        return Json(nullptr);
    });

    // Static because the export and import handlers use it without capturing it, and they can run
    // after this function has returned.
    static const std::vector<lib::HostServices::FileFilter> kThemeFilter{{"Quorlen Theme", {"json"}}};

    registry.sync("theme_export_file", [](lib::Invocation& inv) -> Result<Json> {
        // The payload is taken as raw JSON with no check of its shape; only a missing key is
        // refused.
        const Json* payload = inv.args().is_object() && inv.args().contains("payload") ? &inv.args()["payload"] : nullptr;
        if (!payload) throw lib::ArgumentError("invalid args `payload` for command `theme_export_file`: command theme_export_file missing required key payload");
        auto suggested = inv.arg<std::string>("suggestedName");
        auto chosen = QTRY(inv.app().host().pick_save_file("", suggested, kThemeFilter));
        // A dialog closed without a choice is a normal outcome, answered with null.
        if (!chosen) return Json(nullptr);
        const std::string path = theme_file_path(*chosen);
        if (auto written = write_file_atomic(path, theme_file_text(*payload)); !written)
            return fail("Failed to write file: " + written.error());
        // The path actually written, which may carry the suffix added by theme_file_path.
        return Json(path);
    });

    registry.sync("theme_import_file", [](lib::Invocation& inv) -> Result<Json> {
        auto chosen = QTRY(inv.app().host().pick_file("", kThemeFilter));
        if (!chosen) return Json(nullptr);
        std::error_code ec;
        // The error_code overload reports a missing or unreadable file as a returned failure
        // instead of an exception.
        auto size = std::filesystem::file_size(*chosen, ec);
        if (ec) return fail(ec.message());
        // Refused from its size alone: a theme is a few kilobytes and nothing larger is read.
        if (size > kMaxThemeFileBytes) return fail("File is too large to be a theme. Themes are typically under 10 KB.");
        auto text = QTRY(read_file(*chosen));
        // The text goes out as a JSON string, which has to be UTF-8. It is not parsed here, so the
        // caller must check that it holds a theme.
        if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
        Json out = Json::object();
        out["path"] = *chosen;
        out["content"] = text;
        return out;
    });
}

}  // namespace quorlen::appearance
