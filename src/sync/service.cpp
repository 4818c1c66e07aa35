/*
 * Runs the sync server and its mDNS announcement, each held in a guarded slot of SyncServiceState.
 * At start-up setup_sync_service settles the identity, reads the two settings and, when sync is
 * on, calls start_sync_service, which retires the previous server, binds a new one and announces
 * its port. A generation counter in SyncShared ties `running` to the latest start, so a late end
 * callback from an older server changes nothing.
 */
#include "sync/service.h"

#include <thread>

#include "core/log.h"
#include "sync/identity.h"
#include "sync/handlers.h"
#include "sync/server.h"

namespace quorlen::sync {

SyncServiceState::SyncServiceState() : responder_factory(system_responder_factory()) {}

namespace {
void retire(std::shared_ptr<ServerHandle> server);
}

// The program's end does not wait for a slow upload: the listener closes and its connections
// are left to finish on their own thread.
SyncServiceState::~SyncServiceState() {
    // The exchange empties the slot while it is locked, so no other caller can take the same
    // server and stop it again.
    if (auto slot = shutdown_tx.lock(); slot && **slot) retire(std::exchange(**slot, nullptr));
    if (auto slot = mdns_handle.lock(); slot && **slot) (**slot)->shutdown();
}

std::uint16_t SyncServiceState::reported_port(std::uint16_t configured) const {
    // With 0 configured and 50123 bound, this reports 50123 while the server runs and 0
    // afterwards; a configured 8765 is returned as it is.
    if (configured == 0 && shared->running) return shared->bound_port;
    return configured;
}

namespace {

// Stops a server and lets a thread of its own wait for its connections to finish, so no
// command waits behind a slow upload.
void retire(std::shared_ptr<ServerHandle> server) {
    if (!server) return;
    server->stop();
    // The last reference may wait for open connections when it goes, so it is dropped on this
    // thread; the lambda is mutable because reset changes its captured pointer.
    std::thread([server = std::move(server)]() mutable { server.reset(); }).detach();
}

void advertise(SyncServiceState& service, const std::string& device_id, const std::string& display_name,
               std::uint16_t port) {
    // An empty factory turns announcing off and leaves the server as it is.
    if (!service.responder_factory) return;
    auto responder = service.responder_factory(make_service_record(device_id, display_name, port));
    if (!responder) {
        log::warn(kLogTarget, "sync: mDNS advertise failed: {}", responder.error());
        return;
    }
    auto slot = service.mdns_handle.lock();
    // Without the slot nobody could shut this responder down later, so it ends here.
    if (!slot) {
        (*responder)->shutdown();
        return;
    }
    // The old announcement ends before its responder is replaced.
    if (**slot) (**slot)->shutdown();
    **slot = std::move(*responder);
}

}  // namespace

void start_sync_service(const lib::AppHandle* app, SyncServiceState& service, std::shared_ptr<db::DbState> db,
                        std::string device_id, std::string display_name, std::uint16_t port) {
    auto shared = service.shared;
    // A server still running from an earlier start stops first, so the new one can bind its port.
    std::shared_ptr<ServerHandle> previous;
    if (auto slot = service.shutdown_tx.lock()) previous = std::exchange(**slot, nullptr);
    retire(std::move(previous));

    // Both are set before the server exists: its end callback may run at once on another thread,
    // and setting `running` later would overwrite the false it wrote.
    std::uint64_t generation = ++shared->generation;
    shared->running = true;
    SyncServerState state{app ? std::optional<lib::AppHandle>(*app) : std::nullopt, device_id, display_name,
                          std::move(db), shared};
    // The callback holds a weak pointer, so it does not keep the shared state alive after the
    // service is gone.
    std::weak_ptr<SyncShared> weak = shared;
    auto server = start_server(std::move(state), service.bind_address, port, service.request_timeout,
                               service.unproven_spill, [weak, generation] {
        // Only the server of the latest start may say the service stopped.
        if (auto s = weak.lock(); s && s->generation == generation) s->running = false;
    });
    std::uint16_t announced = port;
    if (!server) {
        log::warn(kLogTarget, "sync: bind {}:{} failed: {}", service.bind_address, port, server.error());
        // Another start may have raised the generation meanwhile; `running` then belongs to that
        // one.
        if (shared->generation == generation) shared->running = false;
    } else {
        // With port 0 the system picks the port, so the announcement needs the one read back from
        // the server.
        announced = (*server)->port();
        shared->bound_port = announced;
        log::info(kLogTarget, "sync: serving on http://{}:{}", service.bind_address, announced);
        if (auto slot = service.shutdown_tx.lock())
            **slot = *server;
        else
            retire(*server);  // a poisoned slot: the new server could never be stopped
    }
    advertise(service, device_id, display_name, announced);
}

void stop_sync_server(SyncServiceState& service) {
    std::shared_ptr<ServerHandle> server;
    if (auto slot = service.shutdown_tx.lock()) server = std::exchange(**slot, nullptr);
    retire(std::move(server));
    if (auto slot = service.mdns_handle.lock(); slot && **slot) {
        (**slot)->shutdown();
        slot->get().reset();
    }
    // After a start numbered 3 this makes 4, so the stopped server's callback compares 4 with 3
    // and leaves `running` alone, even if a new start has set it by then.
    ++service.shared->generation;
    service.shared->running = false;
}

// The value is stored as given, while the readers below parse it as JSON, so callers pass JSON
// text such as true or 8765.
Status app_settings_put(db::DbState& db, const std::string& key, const std::string& value) {
    auto conn = QTRY(db.conn.lock());
    QTRY(conn->execute("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))",
                       key, value));
    return {};
}

bool read_enabled_setting(db::Connection& conn) {
    auto text = conn.query_text("SELECT value FROM app_settings WHERE key = 'sync.enabled'");
    if (!text || !*text) return false;
    // Parsing without exceptions turns malformed text into a discarded value, which reads as off,
    // as do 1 and the quoted string "true".
    Json value = Json::parse(**text, nullptr, false);
    return !value.is_discarded() && value.is_boolean() && value.get<bool>();
}

std::uint16_t read_port_setting(db::Connection& conn) {
    auto text = conn.query_text("SELECT value FROM app_settings WHERE key = 'sync.port'");
    if (!text || !*text) return kDefaultPort;
    Json value = Json::parse(**text, nullptr, false);
    if (value.is_discarded()) return kDefaultPort;
    // The mask keeps the low 16 bits: 70000 becomes 4464.
    if (value.is_number_unsigned()) return static_cast<std::uint16_t>(value.get<std::uint64_t>() & 0xFFFF);
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(value.get<std::int64_t>() & 0xFFFF);
    return kDefaultPort;
}

Status setup_sync_service(lib::AppHandle& app) {
    auto service = std::make_shared<SyncServiceState>();
    // Registered before the steps that can fail, so the state can be looked up even when they do.
    app.states().manage(service);
    auto& registered = *app.states().get<SyncServiceState>();
    auto db = app.states().get_shared<db::DbState>();
    if (!db) return fail("db lock (sync identity)");
    SyncIdentity identity;
    {
        // The block gives the database lock up before the settings are read and the service
        // starts.
        auto conn = db->conn.lock();
        if (!conn) return fail("db lock (sync identity)");
        auto self = ensure_self(**conn);
        if (!self) return fail("sync ensure_self");
        identity = *self;
        (void)(*conn)->execute("UPDATE sync_ctx SET origin_device = ?1 WHERE id = 1", identity.device_id);
    }
    bool enabled = false;
    std::uint16_t port = kDefaultPort;
    {
        auto conn = db->conn.lock();
        if (!conn) return fail("db lock (sync settings)");
        enabled = read_enabled_setting(**conn);
        port = read_port_setting(**conn);
    }
    if (auto slot = registered.port.lock()) **slot = port;
    registered.enabled = enabled;
    // A failed bind is only logged in there, so it does not make the start-up step fail.
    if (enabled) start_sync_service(&app, registered, db, identity.device_id, identity.display_name, port);
    log::info(kLogTarget, "sync: identity={} enabled={} port={}", identity.device_id, enabled, port);
    return {};
}

}  // namespace quorlen::sync
