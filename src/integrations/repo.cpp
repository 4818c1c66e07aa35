/*
 * Keeps the `integrations` table, which records what is switched on, its version and its
 * configuration, and registers the commands that read and change it. Seeding walks the catalogue
 * and adds a disabled row for each entry that has none, leaving existing rows as they are. The
 * commands take the database lock, call the row functions here and turn the result into JSON.
 * Removing an integration's data runs its registered remover and then disables the row, inside one
 * transaction.
 */
#include "integrations/repo.h"
#include "platform/desktop.h"

#include <map>

#include "core/log.h"
#include "db/row_fields.h"
#include "integrations/manifest.h"
#include "integrations/retention.h"

// The eight fields stand in the same order as the columns of kRowColumns. The table serves both
// reading a row and writing its JSON, so a new column has to be added in both places.
template <>
struct quorlen::fields::Record<quorlen::integrations::InstalledIntegration> {
    using R = quorlen::integrations::InstalledIntegration;
    static constexpr const char* name = "InstalledIntegration";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("enabled", &R::enabled), optional("configJson", &R::configJson),
        optional("version", &R::version), optional("enabledAt", &R::enabledAt),
        optional("disabledAt", &R::disabledAt), required("createdAt", &R::createdAt),
        required("updatedAt", &R::updatedAt)};
};

namespace quorlen::integrations {

using lib::Invocation;

namespace {

// Shared head of the row queries. It ends without a space, so the clauses appended to it begin
// with one.
constexpr const char* kRowColumns =
    "SELECT id, enabled, config_json, version, enabled_at, disabled_at, created_at, updated_at FROM integrations";

// The table has always been read without type checks: a row reads as stored.
InstalledIntegration read_row(const db::Statement& s) {
    return *db::rows::read<InstalledIntegration, db::rows::Loose>(s);
}

}  // namespace

Json installed_to_json(const InstalledIntegration& r) { return db::rows::to_json(r); }

// An unknown id is an empty optional, not an error; an error means that the statement could not be
// prepared or stepped.
Result<std::optional<InstalledIntegration>> get_integration_row(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(conn.prepare(std::string(kRowColumns) + " WHERE id = ?1"));
    stmt.bind(1, id);
    if (!QTRY(stmt.step())) return std::optional<InstalledIntegration>{};
    return std::optional<InstalledIntegration>(read_row(stmt));
}

Result<std::vector<InstalledIntegration>> list_integration_rows(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(std::string(kRowColumns) + " ORDER BY id"));
    std::vector<InstalledIntegration> out;
    while (QTRY(stmt.step())) out.push_back(read_row(stmt));
    return out;
}

// Enabling is an upsert, so it works for an id that was never seeded; a row created this way gets
// no version from this statement. Enabling an existing row keeps its created_at and disabled_at.
// The row is read back afterwards so that the caller gets the timestamps the database wrote.
Result<InstalledIntegration> set_integration_enabled(db::Connection& conn, const std::string& id, bool on) {
    if (on) {
        QCHECK(conn.execute("INSERT INTO integrations (id, enabled, enabled_at, created_at, updated_at) "
                            "VALUES (?1, 1, datetime('now'), datetime('now'), datetime('now')) "
                            "ON CONFLICT(id) DO UPDATE SET enabled = 1, enabled_at = datetime('now'), "
                            "updated_at = datetime('now')",
                            id));
    } else {
        QCHECK(conn.execute("UPDATE integrations SET enabled = 0, disabled_at = datetime('now'), "
                            "updated_at = datetime('now') WHERE id = ?1",
                            id));
    }
    auto row = QTRY(get_integration_row(conn, id));
    // Disabling creates no row, so an unknown identifier has nothing to answer with.
    if (!row) return fail("Integration not found: " + id);
    return std::move(*row);
}

// DO NOTHING makes this repeatable: a row already present keeps its enabled flag, configuration
// and version. If version 1.0 is stored and the catalogue now says 1.1, the row still says 1.0.
Status upsert_disabled_default(db::Connection& conn, const std::string& id, const std::string& version) {
    QCHECK(conn.execute("INSERT INTO integrations (id, enabled, version, created_at, updated_at) "
                        "VALUES (?1, 0, ?2, datetime('now'), datetime('now')) ON CONFLICT(id) DO NOTHING",
                        id, version));
    return {};
}

// Empties reactions and activity completely but keeps system boards. User-created actions are only
// marked as deleted, and those already marked keep their earlier timestamp. It opens no
// transaction of its own: the statements are one unit only because remove_integration_data wraps
// them.
Status remove_task_board_data(db::Connection& conn) {
    QCHECK(conn.exec("DELETE FROM task_reactions"));
    QCHECK(conn.exec("DELETE FROM task_activity"));
    QCHECK(conn.exec("DELETE FROM task_boards WHERE is_system = 0"));
    QCHECK(conn.exec("UPDATE actions SET deleted_at = datetime('now') WHERE deleted_at IS NULL AND created_by = 'user'"));
    return {};
}

// The map is built on first use and not changed afterwards, so the returned pointer stays valid
// after the call. Null means the integration has no remover, which the caller treats as nothing to
// delete.
const DataRemover* find_data_remover(const std::string& id) {
    static const std::map<std::string, DataRemover> removers{{"task-board", remove_task_board_data}};
    auto it = removers.find(id);
    return it == removers.end() ? nullptr : &it->second;
}

// An id without a remover is still disabled. An id without a row makes set_integration_enabled
// fail, and that failure becomes the result of the whole transaction, even if a remover ran before
// it.
Status remove_integration_data(db::Connection& conn, const std::string& id) {
    return db::with_transaction(conn, [&](db::Connection& c) -> Status {
        if (const DataRemover* remover = find_data_remover(id)) QCHECK((*remover)(c));
        QCHECK(set_integration_enabled(c, id, false));
        return {};
    });
}

Status check_external_url(const std::string& url) {
    if (url.starts_with("https://") || url.starts_with("mailto:")) return {};
    return fail("URL scheme not allowed: " + url);
}

// Returns nothing to its caller: problems are logged and seeding is given up. It needs DbState to
// be registered with the app first, otherwise it skips.
void seed_integrations(lib::AppHandle& app) {
    constexpr const char* target = "quorlen_desktop_lib::integrations";
    // Loaded before the database lock is taken, so reading and parsing the file do not hold up
    // other users of the connection.
    auto catalog = load_integration_catalog();
    if (!catalog) {
        log::warn(target, "integrations: catalog load failed: {}", catalog.error());
        return;
    }
    auto* state = app.states().get<db::DbState>();
    if (!state) {
        log::warn(target, "integrations: DbState not yet managed; skipping seed");
        return;
    }
    auto conn = state->conn.lock();
    if (!conn) {
        log::warn(target, "integrations: db lock poisoned: {}", conn.error());
        return;
    }
    // One commit for the whole catalogue; an entry that fails is skipped, the others are kept.
    auto seeded_all = db::with_transaction(**conn, [&](db::Connection& c) -> Status {
        // A failed entry is logged and the lambda still returns success, since returning its error
        // would fail the transaction for the others too.
        for (const auto& entry : *catalog) {
            if (auto seeded = upsert_disabled_default(c, entry.id, entry.version); !seeded)
                log::warn(target, "integrations: upsert_disabled_default failed for {}: {}", entry.id, seeded.error());
        }
        return {};
    });
    if (!seeded_all) log::warn(target, "integrations: seeding failed: {}", seeded_all.error());
    log::info(target, "integrations: catalog loaded ({} entries), rows seeded", catalog->size());
}

void register_commands(lib::CommandRegistry& registry) {
    // Captured by value in the handlers below, because they run after this function has returned.
    // Each handler keeps the guard in a local, so the lock lasts until its answer is built.
    auto lock_db = [](Invocation& inv) { return inv.state<db::DbState>("state").conn.lock(); };

    registry.sync("integration_list_catalog", [](Invocation&) -> Result<Json> {
        Json out = Json::array();
        for (const auto& m : QTRY(load_integration_catalog())) out.push_back(manifest_to_json(m));
        return out;
    });
    registry.sync("integration_list_installed", [lock_db](Invocation& inv) -> Result<Json> {
        auto conn = QTRY(lock_db(inv));
        Json out = Json::array();
        for (const auto& row : QTRY(list_integration_rows(*conn))) out.push_back(installed_to_json(row));
        return out;
    });
    registry.sync("integration_get_status", [lock_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(lock_db(inv));
        auto row = QTRY(get_integration_row(*conn, id));
        // Null tells the front end that there is no row, which differs from a row with enabled
        // false.
        return row ? installed_to_json(*row) : Json(nullptr);
    });
    registry.sync("integration_set_enabled", [lock_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto on = inv.arg<bool>("on");
        auto conn = QTRY(lock_db(inv));
        return installed_to_json(QTRY(set_integration_enabled(*conn, id, on)));
    });
    registry.sync("integration_get_config", [lock_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(lock_db(inv));
        auto row = QTRY(get_integration_row(*conn, id));
        // Null covers both a missing row and a row without configuration. Otherwise the stored
        // text goes out as a JSON string, not as a parsed object.
        return row && row->configJson ? Json(*row->configJson) : Json(nullptr);
    });
    // The text is stored as given, without being parsed. Only an existing row is updated; an id
    // that matches none changes nothing and also answers null.
    registry.sync("integration_set_config", [lock_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto json = inv.arg<std::string>("json");
        auto conn = QTRY(lock_db(inv));
        QCHECK(conn->execute("UPDATE integrations SET config_json = ?2, updated_at = datetime('now') WHERE id = ?1",
                             id, json));
        return Json(nullptr);
    });
    registry.sync("integration_remove_data", [lock_db](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(lock_db(inv));
        QCHECK(remove_integration_data(*conn, id));
        return Json(nullptr);
    });
    registry.sync("integration_open_external_url", [](Invocation& inv) -> Result<Json> {
        auto url = inv.arg<std::string>("url");
        // Both checks must pass before the host is asked to open anything; the first failure ends
        // the command with its error.
        QCHECK(platform::check_link_characters(url));
        QCHECK(check_external_url(url));
        QCHECK(inv.app().host().open_url(url));
        return Json(nullptr);
    });
    register_notify_commands(registry);
}

}  // namespace quorlen::integrations
