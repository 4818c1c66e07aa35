// Key/value settings commands over app_settings: a record family (text values passed through)
// and a value family (JSON values).
#include <map>

#include "core/time.h"
#include "db/commands/content/commands.h"
#include "db/commands/content/records.h"
#include "db/commands/content/sql_util.h"

namespace quorlen::content {

namespace {

// One app_settings row as the record family sees it. The value stays the stored text, so a JSON
// string written by settings_set_value appears here with its quotes.
struct AppSetting {
    std::string key, value, updated_at;
};
Json to_json(const AppSetting& s) { return Json{{"key", s.key}, {"value", s.value}, {"updatedAt", s.updated_at}}; }

Result<AppSetting> read_setting_row(const db::Statement& s) {
    auto key = QTRY(col_text(s, 0));
    auto value = QTRY(col_text(s, 1));
    auto updated_at = QTRY(col_text(s, 2));
    return AppSetting{std::move(key), std::move(value), std::move(updated_at)};
}

// Every failure, a missing key included, is reported under the one label get_setting, so callers
// can't tell an absent key from a database error.
Result<AppSetting> repo_get_setting(db::Connection& conn, const std::string& key) {
    auto stmt = conn.prepare("SELECT key, value, updated_at FROM app_settings WHERE key = ?1");
    if (!stmt) return fail("get_setting");
    stmt->bind(1, key);
    if (!step_row(*stmt)) return fail("get_setting");
    auto row = read_setting_row(*stmt);
    if (!row) return fail("get_setting");
    return row;
}

}  // namespace

void register_settings_commands(lib::CommandRegistry& registry) {
    registry.sync("upsert_setting", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto input = inv.arg<Json>("input");
        // QTRY returns from the function around it, so decoding runs in its own lambda. A bad
        // field then ends only the lambda, and the error can be thrown as an ArgumentError instead
        // of being returned as a command failure.
        auto decoded = [&]() -> Result<std::pair<std::string, std::string>> {
            auto d = QTRY(JsonRecord::open(input, "UpsertAppSettingInput", {"key", "value"}));
            auto key = QTRY(d.required<std::string>("key"));
            auto value = QTRY(d.required<std::string>("value"));
            return std::pair{std::move(key), std::move(value)};
        }();
        if (!decoded)
            throw lib::ArgumentError("invalid args `input` for command `upsert_setting`: " + decoded.error());
        // The connection is taken only after the argument has decoded, so bad input never waits
        // for the lock. tx is declared after conn and is therefore destroyed first, while the
        // connection is still held.
        auto conn = QTRY(state.conn.lock());
        auto tx = QTRY(db::Transaction::begin(*conn, "DEFERRED"));
        // An existing key keeps its row and gets a new value and time. INSERT OR REPLACE, as in
        // settings_set_value, would delete the old row and insert another.
        if (!conn->execute("INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) "
                           "DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                           decoded->first, decoded->second, now_rfc3339()))
            return fail("upsert_setting");
        // Read back inside the transaction so the reply shows the row as stored; if the read
        // fails, the function returns before the commit.
        auto row = QTRY(repo_get_setting(*conn, decoded->first));
        QCHECK(tx.commit());
        return to_json(row);
    });

    registry.sync("get_setting", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto key = inv.arg<std::string>("key");
        auto conn = QTRY(state.conn.lock());
        return to_json(QTRY(repo_get_setting(*conn, key)));
    });

    registry.sync("list_settings", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto conn = QTRY(state.conn.lock());
        auto stmt = conn->prepare("SELECT key, value, updated_at FROM app_settings ORDER BY key ASC");
        if (!stmt) return fail("list_settings prepare");
        Json out = Json::array();
        while (true) {
            // Two layers: an empty result is a step error, while a contained false is the normal
            // end of the rows.
            auto has = stmt->step();
            if (!has) return fail("list_settings collect");
            if (!*has) break;
            auto row = read_setting_row(*stmt);
            if (!row) return fail("list_settings collect");
            out.push_back(to_json(*row));
        }
        return out;
    });

    registry.sync("settings_get_value", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto key = inv.arg<std::string>("key");
        std::optional<std::string> text;
        {
            // The inner scope gives the connection back before the text is parsed, so parsing
            // doesn't hold up other commands.
            auto conn = QTRY(state.conn.lock());
            text = QTRY(conn->query_text("SELECT value FROM app_settings WHERE key = ?1", key));
        }
        // A missing key answers null, the same reply as a stored JSON null. get_setting reports an
        // absent key as an error instead.
        if (!text) return Json(nullptr);
        // Expects JSON text, which is what settings_set_value writes. upsert_setting stores its
        // text unchecked, so a bare word without quotes is not valid JSON here.
        return parse_json(*text);
    });

    registry.sync("settings_set_value", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto key = inv.arg<std::string>("key");
        auto value = inv.arg<Json>("value");  // null is a value here
        // Sorted keys give equal objects equal text: {"b":1,"a":2} is stored as {"a":2,"b":1}.
        const std::string text = dump_sorted_json(value);
        auto conn = QTRY(state.conn.lock());
        // datetime('now') writes UTC with a space between day and time, while upsert_setting
        // writes now_rfc3339(), so updated_at holds two text forms that can't be compared as plain
        // strings.
        QTRY(conn->execute(
            "INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))", key,
            text));
        return Json(nullptr);
    });

    registry.sync("settings_seed_defaults", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = db_state(inv);
        auto defaults = inv.arg<Json>("defaults");
        if (!defaults.is_object())
            throw lib::ArgumentError("invalid args `defaults` for command `settings_seed_defaults`: " +
                                     json_type_error(defaults, "a map").error());
        // The map fixes the insert order to ascending keys, whatever order the argument had.
        std::map<std::string, Json> entries;
        for (auto it = defaults.begin(); it != defaults.end(); ++it) entries[it.key()] = it.value();
        auto conn = QTRY(state.conn.lock());
        for (const auto& [key, value] : entries) {
            // OR IGNORE leaves a key that already exists untouched, so seeding again doesn't
            // overwrite changed settings. No transaction spans the loop: if the third of five
            // inserts fails, the first two stay, and a later run adds the rest.
            QTRY(conn->execute(
                "INSERT OR IGNORE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))", key,
                dump_sorted_json(value)));
        }
        return Json(nullptr);
    });
}

}  // namespace quorlen::content
