// Bodies whose heads claim a client that has not proven itself on their connection, at the
// connection cap, over a real socket to the HTTP server: the claimant's own from where it proved
// itself is never cut off, one claimant holds a few at once, and no claim outranks a proven client.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "headless_host/loopback_helpers.h"
#include "headless_host/server.h"
#include "support/tcp_state.h"

namespace quorlen::testing {
namespace {

namespace http = headless_host::http;

// "x-prove" proves the client at once; "x-claim: NAME" claims NAME for the body, from where NAME
// proved itself when "x-home" is there too.
class ClaimRoutes final : public http::Routes {
public:
    Next on_head(const http::ConnectionPtr& connection, http::Request& req) override {
        if (req.header("x-prove")) {
            connection->raise_standing(http::Standing::Proven);
            connection->answer(http::Response::text(200, "proven"));
            return Next::Answered;
        }
        if (auto claimant = req.header("x-claim"); claimant && !connection->claim_request(std::string(*claimant),
                                                                                           req.header("x-home").has_value())) {
            auto busy = http::Response::text(503, "too many");
            busy.close = true;
            connection->answer(std::move(busy));
            return Next::Answered;
        }
        return Next::ReadBody;
    }
    void on_body(const http::ConnectionPtr& connection, http::Request&) override {
        connection->answer(http::Response::text(200, "body"));
    }
};

int answer_status(int fd) { return std::atoi(read_answer(fd).c_str()); }

class ClaimedBodies : public ::testing::Test {
protected:
    ClaimedBodies() {
        http::ServerLimits limits;
        limits.max_connections = 8;
        limits.unproven_body = 16 * 1024;
        limits.unproven_body_pool = 1u << 20;
        server_ = std::make_unique<http::Server>(loop_, routes_, limits);
        port_ = server_->listen(0).value();
        thread_ = std::thread([this] { loop_->context.run(); });
    }
    ~ClaimedBodies() override {
        for (int fd : fds_) ::close(fd);
        asio::post(loop_->context, [this] { server_->stop(); });
        thread_.join();
        server_.reset();
    }
    int open() {
        int fd = connect_loopback(port_);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // A connection that proved itself and now waits for its next request.
    int proven() {
        int fd = open();
        if (fd < 0 || !send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\nx-prove: 1\r\n\r\n") || answer_status(fd) != 200)
            return -1;
        return fd;
    }
    // A body of 64 KiB claiming `claimant`, its first KiB sent and read by the server.
    int claim(const std::string& claimant, bool home) {
        int fd = open();
        const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nx-claim: " + claimant + "\r\n" +
                                 (home ? "x-home: 1\r\n" : "") + "Content-Length: 65536\r\n\r\n";
        if (fd < 0 || !send_all(fd, head + std::string(1024, 'b')) || !read_by_server(fd)) return -1;
        return fd;
    }
    static bool open_at_server(int fd) { return server_end(fd).has_value(); }

    std::shared_ptr<http::Loop> loop_ = std::make_shared<http::Loop>();
    ClaimRoutes routes_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::vector<int> fds_;
};

TEST_F(ClaimedBodies, TheClaimantsOwnBodyFromHomeStaysAndClaimsFromElsewhereGoBeforeProvenClients) {
    const int client = proven();
    ASSERT_GE(client, 0);
    const int home = claim("phone", true);
    ASSERT_GE(home, 0);
    std::vector<int> away;
    for (int i = 0; i < 3; ++i) away.push_back(claim("phone", false));
    for (int fd : away) ASSERT_GE(fd, 0);
    for (int fd : away) ASSERT_TRUE(open_at_server(fd));

    // A fifth body under the same name: refused from elsewhere; from home it takes one's place.
    const int fifth = open();
    ASSERT_TRUE(send_all(fifth, "POST / HTTP/1.1\r\nHost: x\r\nx-claim: phone\r\nContent-Length: 65536\r\n\r\n"));
    EXPECT_EQ(answer_status(fifth), 503) << "a name holds a few unproven bodies at once";
    const int second_home = claim("phone", true);
    ASSERT_GE(second_home, 0);
    int away_left = 0;
    for (int fd : away) away_left += open_at_server(fd);
    EXPECT_EQ(away_left, 2) << "the claim from home took the place of one from elsewhere";

    // Newcomers that prove themselves and begin a body each, which no newcomer may cut off, one
    // after another until the cap has closed every connection that may go for them: the claims
    // from elsewhere go before the proven client idle between requests, and the claimant's bodies
    // from home not at all.
    for (int i = 0; i < 6; ++i) {
        const int newcomer = proven();
        ASSERT_GE(newcomer, 0) << "newcomer " << i;
        ASSERT_TRUE(send_all(newcomer, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                                           std::string(1024, 'b')));
        ASSERT_TRUE(read_by_server(newcomer));
        int left = 0;
        for (int fd : away) left += open_at_server(fd);
        if (left > 0) {
            EXPECT_TRUE(open_at_server(client)) << "a proven client closed while a claim from elsewhere stayed";
        }
    }
    for (int fd : away) EXPECT_FALSE(open_at_server(fd));
    EXPECT_FALSE(open_at_server(client)) << "a proven client idle between requests makes room in the end";
    const int refused = open();
    ASSERT_TRUE(send_all(refused, "GET / HTTP/1.1\r\nHost: x\r\nx-prove: 1\r\n\r\n"));
    EXPECT_EQ(answer_status(refused), 503) << "a newcomer is refused rather than cut off a body from home";

    // The claimant's own bodies from home were never closed.
    for (int fd : {home, second_home}) {
        ASSERT_TRUE(send_all(fd, std::string(65536 - 1024, 'b')));
        EXPECT_EQ(answer_status(fd), 200);
    }
}

}  // namespace
}  // namespace quorlen::testing
