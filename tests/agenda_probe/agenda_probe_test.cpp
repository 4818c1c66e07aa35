/*
 * Runs the probe program as a child process against a loopback HTTP server and checks its exit
 * status, its two output streams and the requests it sends. The stored credential is the input of
 * each case: the test writes or removes it, clears the peer's record, spawns the probe with the
 * peer's address in an environment variable, then compares. Because the probe is another process,
 * the credential goes through the session's real store, and the test is skipped when a first write
 * to that store fails.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "keyring_store/credential_store.h"
#include "platform/spawn.h"
#include "support/ports.h"

using namespace quorlen;

namespace {

// The probe has to look up this same name, or the tokens stored by the cases would not reach it.
constexpr const char* kAccount = "quorlen-google-access_token";

// A loopback peer that answers the calendar's event-list call and records what it was sent.
class CalendarPeer {
public:
    CalendarPeer() {
        server_.Get("/calendar/v3/calendars/primary/events", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            if (req.get_header_value("Authorization") == "Bearer good-token") {
                res.set_content(R"({"kind":"calendar#events","items":[{"id":"e1","summary":"Stand-up"}]})",
                                "application/json; charset=UTF-8");
            } else {
                res.status = 401;
                res.set_content(R"({"error":{"code":401,"message":"Invalid Credentials"}})", "application/json");
            }
        });
        server_.Get("/redirect/calendar/v3/calendars/primary/events", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("http://localhost:" + std::to_string(port_) + "/elsewhere");
            res.set_content("moved", "text/plain");
        });
        server_.Get("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("here", "text/plain");
        });
        // Binding on this thread sets port_ before the server thread starts, so the redirect
        // handler can read it without the mutex. The wait below returns the peer to its caller
        // already serving.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~CalendarPeer() {
        // Stopping makes listen_after_bind return; joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<std::pair<std::string, std::string>> requests() {
        // The handlers run on the server's threads, so the caller gets a copy made under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The marker keeps a missing header apart from one whose value is empty.
        requests_.emplace_back(req.path, req.has_header("Authorization") ? req.get_header_value("Authorization") : "<none>");
    }
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> requests_;
};

platform::Output probe(const std::string& base) {
    platform::SpawnOptions options;
    options.env = {{"QUORLEN_CALENDAR_API_BASE", base}};
    // The two arguments are there to show that they change nothing.
    auto out = platform::run_capture({AGENDA_PROBE_BIN, "ignored", "--arguments"}, options);
    EXPECT_TRUE(out) << out.error();
    // No case expects status -1, so a failed spawn also fails the caller's comparison.
    return out ? *out : platform::Output{-1, "", ""};
}

}  // namespace

// Runs against the Secret Service of the test session: the probe is a process of its own and
// reads the same entry the calendar connection writes.
TEST(AgendaProbe, ReadsTheStoredTokenAndAsksForThePrimaryCalendarOnce) {
    auto& store = keyring_store::credential_store();
    if (!store.set(keyring_store::kService, kAccount, "probe-check"))
        GTEST_SKIP() << "no Secret Service in this session";
    CalendarPeer peer;

    // The match on NO_TOKEN is exact: in capitals it means no request, in lower case it is sent as
    // a token. Both end silently with status 0, while a token with a line break ends with status 1
    // before the peer sees anything.
    struct Case {
        std::optional<std::string> token;  // nullopt: no entry
        const char* base_suffix;
        int status;
        std::vector<std::pair<std::string, std::string>> requests;
        const char* stderr_part;
    } cases[] = {
        {std::nullopt, "", 0, {}, nullptr},
        {"NO_TOKEN", "", 0, {}, nullptr},
        {"good-token", "", 0, {{"/calendar/v3/calendars/primary/events", "Bearer good-token"}}, nullptr},
        {"no_token", "", 0, {{"/calendar/v3/calendars/primary/events", "Bearer no_token"}}, nullptr},
        {"caf\xC3\xA9\ttoken", "", 0, {{"/calendar/v3/calendars/primary/events", "Bearer caf\xC3\xA9\ttoken"}}, nullptr},
        {"", "", 0, {{"/calendar/v3/calendars/primary/events", "Bearer"}}, nullptr},
        {"line\nbreak", "", 1, {}, "sending the request"},
        {"good-token", "/redirect", 0,
         {{"/redirect/calendar/v3/calendars/primary/events", "Bearer good-token"}, {"/elsewhere", "<none>"}}, nullptr},
    };
    for (const auto& c : cases) {
        if (c.token) ASSERT_TRUE(store.set(keyring_store::kService, kAccount, *c.token));
        else (void)store.remove(keyring_store::kService, kAccount);
        peer.clear();
        auto out = probe(peer.base() + c.base_suffix);
        std::string label = c.token ? *c.token : "<no entry>";
        EXPECT_EQ(out.status, c.status) << label << " " << out.err;
        EXPECT_EQ(out.out, "") << label;
        auto seen = peer.requests();
        // The peer trims a header value's trailing blank; the empty token's header is "Bearer ".
        EXPECT_EQ(seen, c.requests) << label;
        if (c.stderr_part) {
            EXPECT_NE(out.err.find(c.stderr_part), std::string::npos) << out.err;
            // Reads the token without a check, so a row with stderr_part needs a token.
            EXPECT_EQ(out.err.find(*c.token), std::string::npos) << "the report shows the token";
        } else {
            EXPECT_EQ(out.err, "") << label;
        }
    }

    // No peer listening: the send fails.
    ASSERT_TRUE(store.set(keyring_store::kService, kAccount, "good-token"));
    const quorlen::testing::ClosedPort closed;
    auto refused = probe("http://127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("sending the request"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("good-token"), std::string::npos);

    // The address override only ever points at this machine.
    for (const char* elsewhere : {"http://127.0.0.1:80@example.com", "https://example.com", "http://10.1.2.3:80"}) {
        // In the first address the loopback part is user information and the host follows the @,
        // so a comparison of prefixes would let it pass. The last is a private network address,
        // which is still another machine.
        auto out = probe(elsewhere);
        EXPECT_EQ(out.status, 1) << elsewhere;
        EXPECT_NE(out.err.find("choosing the API address"), std::string::npos) << out.err;
    }
    (void)store.remove(keyring_store::kService, kAccount);
}
