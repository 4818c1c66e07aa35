// The sync server under hostile peers and strangers on the network: every case must leave the
// server serving a paired device.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "headless_host/loopback_helpers.h"
#include "headless_host/server.h"
#include "platform/spawn.h"
#include "support/tcp_state.h"
#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync_fixture.h"

namespace quorlen::testing {
namespace {

using namespace std::chrono_literals;

// Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MiB: drained first, so
// that the figure below is what is held.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

// VmRSS of /proc/self/status, in bytes.
std::int64_t vm_rss() {
    if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
    return platform::resident_bytes(::getpid());
}

// True once the server has closed the connection (what it says first is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

// Reads one reply with a declared length from a kept-alive connection; its status, or 0.
int read_reply(int fd) { return std::atoi(read_answer(fd).c_str()); }

// Bytes that look like a recording: no pattern a transfer could shorten.
std::string recording_bytes(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

// A signed route's head naming a paired device: enough for the server to start reading its body.
std::string named_post_head(const std::string& device, std::uint64_t length) {
    return "POST /changes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nx-device-id: " + device +
           "\r\nx-timestamp: 1\r\nx-signature: AAAA\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

class SyncHostileTest : public SyncTest {
protected:
    // A signed request written for a connection that stays open.
    std::string signed_text(const Device& device, const Signed& req) {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        std::string text = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [name, value] : sign(device, req, now - (stamp_++ % 100))) text += name + ": " + value + "\r\n";
        if (req.method == "POST")
            text += "Content-Type: " + req.content_type + "\r\nContent-Length: " + std::to_string(req.body.size()) + "\r\n";
        return text + "\r\n" + (req.method == "POST" ? req.body : "");
    }
    int stamp_ = 50;

    bool still_serving(const Device& phone) { return call(phone, Signed{"GET", "/changes?since=0"}).status == 200; }
    int pair_from(const char* from, const std::string& code, const std::string& id) {
        Json body = {{"deviceId", id}, {"displayName", "X"}, {"code", code}};
        return send(Signed{"POST", "/pair", body.dump()}, {}, from).status;
    }
};

TEST_F(SyncHostileTest, PeersAndStrangersCannotStopOrBlockTheServer) {
    service->request_timeout = 1500ms;
    serve();
    auto phone = pair("phone-1");
    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a push nested 50,000 arrays deep is refused",
         [&] {
             std::string deep = R"({"ops":[{"seq":1,"entity_type":"action","entity_id":"a","op":"upsert",)"
                                R"("updated_at":"2026-01-01T00:00:00Z","origin_device":"p","payload":)" +
                                std::string(50000, '[') + std::string(50000, ']') + "}]}";
             EXPECT_EQ(call(phone, Signed{"POST", "/changes", deep}).status, 400);
         }},
        {"a pairing body past a few KiB is refused before it is read",
         [&] {
             auto reply = raw_http(port(), "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                           "Content-Length: 157286400\r\n\r\n{");
             EXPECT_EQ(reply.status, 413);
             Json big = {{"deviceId", std::string(5000, 'd')}, {"displayName", "D"}, {"code", "1"}};
             EXPECT_EQ(send(Signed{"POST", "/pair", big.dump()}, {}).status, 413);
         }},
        {"declared lengths reserve nothing ahead of the bytes that arrive",
         [&] {
             const auto before = platform::resident_bytes(::getpid());
             Sockets held;
             for (int i = 0; i < 4; ++i) {
                 held.fds.push_back(connect_from(port()));
                 ASSERT_GE(held.fds.back(), 0);
                 ASSERT_TRUE(send_all(held.fds.back(), named_post_head(phone.id, 157286400) + std::string(1024, '{')));
             }
             // The server has read the heads and the bodies' start, and (on its one I/O thread)
             // handled them once a later request is answered.
             for (int fd : held.fds) ASSERT_TRUE(read_by_server(fd));
             ASSERT_TRUE(still_serving(phone));
             EXPECT_LT(platform::resident_bytes(::getpid()) - before, 64 << 20) << "four heads declaring 150 MiB each";
         }},
        {"a body that trickles in is cut off by its deadline",
         [&] {
             int fd = connect_from(port());
             ASSERT_GE(fd, 0);
             Sockets held{{fd}};
             ASSERT_TRUE(send_all(fd, named_post_head(phone.id, 1000)));
             const auto began = std::chrono::steady_clock::now();
             bool cut = false;
             for (int i = 0; i < 100 && !cut; ++i) cut = !send_all(fd, "{") || closed_within(fd, 100ms);
             EXPECT_TRUE(cut) << "a byte every 100 ms would have kept a per-byte timeout happy";
             EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
         }},
        {"wrong codes shut out their own address only",
         [&] {
             auto code = ok("sync_generate_pairing")["code"].get<std::string>();
             const std::string wrong = code == "000000" ? "000001" : "000000";
             for (const char* stranger : {"127.0.0.2", "127.0.0.3"})
                 for (int i = 0; i < 6; ++i) EXPECT_EQ(pair_from(stranger, wrong, "x"), 403) << stranger;
             EXPECT_EQ(pair_from("127.0.0.2", code, "x"), 403) << "the guessing address is shut out, right code or not";
             EXPECT_EQ(pair_from("127.0.0.1", code, "phone-2"), 200) << "the device the user pairs still can";
         }},
        {"a repeated read is answered again; a repeated write is refused",
         [&] {
             auto now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
             Signed pull{"GET", "/changes?since=0&limit=5"};
             auto read = sign(phone, pull, now);
             EXPECT_EQ(send(pull, read).status, 200);
             EXPECT_EQ(send(pull, read).status, 200) << "not taken for an unpaired device";
             Signed push{"POST", "/changes", R"({"ops":[]})"};
             auto write = sign(phone, push, now);
             EXPECT_EQ(send(push, write).status, 200);
             EXPECT_EQ(send(push, write).status, 401) << "a replayed write";
         }},
        {"a write replayed in the last second of its window is refused",
         [&] {
             const std::int64_t first = std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
             // Stamped 120 s ahead: good from its first use until 240 s later.
             Signed push{"POST", "/changes", R"({"ops":[]})"};
             auto write = sign(phone, push, first + 120);
             service->shared->signing_clock = first;
             EXPECT_EQ(send(push, write).status, 200);
             service->shared->signing_clock = first + 240;
             EXPECT_EQ(send(push, write).status, 401) << "still within the window";
             service->shared->signing_clock = first + 241;
             EXPECT_EQ(send(push, write).status, 401) << "past the window: stale";
             service->shared->signing_clock = 0;
         }},
        {"a meeting id too long for a file name is a bad request",
         [&] {
             EXPECT_EQ(call(phone, Signed{"POST", "/blob/audio/" + std::string(300, 'm'), "abc"}).status, 400);
             EXPECT_EQ(call(phone, Signed{"POST", "/blob/audio/" + std::string(200, 'm'), "abc"}).status, 200);
         }},
        {"last writer wins past the year 2262",
         [&] {
             exec("INSERT INTO note_cards (id, title, updated_at) VALUES ('n9', 'Local', '2026-12-17T10:00:00+00:00')");
             // Both clocks a minute into the year 2999: ops of that year are not ahead of the request.
             constexpr std::int64_t kIn2999 = 32472144060;
             service->shared->signing_clock = kIn2999;
             auto push_at = [&](const std::string& at) {
                 Json op = {{"seq", 1},         {"entity_type", "note_card"}, {"entity_id", "n9"},
                            {"op", "upsert"},   {"updated_at", at},           {"origin_device", "phone-1"},
                            {"payload", {{"id", "n9"}, {"title", "Phone " + at}, {"updated_at", at}}}};
                 Signed push{"POST", "/changes", Json{{"ops", Json::array({op})}}.dump()};
                 auto reply = send(push, sign(phone, push, kIn2999));
                 return reply.status == 200 ? Json::parse(reply.body) : Json{{"status", reply.status}};
             };
             EXPECT_EQ(push_at("2999-01-01T00:00:00+00:00")["applied"], 1) << "later than today";
             EXPECT_EQ(push_at("2998-12-31T23:59:59Z")["applied"], 0) << "earlier than 2999";
             EXPECT_EQ(push_at("9999-12-31T23:59:59Z")["status"], 500) << "far past the request";
             service->shared->signing_clock = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        EXPECT_TRUE(still_serving(phone)) << c.what;
    }
}

TEST_F(SyncHostileTest, StrangersHoldingEveryConnectionDoNotLockOutAPairedDevice) {
    serve();
    auto phone = pair("phone-1");
    // Two addresses, each at the per-address cap, trickling pairing bodies or heads that never end.
    Sockets held;
    for (const char* stranger : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 128; ++i) {
            int fd = connect_from(port(), stranger);
            ASSERT_GE(fd, 0);
            held.fds.push_back(fd);
            send_all(fd, "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{");
        }
    }
    for (int fd : held.fds) ASSERT_TRUE(read_by_server(fd)) << "every stranger is being served";
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(still_serving(phone));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "served at once, not after the strangers time out";
}

// Device ids travel in clear: a crowd that names the phone without its token must count for no
// more than strangers do, in the connections it holds and in the body bytes it makes the program keep.
TEST_F(SyncHostileTest, ACrowdNamingAPairedDeviceWithoutItsTokenIsServedAsStrangers) {
    serve();
    auto phone = pair("phone-1");
    // Every connection the server allows (8 addresses at 32 bodies each), each a push naming the
    // phone with a wrong signature whose body the server has begun to read.
    constexpr std::uint64_t kDeclared = 2 << 20;
    Sockets crowd;
    for (int a = 1; a <= 8; ++a) {
        const std::string from = "127.0.1." + std::to_string(a);
        for (int i = 0; i < 32; ++i) {
            int fd = connect_from(port(), from.c_str());
            ASSERT_GE(fd, 0);
            crowd.fds.push_back(fd);
            timeval timeout{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            std::string head = named_post_head(phone.id, kDeclared);
            head.insert(head.size() - 2, "Expect: 100-continue\r\n");
            ASSERT_TRUE(send_all(fd, head));
            char reply[64] = {};
            ASSERT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0);
            ASSERT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 100")) << "the server reads the body: " << reply;
            ASSERT_TRUE(send_all(fd, std::string(1024, '{')));
        }
    }
    int pulls_served = 0;
    for (int i = 0; i < 5; ++i) pulls_served += still_serving(phone);
    EXPECT_EQ(pulls_served, 5) << "a stranger's body makes room for the phone's pulls";

    // Each body of the crowd grows by 1 MiB: past a small share of its own a body not covered by a
    // verified signature borrows from one pool, and once that is spent it is refused or waits on
    // disk, so that only what the pool lends is held in memory.
    const auto before = vm_rss();
    const std::string mebibyte(1 << 20, '{');
    for (int fd : crowd.fds) send_all(fd, mebibyte);
    const std::size_t pool_fits = sync::kUnprovenBodyPool / (1 << 20);
    const std::size_t expected = crowd.fds.size() - pool_fits - 8;
    std::size_t refused = 0, on_disk = 0;
    std::vector<bool> done(crowd.fds.size());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (refused + on_disk < expected && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> polls;
        for (std::size_t i = 0; i < crowd.fds.size(); ++i)
            if (!done[i]) polls.push_back({crowd.fds[i], POLLIN, 0});
        if (::poll(polls.data(), polls.size(), 100) > 0) {
            for (const auto& p : polls) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto i = static_cast<std::size_t>(std::find(crowd.fds.begin(), crowd.fds.end(), p.fd) - crowd.fds.begin());
                done[i] = true;
                ++refused;
            }
        }
        on_disk = files_open_in(sync::incoming_folder());
    }
    EXPECT_GE(refused + on_disk, expected) << "only what the pool lends is held in memory";
    EXPECT_LT(vm_rss() - before, 160 << 20) << "256 bodies of 1 MiB each would be 256 MiB";
    EXPECT_TRUE(still_serving(phone));
}

// A body is checked only once it is whole: one larger than an unproven body may hold in memory
// waits in an unnamed file until then, on a fresh connection as on one that proved itself.
TEST_F(SyncHostileTest, ALargeSignedBodyIsAcceptedOnAFreshConnectionAndOneProvedConnection) {
    serve();
    auto phone = pair("phone-1");
    const std::string large(sync::kUnprovenBodyShare + sync::kUnprovenBodyPool + 1, 'a');
    const std::string medium(2 << 20, 'a');
    EXPECT_EQ(call(phone, Signed{"POST", "/blob/audio/m1", medium, "application/octet-stream"}).status, 200)
        << "a body within the pool needs no earlier request";
    EXPECT_EQ(call(phone, Signed{"POST", "/blob/audio/m1", large, "application/octet-stream"}).status, 200)
        << "a body past the pool needs no earlier request either";

    int fd = connect_from(port());
    ASSERT_GE(fd, 0);
    Sockets held{{fd}};
    ASSERT_TRUE(send_all(fd, signed_text(phone, Signed{"GET", "/changes?since=0"})));
    ASSERT_EQ(read_reply(fd), 200);
    ASSERT_TRUE(send_all(fd, signed_text(phone, Signed{"POST", "/blob/audio/m1", large, "application/octet-stream"})));
    EXPECT_EQ(read_reply(fd), 200) << "the connection proved itself with the pull";

    // Past the per-request limit a body is refused from its head, proven or not.
    for (bool proven : {false, true}) {
        int next = proven ? fd : connect_from(port());
        ASSERT_GE(next, 0);
        if (!proven) held.fds.push_back(next);
        ASSERT_TRUE(send_all(next, named_post_head(phone.id, std::uint64_t(sync::kBodyLimit) + 1)));
        EXPECT_EQ(read_reply(next), 413) << (proven ? "proven" : "fresh");
    }
}

// A long recording uploaded on a fresh connection: stored intact when signed; when not, refused,
// and nothing of it stays open on disk.
TEST_F(SyncHostileTest, ALongRecordingGoesThroughAnUnnamedFileUntilItsSignatureIsChecked) {
    serve();
    auto phone = pair("phone-1");
    const std::string recording = recording_bytes(40u << 20);
    const Signed upload{"POST", "/blob/audio/m1", recording, "application/octet-stream"};
    auto reply = call(phone, upload);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["bytes"], recording.size());
    const auto stored = sync::audio_folder() / "m1.webm";
    EXPECT_EQ(crypto::sha256_hex(read_file(stored).value_or("")), crypto::sha256_hex(recording));
    EXPECT_EQ(files_open_in(sync::incoming_folder()), 0u);

    // The same bytes with another body's signature, and with a signature that is not even one.
    auto forged = sign(phone, Signed{"POST", "/blob/audio/m1", recording.substr(1), "application/octet-stream"},
                       std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count());
    std::string altered = recording;
    altered[altered.size() / 2] ^= 1;
    EXPECT_EQ(send(Signed{"POST", "/blob/audio/m1", altered, "application/octet-stream"}, forged).status, 401);
    forged["x-signature"] = "AAAA";
    EXPECT_EQ(send(Signed{"POST", "/blob/audio/m1", altered, "application/octet-stream"}, forged).status, 401);
    EXPECT_EQ(files_open_in(sync::incoming_folder()), 0u) << "a refused body's file is gone with its answer";
    EXPECT_EQ(crypto::sha256_hex(read_file(stored).value_or("")), crypto::sha256_hex(recording));
    EXPECT_TRUE(still_serving(phone));
}

// The disk that unproven bodies wait on is shared by source address: a crowd from a few
// addresses that has filled it does not keep out a long recording from another address.
TEST_F(SyncHostileTest, ACrowdThatFilledTheSpillDoesNotKeepOutThePhonesUpload) {
    // The budget scaled down (1 GiB in the product), and with it the crowd and the recording: one
    // past what an unproven body may hold in memory, so it waits on disk as a long one does.
    service->unproven_spill = 96u << 20;
    serve();
    auto phone = pair("phone-1");
    const std::size_t recording_size = sync::kUnprovenBodyShare + sync::kUnprovenBodyPool + (4u << 20);
    ASSERT_LE(recording_size, service->unproven_spill / 4) << "within a fair share beside three addresses";
    // 3 addresses, 2 bodies each: 20 MiB sent of a declared 64 MiB, more than the budget holds.
    constexpr int kMebibytesSent = 20;
    const std::string mebibyte(1 << 20, '{');
    Sockets crowd;
    for (int a = 1; a <= 3; ++a) {
        const std::string from = "127.0.2." + std::to_string(a);
        for (int i = 0; i < 2; ++i) {
            int fd = connect_from(port(), from.c_str());
            ASSERT_GE(fd, 0);
            crowd.fds.push_back(fd);
            timeval timeout{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            bool sending = send_all(fd, named_post_head(phone.id, 64u << 20));
            for (int m = 0; sending && m < kMebibytesSent; ++m) sending = send_all(fd, mebibyte);
            ASSERT_TRUE(sending || errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
        }
    }
    // A body past the budget is answered (503) or cut off, in either case before the rest of it
    // was read.
    std::size_t ended = 0;
    for (int fd : crowd.fds) {
        char reply[64];
        const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        ended += n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    ASSERT_GT(ended, 0u) << "the crowd filled the budget";

    const std::string recording = recording_bytes(recording_size);
    auto reply = call(phone, Signed{"POST", "/blob/audio/m1", recording, "application/octet-stream"});
    ASSERT_EQ(reply.status, 200) << "the phone's upload on a fresh connection gets its share: " << reply.body;
    EXPECT_EQ(crypto::sha256_hex(read_file(sync::audio_folder() / "m1.webm").value_or("")), crypto::sha256_hex(recording));
    EXPECT_TRUE(still_serving(phone));
}

// Strangers from any number of addresses cannot keep out the phone's upload either: its address
// is one where the phone has proven itself (it paired there), so its body waits on a budget of
// its own, however thinly the strangers' budget is shared.
TEST_F(SyncHostileTest, ACrowdFromOverAHundredAddressesDoesNotKeepOutThePhonesUpload) {
    service->unproven_spill = 96u << 20;
    serve();
    auto phone = pair("phone-1");
    // 120 addresses, one body each naming the phone, 1 MiB sent of a declared 64 MiB: together
    // more than the strangers' budget holds.
    const std::string mebibyte(1 << 20, '{');
    Sockets crowd;
    for (int a = 1; a <= 120; ++a) {
        const std::string from = "127.0.3." + std::to_string(a);
        int fd = connect_from(port(), from.c_str());
        ASSERT_GE(fd, 0) << from;
        crowd.fds.push_back(fd);
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const bool sending = send_all(fd, named_post_head(phone.id, 64u << 20)) && send_all(fd, mebibyte);
        ASSERT_TRUE(sending || errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    }
    // Once the server has read what the crowd sent, the budget is spent and some bodies ended.
    std::vector<pollfd> polls;
    for (int fd : crowd.fds) polls.push_back({fd, POLLIN, 0});
    ASSERT_GT(::poll(polls.data(), polls.size(), 30'000), 0) << "the crowd filled the strangers' budget";

    const std::string recording = recording_bytes(40u << 20);
    auto reply = call(phone, Signed{"POST", "/blob/audio/m1", recording, "application/octet-stream"});
    ASSERT_EQ(reply.status, 200) << "the phone's 40 MiB upload on a fresh connection: " << reply.body;
    EXPECT_EQ(crypto::sha256_hex(read_file(sync::audio_folder() / "m1.webm").value_or("")), crypto::sha256_hex(recording));
    EXPECT_TRUE(still_serving(phone));
}

// At the connection cap each newcomer closes a connection to make room. The phone's upload on a
// fresh connection cannot be proven before its body is whole, but its headers hold all that can
// be checked before, and it comes from where the phone last proved itself: a crowd of 300 or 500
// connections from other addresses naming the phone does not cut it, however long it pauses,
// whether their heads can never pass or carry a current time stamp and a well-formed signature
// (device ids travel in clear), which only the body shows false. Those get a few bodies under the
// phone's name at most.
TEST_F(SyncHostileTest, ACrowdNamingThePhoneDoesNotCutItsUploadWhateverItsHeadsHold) {
    serve();
    auto phone = pair("phone-1");
    const std::string recording = recording_bytes(40u << 20);
    std::mt19937 random(7);
    auto well_formed_head = [&](const std::string& target) {
        std::vector<unsigned char> signature(32);
        for (auto& byte : signature) byte = static_cast<unsigned char>(random());
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nx-device-id: " +
               phone.id + "\r\nx-timestamp: " + std::to_string(now) + "\r\nx-signature: " +
               sync::base64_encode(signature) + "\r\nContent-Length: 2097152\r\n\r\n";
    };
    struct Case {
        const char* heads;
        int connections;
        int addresses;
        const char* network;
        bool well_formed;
    };
    for (const auto& c : std::vector<Case>{{"a stale time stamp and a short signature", 300, 30, "127.0.4.", false},
                                           {"a current time stamp and a well-formed signature", 300, 30, "127.0.5.", true},
                                           {"a current time stamp and a well-formed signature", 500, 50, "127.0.6.", true}}) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections with " + c.heads);
        ASSERT_TRUE(still_serving(phone)) << "the phone proves itself from its address";
        const std::string target = "/blob/audio/m" + std::to_string(c.connections) + (c.well_formed ? "w" : "");
        const std::string text = signed_text(phone, Signed{"POST", target, recording, "application/octet-stream"});
        const std::size_t body_at = text.find("\r\n\r\n") + 4;
        int upload = connect_from(port());
        ASSERT_GE(upload, 0);
        Sockets held{{upload}};
        ASSERT_TRUE(send_all(upload, text.substr(0, body_at + (1u << 20))));
        ASSERT_TRUE(read_by_server(upload)) << "the server reads the first MiB of the upload";

        // Each body begun before the next connection comes: past 256 every newcomer takes one.
        Sockets crowd;
        std::size_t admitted = 0;
        for (int a = 1; a <= c.addresses; ++a) {
            const std::string from = c.network + std::to_string(a);
            for (int i = 0; i < c.connections / c.addresses; ++i) {
                int fd = connect_from(port(), from.c_str());
                ASSERT_GE(fd, 0) << from;
                crowd.fds.push_back(fd);
                std::string head = c.well_formed ? well_formed_head(target) : named_post_head(phone.id, 2 << 20);
                head.insert(head.size() - 2, "Expect: 100-continue\r\n");
                ASSERT_TRUE(send_all(fd, head));
                char reply[64] = {};
                ASSERT_GT(::recv(fd, reply, sizeof reply - 1, 0), 0) << from << " #" << i;
                admitted += std::string_view(reply).starts_with("HTTP/1.1 100");
            }
        }
        if (c.well_formed)
            EXPECT_LT(admitted, headless_host::http::ServerLimits{}.max_claims_per_client)
                << "beside the phone's own upload, a few bodies under its name at most";
        else
            EXPECT_EQ(admitted, std::size_t(c.connections)) << "the server reads every stranger's body";
        ASSERT_TRUE(server_end(upload).has_value()) << "the phone's upload was cut off by the crowd";

        ASSERT_TRUE(send_all(upload, text.substr(body_at + (1u << 20)))) << std::strerror(errno);
        EXPECT_EQ(read_reply(upload), 200);
        EXPECT_EQ(crypto::sha256_hex(read_file(sync::audio_folder() / (target.substr(12) + ".webm")).value_or("")),
                  crypto::sha256_hex(recording));
    }
    EXPECT_TRUE(still_serving(phone));
}

// The time a body may take grows by a second for every 16 KiB that arrived, also when the bytes
// went on to the file where an unproven body waits: a 20 MiB upload on a fresh connection whose
// last 3 MiB come at 512 KiB/s, well past the time allowed before any credit, is taken whole.
TEST_F(SyncHostileTest, ASlowUploadOnAFreshConnectionEarnsTimeForEveryByteItSent) {
    service->request_timeout = 2s;
    serve();
    auto phone = pair("phone-1");
    const std::string recording = recording_bytes(20u << 20);
    const std::string text = signed_text(phone, Signed{"POST", "/blob/audio/m1", recording, "application/octet-stream"});
    const std::size_t slow_from = text.size() - (3u << 20);
    int fd = connect_from(port());
    ASSERT_GE(fd, 0);
    Sockets held{{fd}};
    ASSERT_TRUE(send_all(fd, text.substr(0, slow_from)));
    // 64 KiB every 125 ms, each on its own schedule, so a late wake-up does not slow the rest.
    constexpr std::size_t kPiece = 64u << 10;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t at = slow_from, n = 1; at < text.size(); at += kPiece, ++n) {
        ASSERT_TRUE(send_all(fd, std::string_view(text).substr(at, kPiece)))
            << "cut off " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms into the slow part";
        std::this_thread::sleep_until(began + n * 125ms);
    }
    EXPECT_EQ(read_reply(fd), 200);
    EXPECT_EQ(crypto::sha256_hex(read_file(sync::audio_folder() / "m1.webm").value_or("")), crypto::sha256_hex(recording));
}

}  // namespace
}  // namespace quorlen::testing
