// The front end's sync commands: identity, status, on/off, port, pairing codes and devices.
#include "lib/command.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/service.h"

namespace quorlen::sync {

namespace {

using lib::Invocation;

// Takes the connection lock itself and gives it up on return, so commands call it while they hold
// no lock on the connection.
Result<SyncIdentity> identity_of(db::DbState& db) {
    auto conn = QTRY(db.conn.lock());
    return ensure_self(*conn);
}

// Shared by switching sync on and changing the port. The port comes in as a value, so the caller
// can release the port lock before the start.
void start_with_identity(Invocation& inv, SyncServiceState& service, const SyncIdentity& identity, std::uint16_t port) {
    start_sync_service(&inv.app(), service, inv.app().states().get_shared<db::DbState>(), identity.device_id,
                       identity.display_name, port);
}

}  // namespace

// The lambdas capture nothing and look up their state by key when called, so registering touches
// neither the database nor the service. An early exit through QTRY or QCHECK doesn't undo the
// steps above it, so the order of steps inside a command matters.
void register_commands(lib::CommandRegistry& registry) {
    registry.sync("sync_get_self", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto identity = QTRY(identity_of(db));
        Json out = Json::object();
        out["deviceId"] = identity.device_id;
        out["name"] = identity.display_name;
        return out;
    });

    registry.sync("sync_status", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto& service = inv.state<SyncServiceState>("sync");
        std::int64_t count = 0;
        {
            // The block ends the connection lock before the port lock is taken below, so this
            // command never holds both.
            auto conn = QTRY(db.conn.lock());
            // A failed query or a missing value counts as 0 devices, so the status is still
            // reported; only a failed lock ends the command.
            auto n = conn->query_int("SELECT COUNT(*) FROM sync_devices");
            count = n && *n ? **n : 0;
        }
        bool enabled = service.enabled;
        auto port = QTRY(service.port.lock());
        Json out = Json::object();
        out["enabled"] = enabled;
        out["port"] = service.reported_port(*port);
        // Reported apart from the enabled flag, because the two can differ: the flag is set before
        // the server is started.
        out["running"] = service.shared->running.load();
        out["deviceCount"] = count;
        return out;
    });

    registry.sync("sync_set_enabled", [](Invocation& inv) -> Result<Json> {
        bool on = inv.arg<bool>("on");
        auto& db = inv.state<db::DbState>("db");
        auto& service = inv.state<SyncServiceState>("sync");
        // Saved before anything else changes: if the write fails, the flag and the server stay as
        // they were.
        QCHECK(app_settings_put(db, "sync.enabled", on ? "true" : "false"));
        service.enabled = on;
        if (!on) {
            stop_sync_server(service);
            return Json(nullptr);
        }
        // Switching on twice is harmless: a running server is left alone instead of being started
        // a second time.
        if (service.shared->running) return Json(nullptr);
        auto identity = QTRY(identity_of(db));
        std::uint16_t port = 0;
        {
            // Copies the port inside a short block so that the lock isn't held while the server
            // starts.
            auto held = QTRY(service.port.lock());
            port = *held;
        }
        start_with_identity(inv, service, identity, port);
        return Json(nullptr);
    });

    registry.sync("sync_set_port", [](Invocation& inv) -> Result<Json> {
        auto port = inv.arg<std::uint16_t>("port");
        auto& db = inv.state<db::DbState>("db");
        auto& service = inv.state<SyncServiceState>("sync");
        {
            auto held = QTRY(service.port.lock());
            *held = port;
        }
        QCHECK(app_settings_put(db, "sync.port", std::to_string(port)));
        // With the server stopped, the new port is only remembered; sync_set_enabled reads it from
        // the service at the next start.
        if (!service.shared->running) return Json(nullptr);
        // The server receives its port as a start argument, so a new one takes effect through a
        // stop followed by a start, in that order.
        stop_sync_server(service);
        auto identity = QTRY(identity_of(db));
        start_with_identity(inv, service, identity, port);
        return Json(nullptr);
    });

    registry.sync("sync_generate_pairing", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto& service = inv.state<SyncServiceState>("sync");
        auto identity = QTRY(identity_of(db));
        // The code is kept in the state shared with the server as well as returned here, so both
        // sides hold the same one.
        std::string code = store_pairing_code(*service.shared);
        // Without a local address the reply carries the loopback address, so the host field is
        // always filled.
        std::string host = local_ip_address().value_or("127.0.0.1");
        auto port = QTRY(service.port.lock());
        Json out = Json::object();
        out["host"] = host;
        out["port"] = service.reported_port(*port);
        out["code"] = code;
        out["serverDeviceId"] = identity.device_id;
        return out;
    });

    registry.sync("sync_list_devices", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare(
            "SELECT device_id, display_name, last_seen_at, last_pull_seq FROM sync_devices ORDER BY paired_at DESC"));
        Json out = Json::array();
        while (QTRY(stmt.step())) {
            // SQLite columns can hold values of other types than declared, so each is checked
            // before it is read. A NULL id or name fails here too, and one bad row fails the whole
            // list.
            for (int col : {0, 1})
                if (stmt.column_type(col) != SQLITE_TEXT) return fail(stmt.invalid_column_type(col));
            // Unlike the id and name, the last-seen time may be NULL, which becomes a JSON null
            // below.
            if (!stmt.is_null(2) && stmt.column_type(2) != SQLITE_TEXT) return fail(stmt.invalid_column_type(2));
            if (stmt.column_type(3) != SQLITE_INTEGER) return fail(stmt.invalid_column_type(3));
            Json device = Json::object();
            device["deviceId"] = stmt.get_text(0);
            device["displayName"] = stmt.get_text(1);
            device["lastSeenAt"] = stmt.is_null(2) ? Json(nullptr) : Json(stmt.get_text(2));
            device["lastPullSeq"] = stmt.get_int(3);
            out.push_back(std::move(device));
        }
        return out;
    });

    registry.sync("sync_unpair", [](Invocation& inv) -> Result<Json> {
        auto device_id = inv.arg<std::string>("deviceId");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // An id that matches no row deletes nothing and still succeeds, so unpairing can be
        // repeated.
        QTRY(conn->execute("DELETE FROM sync_devices WHERE device_id = ?1", device_id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::sync
