// The redirect listener over raw sockets, with a lifetime of seconds instead of minutes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "calendar/oauth_listener.h"
#include "core/runtime.h"
#include "support/tcp_state.h"

namespace quorlen::calendar {
namespace {

using namespace std::chrono_literals;
using quorlen::testing::listening_here;

constexpr const char* kState = "s7ate";

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused.
// The refusal is an expected result in the loopback test, so it is not reported here.
int connect_to(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the listener closes the connection or an error occurs, so it blocks for as long as
// the listener keeps the connection open.
std::string read_all(int fd) {
    std::string out;
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Sends one request, stops sending, and reads the whole answer.
std::string send_request(std::uint16_t port, const std::string& request) {
    int fd = connect_to("127.0.0.1", port);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Shutting down just the sending side tells the listener that no more input follows, while the
    // answer can still be read.
    std::string answer = read_all(fd);
    ::close(fd);
    return answer;
}

std::string get(std::uint16_t port, const std::string& target) { return send_request(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

// Compares the whole answer, so a body or a further header would fail too.
bool is_404(const std::string& answer) { return answer == "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"; }

class OAuthListenerTest : public ::testing::Test {
protected:
    // The default lifetime of 10 s is shorter than the 15 s that outcome() waits, so a listener
    // that gets no redirect ends by its own deadline before the test gives up.
    OAuthListener start(std::chrono::milliseconds lifetime = 10s) {
        auto listener = start_oauth_listener(runtime, "google", kState, lifetime);
        EXPECT_TRUE(listener) << listener.error();
        return *listener;
    }
    // The outcome once the listener has ended (it always ends within its lifetime).
    std::pair<CodeChannel::Outcome, std::string> outcome(OAuthListener& l) {
        std::string code;
        // Blocks until the listener delivers a code or closes the channel; code stays empty unless
        // one was delivered.
        auto o = l.channel->wait(15s, code);
        return {o, code};
    }
    Runtime runtime{1};
};

TEST_F(OAuthListenerTest, DeliversTheDecodedCodeOfTheFirstRedirectCarryingItsState) {
    struct Case {
        // These go to the same listener as the target below, so a 404 must neither end it nor use
        // up its one answer.
        std::vector<std::string> before;  // targets answered 404 while the listener keeps waiting
        std::string target;
        // Expected after decoding: %2F becomes a slash and + a space, while the broken escapes %zz
        // and %4 stay as they are. A second question mark ends the value, so code=x?code=y gives
        // x.
        std::string code;
    } cases[] = {
        {{"/favicon.ico"}, "/oauth/google?code=4%2F0Ab&state=s7ate", "4/0Ab"},
        {{}, "/oauth/google?scope=email&code=abc&prompt=consent&state=s7ate", "abc"},
        {{}, "/oauth/google?state=s7ate&code=a+b%zz%4", "a b%zz%4"},
        {{}, "/oauth/google?state=s7ate&code=x?code=y", "x"},
        // Only the redirect's own path: a longer one, a sub-path or a missing query is not it.
        {{"/oauth/googleEVIL?code=evil&state=s7ate", "/oauth/google/x?code=evil&state=s7ate", "/oauth/google",
          "/oauth?code=evil&state=s7ate"},
         "/oauth/google?code=ok&state=s7ate", "ok"},
        // A request on the path without this sign-in's state is somebody else's: not the redirect.
        {{"/oauth/google?code=forged", "/oauth/google?code=forged&state=other", "/oauth/google?code=forged&state="},
         "/oauth/google?code=real&state=s7ate", "real"},
    };
    for (const auto& c : cases) {
        auto listener = start();
        for (const auto& target : c.before) EXPECT_TRUE(is_404(get(listener.port, target))) << target;
        std::string answer = get(listener.port, c.target);
        // The length counts bytes: the check mark in the page takes three in UTF-8. It must change
        // together with the size check below whenever the page text changes.
        EXPECT_NE(answer.find("Content-Length: 259\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with(connected_page()));
        EXPECT_EQ(connected_page().size(), 259u);
        EXPECT_NE(connected_page().find("Connected \u2713"), std::string::npos);
        auto [o, code] = outcome(listener);
        EXPECT_EQ(o, CodeChannel::Outcome::Code) << c.target;
        EXPECT_EQ(code, c.code) << c.target;
        // outcome() has returned by now, so the listener has finished and its port must be free
        // again.
        EXPECT_FALSE(listening_here(listener.port)) << "the listener closes after the redirect";
    }
}

TEST_F(OAuthListenerTest, ARedirectWithoutCodeGetsAFailurePageAndClosesTheChannel) {
    // All three carry the right path and state, so they count as the redirect and get a 400, not a
    // 404. The name xcode must not be taken for code, although it ends in it.
    for (std::string target : {std::string("/oauth/google?error=access_denied&state=s7ate"), std::string("/oauth/google?xcode=abc&state=s7ate"),
                               // The code lies past the single 4096-byte read.
                               "/oauth/google?state=s7ate&pad=" + std::string(5000, 'p') + "&code=late"}) {
        // Each target needs a listener of its own, since even a failed redirect ends it.
        auto listener = start();
        std::string answer = get(listener.port, target);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 40);
        EXPECT_EQ(answer.find("Connected"), std::string::npos);
        EXPECT_EQ(outcome(listener).first, CodeChannel::Outcome::Closed) << target.substr(0, 60);
    }
}

TEST_F(OAuthListenerTest, ARequestLineInTwoSegmentsIsTheRedirect) {
    auto listener = start();
    // A raw connection is needed here, because send_request would send everything at once and then
    // stop sending.
    int split = connect_to("127.0.0.1", listener.port);
    ASSERT_GE(split, 0);
    ::send(split, "GET /oau", 8, MSG_NOSIGNAL);
    // A later connection is answered only after the listener has seen what the first one sent.
    EXPECT_TRUE(is_404(get(listener.port, "/favicon.ico")));
    ::send(split, "th/google?code=x&state=s7ate HTTP/1.1\r\n\r\n", 42, MSG_NOSIGNAL);
    // The first connection must have been kept, with its 8 bytes, while the second was being
    // answered.
    std::string answer = read_all(split);
    ::close(split);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 40);
    auto [o, code] = outcome(listener);
    EXPECT_EQ(o, CodeChannel::Outcome::Code);
    EXPECT_EQ(code, "x");
}

TEST_F(OAuthListenerTest, NonUtf8AndUnicodeSpacedRequests) {
    // C2 A0 in the request below is the UTF-8 form of a no-break space, standing between the
    // method and the target.
    auto listener = start();
    // A bare line without HTTP version or line feed still has its two words once the client
    // stops sending.
    std::string answer = send_request(listener.port, "GET\xC2\xA0/oauth/google?state=s7ate&code=a\xFF\xC3z");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "a no-break space separates words too";
    auto [o, code] = outcome(listener);
    EXPECT_EQ(o, CodeChannel::Outcome::Code);
    // FF can start no UTF-8 sequence, and C3 needs a continuation byte that z is not. Each becomes
    // one U+FFFD, written EF BF BD, and the z is kept.
    EXPECT_EQ(code, "a\xEF\xBF\xBD\xEF\xBF\xBDz") << "invalid bytes become U+FFFD";
}

TEST_F(OAuthListenerTest, EndsAtItsDeadlineAndListensOnIpv4LoopbackOnly) {
    auto listener = start(1500ms);
    EXPECT_LT(connect_to("127.0.0.2", listener.port), 0) << "bound to 127.0.0.1, not every address";
    // A client that connects and says nothing does not keep the listener past its deadline.
    int silent = connect_to("127.0.0.1", listener.port);
    ASSERT_GE(silent, 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(listener).first, CodeChannel::Outcome::Closed);
    // The bound lies far above the 1.5 s lifetime, for slow machines, and below the 15 s that
    // outcome() waits.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ::close(silent);
    EXPECT_FALSE(listening_here(listener.port)) << "the port is released";
}

TEST_F(OAuthListenerTest, ConnectionsThatNeverSpeakDoNotHoldUpTheRedirect) {
    struct Case {
        const char* what;
        int silent;  // connections opened first that never send a byte (browsers' spare ones)
    } cases[] = {{"one speculative pre-connection", 1}, {"more than the listener keeps waiting", 40}};
    for (const auto& c : cases) {
        auto listener = start();
        // The descriptors stay open until the end of the case; closing them early would free the
        // listener from the very connections under test.
        std::vector<int> silent;
        for (int i = 0; i < c.silent; ++i) {
            silent.push_back(connect_to("127.0.0.1", listener.port));
            ASSERT_GE(silent.back(), 0) << c.what;
        }
        auto started = std::chrono::steady_clock::now();
        std::string answer = get(listener.port, "/oauth/google?code=c0de&state=s7ate");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << c.what;
        // 5 s is half the listener's lifetime, so an answer that came only once the silent
        // connections had run out would be too late.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what << ": served beside the silent ones";
        auto [o, code] = outcome(listener);
        EXPECT_EQ(o, CodeChannel::Outcome::Code) << c.what;
        EXPECT_EQ(code, "c0de") << c.what;
        // Closed after the outcome is known, so the silent clients were still connected when the
        // code was delivered.
        for (int fd : silent) ::close(fd);
    }
}

TEST(PercentDecode, KeepsCutAndInvalidEscapes) {
    struct Case {
        const char* in;
        // An escape needs two hex digits, in either case: %2f and %2F both give a slash. One cut
        // off by the end of the text is kept, so %41% becomes A%.
        const char* out;
    } cases[] = {{"a+b%zz%4", "a b%zz%4"}, {"%2f%2F", "//"}, {"%", "%"}, {"%4", "%4"}, {"100%", "100%"}, {"%41%", "A%"}};
    for (const auto& c : cases) EXPECT_EQ(percent_decode_value(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorlen::calendar
