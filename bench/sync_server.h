/*
 * Sets up everything a sync benchmark needs in one constructor: database, running service and a
 * paired device, in that order because each step uses the one before. Pairing yields the token,
 * and signing later uses it as the key for every request of that device. Callers send requests to
 * the bound port or reach into the same database directly through its lock. Any failed step
 * throws, so a constructed object is ready for requests.
 */
#pragma once
// A sync server on 127.0.0.1 over a migrated database in a scratch folder, with one device paired
// through the real pairing route, and the signing headers of that device's requests.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "db/connection.h"
#include "db/db_state.h"
#include "keyring_store/credential_store.h"
#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync/pairing.h"
#include "sync/service.h"

namespace quorlen::bench {

struct PairedSyncServer {
    std::filesystem::path dir;
    std::shared_ptr<db::DbState> db;
    std::shared_ptr<sync::SyncServiceState> service;
    std::uint16_t port = 0;
    std::string device;
    std::string token;

    explicit PairedSyncServer(std::string device_id) : device(std::move(device_id)) {
        dir = std::filesystem::temp_directory_path() / ("quorlen-bench-sync-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        // Installed before the service starts, so that credentials go to this in-memory store from
        // the beginning.
        keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
        auto conn = db::open_database(dir / "quorlen.db");
        if (!conn) throw std::runtime_error(conn.error());
        if (auto r = db::migrate_database(*conn); !r) throw std::runtime_error(r.error());
        db = std::make_shared<db::DbState>(std::move(*conn));
        service = std::make_shared<sync::SyncServiceState>();
        service->bind_address = "127.0.0.1";
        service->responder_factory = nullptr;
        sync::start_sync_service(nullptr, *service, db, "bench-desktop", "Bench", 0);
        port = service->shared->bound_port;
        // The code is taken straight from the service's state, standing in for the person who
        // would type it on the phone.
        auto code = sync::store_pairing_code(*service->shared);
        httplib::Client client("127.0.0.1", port);
        Json body = {{"deviceId", device}, {"displayName", "Phone"}, {"code", code}};
        auto res = client.Post("/pair", body.dump(), "application/json");
        if (!res || res->status != 200) throw std::runtime_error("pairing failed");
        token = Json::parse(res->body)["token"].get<std::string>();
    }
    // The server stops before its folder is deleted. The error_code form matters in a destructor,
    // where an exception from a failed removal would end the program.
    ~PairedSyncServer() {
        sync::stop_sync_server(*service);
        service.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A copy would stop the same service and delete the same folder a second time.
    PairedSyncServer(const PairedSyncServer&) = delete;
    PairedSyncServer& operator=(const PairedSyncServer&) = delete;

    // The timestamp is read once, because the header and the signed text must agree. Target and
    // body must be exactly what is sent, with an empty body for a GET.
    httplib::Headers sign(const std::string& method, const std::string& target, const std::string& body) const {
        auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto to_sign = sync::string_to_sign(method, target, stamp, sync::sha256_hex(body));
        return {{"x-device-id", device},
                {"x-timestamp", std::to_string(stamp)},
                {"x-signature", sync::base64_encode(sync::hmac_sha256(token, to_sign))}};
    }
};

}  // namespace quorlen::bench
