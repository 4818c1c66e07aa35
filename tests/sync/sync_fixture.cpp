/*
 * Gives sync tests a live service and a client that talks to it over real sockets. The constructor
 * wires an in-memory credential store, the commands and the service state together, and the
 * destructor switches the service off before taking the store away. serve() must run before
 * pair(), call() or send(), because it fills port_, which send() connects to. A request then runs
 * from call() through sign() and send() to raw_http(), which turns the raw bytes into an
 * HttpReply.
 */
#include "sync_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/ports.h"
#include "sync/crypto.h"
#include "sync/handlers.h"
#include "sync/token_seal.h"

namespace quorlen::sync {
void register_commands(lib::CommandRegistry& registry);
}

namespace quorlen::testing {

namespace {

class RecordingResponder final : public sync::MdnsResponder {
public:
    explicit RecordingResponder(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
    ~RecordingResponder() override { shutdown(); }
    // Runs at most one decrement per responder: the destructor calls it again after an explicit
    // shutdown, and done_ makes that second call a no-op, so live does not drop twice.
    void shutdown() override {
        if (done_) return;
        done_ = true;
        std::lock_guard<std::mutex> lock(recorder_->mutex);
        --recorder_->live;
    }

private:
    std::shared_ptr<Recorder> recorder_;
    bool done_ = false;
};

std::string lower(std::string s) {
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The caller owns the returned descriptor and must close it.
int connect_from(std::uint16_t port, const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Binding before connecting fixes the source address the server sees as its peer; the local
    // port stays 0, so the system picks a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

HttpReply raw_http(std::uint16_t port, const std::string& request, const char* from) {
    HttpReply reply;
    int fd = connect_from(port, from);
    if (fd < 0) return reply;
    std::size_t sent = 0;
    // send() may accept only part of the request, so the loop resumes at the offset. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE, and a failed send still goes on to
    // read whatever reply arrived.
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Covers an orderly close, an error and the 30-second receive timeout alike; what was read
        // so far is still parsed.
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
        // Stop at the end of a reply with a declared length (a kept-alive connection stays open).
        auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto head = lower(raw.substr(0, head_end));
            auto cl = head.find("content-length:");
            bool is_head = request.starts_with("HEAD ");
            if (cl != std::string::npos) {
                // 15 is the length of "content-length:". If this is the last header, find gives
                // npos and substr clips the oversized count to the end of the head.
                std::size_t length = std::stoull(head.substr(cl + 15, head.find("\r\n", cl) - cl - 15));
                // With head_end at 100 and a length of 20, the reply is complete at 124 bytes. A
                // HEAD reply declares a length but carries no body, so waiting for those bytes
                // would stall.
                if (is_head || raw.size() >= head_end + 4 + length) break;
            }
        }
    }
    ::close(fd);
    auto head_end = raw.find("\r\n\r\n");
    // Without a complete head the reply keeps status 0, which is also what a failed connection
    // gives.
    if (head_end == std::string::npos) return reply;
    std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    // In "HTTP/1.1 200 OK" the status code starts at offset 9.
    reply.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            // A repeated header keeps its last value.
            reply.headers[lower(line.substr(0, colon))] = value;
        }
        pos = next;
    }
    return reply;
}

SyncTest::SyncTest() {
    keyring_store::install_credential_store(std::make_shared<keyring_store::MemoryCredentialStore>());
    sync::forget_seal_key();
    sync::register_commands(registry);
    service = std::make_shared<sync::SyncServiceState>();
    service->bind_address = "127.0.0.1";
    // The lambda holds its own reference to the recorder, so responders can still count down after
    // the fixture's members are gone.
    service->responder_factory = [rec = recorder](const sync::ServiceRecord& record)
        -> Result<std::unique_ptr<sync::MdnsResponder>> {
        std::lock_guard<std::mutex> lock(rec->mutex);
        rec->registered.push_back(record);
        ++rec->live;
        return std::unique_ptr<sync::MdnsResponder>(std::make_unique<RecordingResponder>(rec));
    };
    states.manage(service);
}

SyncTest::~SyncTest() {
    (void)dispatcher.invoke("sync_set_enabled", {{"on", false}});
    keyring_store::install_credential_store(nullptr);
    sync::forget_seal_key();
}

std::uint16_t SyncTest::serve() {
    // Port 0 lets the system choose, so the real number has to be read back from the status below.
    ok("sync_set_port", {{"port", 0}});
    ok("sync_set_enabled", {{"on", true}});
    auto status = ok("sync_status");
    EXPECT_TRUE(status["running"].get<bool>());
    port_ = status["port"].get<std::uint16_t>();
    EXPECT_NE(port_, 0) << "the status names the port actually bound";
    return port_;
}

std::uint16_t SyncTest::move_outside_ephemeral() {
    // Each candidate port counts as bound when the service reports itself running after the
    // change.
    port_ = bind_outside_ephemeral([&](std::uint16_t p) {
        ok("sync_set_port", {{"port", p}});
        return ok("sync_status")["running"].get<bool>();
    });
    return port_;
}

SyncTest::Device SyncTest::pair(const std::string& id, const std::string& name) {
    auto code = ok("sync_generate_pairing")["code"].get<std::string>();
    Json body = {{"deviceId", id}, {"displayName", name}, {"code", code}};
    Signed req{"POST", "/pair", body.dump()};
    auto reply = send(req, {});
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = Json::parse(reply.body, nullptr, false);
    // Parsing without exceptions lets a bad reply yield an empty token, so the failed expectation
    // above is what gets reported.
    return Device{id, parsed.is_object() ? parsed.value("token", "") : ""};
}

std::map<std::string, std::string> SyncTest::sign(const Device& device, const Signed& req, std::int64_t stamp) const {
    // Matches send(), which transmits a body only for POST; hashing an unsent body would make the
    // signature disagree with the wire.
    std::string body = req.method == "POST" ? req.body : "";
    auto to_sign = sync::string_to_sign(req.method, req.target, stamp, sync::sha256_hex(body));
    return {{"x-device-id", device.id},
            {"x-timestamp", std::to_string(stamp)},
            {"x-signature", sync::base64_encode(sync::hmac_sha256(device.token, to_sign))}};
}

HttpReply SyncTest::send(const Signed& req, const std::map<std::string, std::string>& headers, const char* from) {
    // Asking the server to close lets raw_http() finish even on a reply without a declared length.
    std::string text = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    if (req.method == "POST") {
        if (!req.content_type.empty()) text += "Content-Type: " + req.content_type + "\r\n";
        text += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    text += "\r\n";
    if (req.method == "POST") text += req.body;
    return raw_http(port_, text, from);
}

HttpReply SyncTest::call(const Device& device, const Signed& req) {
    // Each call signs a different second, so that two equal requests are not taken for a replay,
    // also when the clock moved on by as many seconds as the offset did.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    std::int64_t stamp = 0;
    {
        // Guards the offset and the used stamps together, and is released before the network
        // exchange so parallel calls can overlap.
        std::lock_guard lock(stamps_mutex_);
        stamp = now.count() - (stamp_offset_++ % 100);
        // For example, a call at second 1000 with offset 0 signs 1000; the same request at 1001
        // with offset 1 also lands on 1000, finds it used and takes 999.
        auto& used = signed_at_[device.id + " " + req.method + " " + req.target + " " + sync::sha256_hex(req.body)];
        while (used.contains(stamp)) --stamp;
        used.insert(stamp);
    }
    return send(req, sign(device, req, stamp));
}

Json SyncTest::call_json(const Device& device, const Signed& req) {
    auto reply = call(device, req);
    EXPECT_EQ(reply.status, 200) << req.method << " " << req.target << ": " << reply.body;
    auto parsed = Json::parse(reply.body, nullptr, false);
    // Unparsable text becomes a null Json rather than a discarded value.
    return parsed.is_discarded() ? Json() : parsed;
}

}  // namespace quorlen::testing
