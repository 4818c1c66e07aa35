// Stored reports, the home screen's data and installed plug-ins.
#include <limits>

#include "storage/record_fields.h"
#include "storage/records.h"
#include "storage/store.h"

namespace quorlen::storage {

using lib::Invocation;

namespace {
// Registers the commands that read and write stored reports and plug-ins, and one that gathers the
// home screen's data in a single answer. Each handler reads its arguments, locks the connection in
// the shared "db" state and runs its SQL under that lock, which ends when the handler returns.
// Lists come back as JSON built by a row reader, and writes answer with a JSON null. A failed
// lock, prepare or write leaves the handler early with its error.
auto report_reader = [](const db::Statement& row) { return read_report_row(row); };

// The value of `key` when `plugin` is an object holding it.
const Json* plugin_member(const Json& plugin, const char* key) {
    if (!plugin.is_object()) return nullptr;
    auto it = plugin.find(key);
    // A null pointer stands for both a non-object and a missing key, so callers test one case. The
    // pointer leads into `plugin` and holds only while that value lives unchanged.
    return it == plugin.end() ? nullptr : &*it;
}
}  // namespace

void register_report_commands(lib::CommandRegistry& registry) {
    registry.sync("db_get_reports", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_reports ORDER BY created_at DESC"));
        return collect_rows(stmt, report_reader);
    });

    registry.sync("db_save_report", [](Invocation& inv) -> Result<Json> {
        auto r = inv.arg<Report>("report");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        std::string meeting_ids = canonical_json_text(r.meetingIds);
        // A stored row that clashes on a unique key is replaced as a whole, not merged, so the
        // caller must send the full report, its creation time included.
        QCHECK(conn->execute(
            "INSERT OR REPLACE INTO legacy_reports (id, title, report_type, meeting_ids, content, summary, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            r.id, r.title, r.reportType, meeting_ids, r.content, r.summary, r.createdAt));
        return Json(nullptr);
    });

    registry.sync("db_delete_report", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // An id that matches no row is no error: nothing is deleted and the answer is the same
        // null.
        QCHECK(conn->execute("DELETE FROM legacy_reports WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("db_get_home_data", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        // One lock spans all three queries, so nothing else using this connection can write
        // between them and the count fits the lists.
        auto conn = QTRY(db.conn.lock());
        auto meetings_stmt = QTRY(conn->prepare("SELECT * FROM legacy_meetings ORDER BY created_at DESC LIMIT 20"));
        Json meetings =
            collect_rows(meetings_stmt, [](const db::Statement& row) { return read_meeting_row(row); });
        auto count_stmt = QTRY(conn->prepare("SELECT COUNT(*) FROM legacy_actions WHERE status = 'open'"));
        std::int64_t open_count = 0;
        // A failed step, a missing row or a non-integer column leaves the count at 0, so the rest
        // of the home data is still returned.
        if (auto has = count_stmt.step(); has && *has && count_stmt.column_type(0) == SQLITE_INTEGER)
            open_count = count_stmt.get_int(0);
        auto reports_stmt = QTRY(conn->prepare("SELECT * FROM legacy_reports ORDER BY created_at DESC LIMIT 5"));
        Json reports = collect_rows(reports_stmt, report_reader);
        Json out = Json::object();
        out["meetings"] = std::move(meetings);
        out["openActionsCount"] = open_count;
        out["reports"] = std::move(reports);
        return out;
    });
}

void register_plugin_commands(lib::CommandRegistry& registry) {
    registry.sync("storage_get_installed_plugins", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_plugins ORDER BY installed_at ASC"));
        return collect_rows(stmt, [](const db::Statement& row) { return read_plugin_row(row); });
    });

    registry.sync("storage_install_plugin", [](Invocation& inv) -> Result<Json> {
        auto plugin = inv.arg<Json>("plugin");
        // A missing key or a value of another type gives nullopt: {"version": 2} counts as having
        // no version and does not fail the command.
        auto text = [&](const char* key) -> std::optional<std::string> {
            const Json* v = plugin_member(plugin, key);
            return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
        };
        std::string id = text("id").value_or("");
        std::string name = text("name").value_or("");
        std::optional<std::string> version = text("version");
        const Json* enabled_v = plugin_member(plugin, "enabled");
        // Only a real boolean false installs the plug-in switched off; a missing member, the text
        // "false" or the number 0 all leave it enabled.
        bool enabled = enabled_v && enabled_v->is_boolean() ? enabled_v->get<bool>() : true;
        std::optional<std::int64_t> installed_at;
        if (const Json* v = plugin_member(plugin, "installedAt")) {
            // is_number_integer is true for unsigned values too, so they are told apart here.
            // Parsed JSON holds non-negative integers as unsigned, so an ordinary time stamp takes
            // the second branch, where a value above 9223372036854775807 is dropped because the
            // cast could not hold it. A fraction such as 1.5 fits neither branch and leaves the
            // time unset.
            if (v->is_number_integer() && !v->is_number_unsigned()) {
                installed_at = v->get<std::int64_t>();
            } else if (v->is_number_unsigned() &&
                       v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                installed_at = static_cast<std::int64_t>(v->get<std::uint64_t>());
            }
        }
        std::optional<std::string> config;
        // Any JSON type is kept as text, an explicit null included; only a missing key leaves the
        // config unset.
        if (const Json* v = plugin_member(plugin, "config")) config = canonical_json_text(*v);
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        QCHECK(conn->execute(
            "INSERT OR REPLACE INTO legacy_plugins (id, name, version, enabled, installed_at, config) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            id, name, version, enabled, installed_at, config));
        return Json(nullptr);
    });

    registry.sync("storage_uninstall_plugin", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        QCHECK(conn->execute("DELETE FROM legacy_plugins WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("storage_toggle_plugin", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto enabled = inv.arg<bool>("enabled");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // Sets the state it is given and does not flip the stored one, so a repeated call changes
        // nothing more. An unknown id updates no row and still answers null.
        QCHECK(conn->execute("UPDATE legacy_plugins SET enabled = ?1 WHERE id = ?2", enabled, id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::storage
