// The service's life: settings read at start-up, start, stop, restart and the announcement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/ports.h"
#include "sync/handlers.h"
#include "sync/identity.h"
#include "sync/mdns.h"
#include "sync/service.h"
#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

// Drives the sync service through its commands and over socket connections, then checks the
// settings it reads, the identity it stores, the announcements it makes and the answers it gives.
// Announcements are read from a shared recorder, which keeps a count of live responders and the
// records registered; both are read under its mutex. Tests that need a listener call serve()
// first, and anything the start depends on, such as the computer name or the responder factory,
// has to be set before that.
class SyncServiceTest : public SyncTest {
protected:
    int live_responders() {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        return recorder->live;
    }
    // Returns a copy, so the record stays usable after the lock is given up. Call it only once
    // something has been registered, since back() on an empty list is undefined.
    sync::ServiceRecord last_record() {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        return recorder->registered.back();
    }
};

TEST_F(SyncServiceTest, SettingsAreReadByTheirStoredForms) {
    struct Case {
        const char* enabled;
        const char* port;
        bool on;
        std::uint16_t expected_port;
    };
    // Of these forms only the bare text true switches the service on; 1, yes and a quoted "true"
    // leave it off. A whole number too large for a port keeps its low 16 bits, so 70000 becomes
    // 70000 - 65536 = 4464, while quoted, negative, fractional and missing values give the default
    // 8765.
    for (const auto& c : std::vector<Case>{{"true", "9000", true, 9000},
                                           {"1", "70000", false, 4464},
                                           {"\"true\"", "\"9000\"", false, 8765},
                                           {"false", "-1", false, 8765},
                                           {"yes", "12.5", false, 8765},
                                           {nullptr, nullptr, false, 8765}}) {
        // Without this the last case, which inserts nothing, would read the rows of the case
        // before it.
        exec("DELETE FROM app_settings WHERE key LIKE 'sync.%'");
        if (c.enabled) exec(std::string("INSERT INTO app_settings (key, value) VALUES ('sync.enabled', '") + c.enabled + "')");
        if (c.port) exec(std::string("INSERT INTO app_settings (key, value) VALUES ('sync.port', '") + c.port + "')");
        auto conn = db_.lock();
        EXPECT_EQ(sync::read_enabled_setting(*conn), c.on) << (c.enabled ? c.enabled : "missing");
        EXPECT_EQ(sync::read_port_setting(*conn), c.expected_port) << (c.port ? c.port : "missing");
    }
}

TEST_F(SyncServiceTest, IdentityIsMadeOnceFromTheComputerName) {
    ::setenv("COMPUTERNAME", "  Work PC #2 ", 1);
    // The first call makes the identity, so the variable has to be set by now. The second call
    // below runs with it unset and must still return the same name and id, which shows they were
    // stored.
    auto first = ok("sync_get_self");
    ::unsetenv("COMPUTERNAME");
    EXPECT_EQ(first["name"], "  Work PC #2 ");
    auto id = first["deviceId"].get<std::string>();
    EXPECT_TRUE(id.starts_with("desktop-work-pc-2-")) << id;
    // Only the length is compared, because the four characters after the prefix are not known in
    // advance.
    EXPECT_EQ(id.size(), std::string("desktop-work-pc-2-0f3a").size());
    EXPECT_EQ(ok("sync_get_self"), first);
    // Characters outside the plain set are dropped or become a single hyphen, and hyphens at the
    // ends go. When nothing is left, as with "!!!", the fallback passed as second argument is
    // used.
    for (auto [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {"Café", "caf"}, {"!!!", "device"}, {"é", "device"}, {"a--b", "a-b"}})
        EXPECT_EQ(sync::slug(name, "device"), expected) << name;
}

TEST_F(SyncServiceTest, StartUpStepMakesTheIdentityTheOriginAndHonoursTheSettings) {
    exec("INSERT INTO app_settings (key, value) VALUES ('sync.enabled', 'false'), ('sync.port', '9100')");
    // A separate set of states, so the start-up step has to create and register its own service
    // state instead of finding the fixture's.
    lib::ManagedStates fresh_states;
    fresh_states.manage(db_.shared_state());
    lib::AppHandle fresh_app(fresh_states, events, runtime, host);
    ASSERT_TRUE(sync::setup_sync_service(fresh_app));
    auto* started = fresh_states.get<sync::SyncServiceState>();
    ASSERT_NE(started, nullptr);
    EXPECT_FALSE(started->shared->running.load());
    EXPECT_EQ(**started->port.lock(), 9100);
    auto self = text("SELECT device_id FROM sync_self");
    EXPECT_EQ(text("SELECT origin_device FROM sync_ctx"), self);
    // A plain local write: the change log must stamp it with this device's id, which works only if
    // start-up has already put that id in sync_ctx.
    exec("INSERT INTO actions (id, title) VALUES ('a1', 'local')");
    EXPECT_EQ(text("SELECT origin_device FROM sync_oplog WHERE entity_id = 'a1'"), self);
}

TEST_F(SyncServiceTest, RestartsOnTheSamePortAndAnnouncesTheBoundPortOnce) {
    ::setenv("COMPUTERNAME", "Work PC #2", 1);
    auto port = serve();
    ::unsetenv("COMPUTERNAME");
    auto record = last_record();
    EXPECT_EQ(record.port, port) << "a port of 0 announces the port bound";
    EXPECT_EQ(record.service_type, "_quorlen._tcp.local.");
    EXPECT_EQ(record.host_name, "work-pc-2.local.");
    EXPECT_EQ(record.instance_name, ok("sync_get_self")["name"]);
    ASSERT_EQ(record.txt.size(), 3u);
    EXPECT_EQ(record.txt[0], (std::pair<std::string, std::string>{"proto", "1"}));
    EXPECT_EQ(record.txt[1].first, "deviceId");
    EXPECT_EQ(record.txt[2].first, "name");
    EXPECT_EQ(record.address_ttl, 120u);
    EXPECT_EQ(record.service_ttl, 4500u);

    // Moving to the port already in use waits for the old listener, so the bind succeeds.
    port = move_outside_ephemeral();
    // The port must be free again at every restart below; one from the ephemeral range could be
    // taken by an outgoing connection between the stop and the next bind.
    ASSERT_NE(port, 0) << "no port outside the ephemeral range could be bound";
    for (int i = 0; i < 3; ++i) {
        ok("sync_set_port", {{"port", port}});
        auto status = ok("sync_status");
        EXPECT_TRUE(status["running"].get<bool>()) << "restart " << i;
        EXPECT_EQ(status["port"], port);
        // Two would mean the old announcement outlived the restart, none that the new server was
        // not announced.
        EXPECT_EQ(live_responders(), 1) << "exactly one announcement";
        EXPECT_EQ(send(Signed{"GET", "/health"}, {}).status, 200);
    }
    ok("sync_set_enabled", {{"on", true}});
    EXPECT_EQ(live_responders(), 1) << "switching on while running changes nothing";
    ok("sync_set_enabled", {{"on", false}});
    EXPECT_EQ(live_responders(), 0);
    EXPECT_FALSE(ok("sync_status")["running"].get<bool>());
    EXPECT_EQ(send(Signed{"GET", "/health"}, {}).status, 0) << "nothing listens after a stop";
}

TEST_F(SyncServiceTest, StoppingClosesTheListenerAtOnceButARequestUnderWayGetsItsAnswer) {
    auto port = serve();
    int fd = connect_from(port);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // signal that ends the test program.
    auto send_all = [fd](const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    };
    // Reads until `end` has arrived, or (no `end`) until the server closes the connection.
    auto read_until = [fd](std::optional<std::string> end) {
        std::string got;
        char buffer[4096];
        // A close or error also ends the loop, so a missing `end` returns what came so far and the
        // caller's check fails on it.
        while (!end || got.find(*end) == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    };
    // "100 Continue" says the server has taken the head and waits for the body.
    const std::string body = R"({"deviceId":"x","displayName":"X","code":"000000"})";
    send_all("POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_TRUE(read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n"));

    // This returns while the request still lacks its body, which is sent only afterwards; a stop
    // that waited for open requests to finish would hang here.
    ok("sync_set_enabled", {{"on", false}});
    EXPECT_EQ(send(Signed{"GET", "/health"}, {}).status, 0) << "no new connection once stopped";

    send_all(body);
    // With no `end` given, this returns only when the connection closes, so it also checks that
    // the server ends it after the answer.
    std::string reply = read_until(std::nullopt);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
}

TEST_F(SyncServiceTest, ServesUnannouncedWhenNoResponderCanBeReached) {
    // The host's responder, pointed at a bus that does not exist: nothing leaves this machine.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorlen-test-bus", 1);
    service->responder_factory = sync::system_responder_factory();
    // Checks the premise first: the factory yields no responder here, so the start below really is
    // unannounced.
    EXPECT_FALSE(service->responder_factory(sync::make_service_record("d", "D", 1)));
    serve();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(send(Signed{"GET", "/health"}, {}).status, 200);
}

TEST_F(SyncServiceTest, BindFailureLeavesTheServiceEnabledButNotRunning) {
    // Held by another program, at a port outside the ephemeral range: once it lets go, no
    // connection's local end takes it before the service binds it.
    int holder = -1;
    const auto held = bind_outside_ephemeral([&](std::uint16_t p) {
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(p);
        // On success the socket stays open in `holder` and keeps the port occupied until it is
        // closed further down.
        if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(holder, 1) == 0) return true;
        ::close(holder);
        return false;
    });
    ASSERT_NE(held, 0);
    ok("sync_set_port", {{"port", held}});
    // The command itself succeeds although the bind fails; the failure shows only as enabled
    // without running.
    ok("sync_set_enabled", {{"on", true}});
    auto status = ok("sync_status");
    EXPECT_TRUE(status["enabled"].get<bool>());
    EXPECT_FALSE(status["running"].get<bool>());
    ::close(holder);
    // The setting is already on, but since no server runs the command tries the bind again. With a
    // running server the same call changes nothing.
    ok("sync_set_enabled", {{"on", true}});
    EXPECT_TRUE(ok("sync_status")["running"].get<bool>()) << "switching on again starts a new server";
}

TEST_F(SyncServiceTest, CommandsRefuseBadArguments) {
    // Unlike a stored setting, which is cut to 16 bits, a port out of range is refused as a
    // command argument.
    EXPECT_TRUE(err("sync_set_port", {{"port", 70000}}).starts_with("invalid args"));
    EXPECT_TRUE(err("sync_set_enabled", {{"on", "yes"}}).starts_with("invalid args"));
    EXPECT_TRUE(err("sync_unpair", Json::object()).starts_with("invalid args"));
    EXPECT_EQ(ok("sync_unpair", {{"deviceId", "nobody"}}), Json(nullptr));
    auto pairing = ok("sync_generate_pairing");
    EXPECT_EQ(pairing["port"], 8765) << "a code is given also while the service is off";
    // Compares the order of the keys too: sorted by name, "code" would come first.
    EXPECT_EQ(std::vector<std::string>({"host", "port", "code", "serverDeviceId"}),
              [&] {
                  std::vector<std::string> keys;
                  for (auto& [k, v] : pairing.items()) keys.push_back(k);
                  return keys;
              }());
}

TEST_F(SyncServiceTest, ChangeLogTriggersFollowEveryWrite) {
    exec("INSERT INTO meetings (id, title) VALUES ('m1', 'M')");
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms, created_at) "
         "VALUES ('t1', 'm1', 'hi', 0, 1, '2026-01-01 00:00:00')");
    exec("UPDATE transcript_lines SET text = 'hello' WHERE id = 't1'");
    // Sets the title to itself, to show that the trigger logs an update even when no value
    // changes.
    exec("UPDATE meetings SET title = title WHERE id = 'm1'");
    exec("UPDATE meetings SET deleted_at = '2026-02-01' WHERE id = 'm1'");
    exec("UPDATE meetings SET deleted_at = NULL WHERE id = 'm1'");
    exec("DELETE FROM meetings WHERE id = 'm1'");
    auto conn = db_.lock();
    auto stmt = conn->prepare("SELECT entity_type, op, updated_at FROM sync_oplog ORDER BY seq").value();
    std::vector<std::string> rows;
    while (stmt.step().value()) rows.push_back(stmt.get_text(0) + " " + stmt.get_text(1));
    // Seven statements leave six entries, as the final hard delete adds none for the meeting or
    // its line.
    EXPECT_EQ(rows, (std::vector<std::string>{"meeting upsert", "transcript_line upsert", "transcript_line upsert",
                                              "meeting upsert", "meeting delete", "meeting upsert"}))
        << "no-op updates log, soft deletes log as delete, hard deletes (and their cascades) log nothing";
    // Entry 3 is the edit of the line, after the two inserts. It carries the line's created_at,
    // not the time of the edit.
    EXPECT_EQ(conn->query_text("SELECT updated_at FROM sync_oplog WHERE seq = 3").value(), "2026-01-01 00:00:00");
}

}  // namespace
}  // namespace quorlen::testing
