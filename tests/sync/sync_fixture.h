#pragma once
// A migrated database with the sync commands and a service that serves on 127.0.0.1, a
// recording stand-in for the LAN responder, and a phone-like client that speaks the wire
// protocol over a plain socket (so tests can send exactly the bytes they mean).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keyring_store/credential_store.h"
#include "support/command_db_test.h"
#include "sync/mdns.h"
#include "sync/state.h"

namespace quorlen::testing {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends `request` as written, from the loopback address `from`, and reads the reply until the
// server closes the connection.
HttpReply raw_http(std::uint16_t port, const std::string& request, const char* from = "127.0.0.1");
// A connected socket from the loopback address `from` (any of 127.0.0.0/8), or -1.
int connect_from(std::uint16_t port, const char* from = "127.0.0.1");

struct Recorder {
    std::mutex mutex;
    std::vector<sync::ServiceRecord> registered;
    int live = 0;  // responders created and not shut down
};

class SyncTest : public CommandDbTest {
protected:
    SyncTest();
    ~SyncTest() override;

    // Switches the service on at an ephemeral port and gives the port it listens on.
    std::uint16_t serve();
    // Moves the running service to a port outside the ephemeral range, which no connection's local
    // end takes while a listener lets go of it, and gives that port (0: none could be bound).
    std::uint16_t move_outside_ephemeral();
    std::uint16_t port() const { return port_; }

    struct Device {
        std::string id;
        std::string token;
    };
    // Pairs `id` through a fresh code.
    Device pair(const std::string& id, const std::string& name = "Phone");

    // A signed request; `stamp` and the header texts can be bent to make it wrong.
    struct Signed {
        Signed(std::string m, std::string t, std::string b = "", std::string type = "application/json")
            : method(std::move(m)), target(std::move(t)), body(std::move(b)), content_type(std::move(type)) {}
        std::string method;
        std::string target;
        std::string body;
        std::string content_type;
    };
    std::map<std::string, std::string> sign(const Device& device, const Signed& req, std::int64_t stamp) const;
    HttpReply send(const Signed& req, const std::map<std::string, std::string>& headers,
                   const char* from = "127.0.0.1");
    HttpReply call(const Device& device, const Signed& req);
    Json call_json(const Device& device, const Signed& req);

    std::shared_ptr<sync::SyncServiceState> service;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

private:
    std::uint16_t port_ = 0;
    std::mutex stamps_mutex_;
    int stamp_offset_ = 0;
    std::map<std::string, std::set<std::int64_t>> signed_at_;  // request -> stamps it was signed with
};

}  // namespace quorlen::testing
