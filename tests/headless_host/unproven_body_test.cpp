// Bodies from clients that have not proven themselves, past what they may hold in memory: kept in
// unnamed files within a disk budget, over a real socket to the HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/crypto.h"
#include "headless_host/loopback_helpers.h"
#include "headless_host/server.h"

namespace quorlen::testing {
namespace {

namespace http = headless_host::http;
using namespace std::chrono_literals;

// Answers every request with where its body was and the body's SHA-256, read back from its file.
class DigestRoutes final : public http::Routes {
public:
    Next on_head(const http::ConnectionPtr&, http::Request&) override { return Next::ReadBody; }
    void on_body(const http::ConnectionPtr& connection, http::Request& req) override {
        if (!req.body_file) return connection->answer(http::Response::text(200, "memory " + crypto::sha256_hex(req.body)));
        auto back = req.body_file->read_all();
        const auto hashed = crypto::to_hex(req.body_file->sha256());
        const bool intact = back && crypto::sha256_hex(*back) == hashed && back->size() == req.body_file->size();
        connection->answer(http::Response::text(200, intact ? "file " + hashed : "file differs"));
    }
};

std::string post_head(std::uint64_t length) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        c = static_cast<char>(seed);
    }
    return out;
}

class UnprovenBodies : public ::testing::Test {
protected:
    // Runs `f` on the server's thread, where its accounts are kept.
    template <class F>
    auto on_loop(F f) {
        std::promise<decltype(f())> done;
        asio::post(loop_->context, [&] { done.set_value(f()); });
        return done.get_future().get();
    }
    UnprovenBodies() {
        folder_ = std::filesystem::temp_directory_path() / ("unproven-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        http::ServerLimits limits;
        limits.request.max_body = 4u << 20;
        limits.request.chunked_bodies = true;
        limits.unproven_body = 16 * 1024;
        limits.unproven_body_pool = 64 * 1024;
        limits.unproven_spill_folder = folder_;
        limits.unproven_spill = 1u << 20;
        server_ = std::make_unique<http::Server>(loop_, routes_, limits);
        port_ = server_->listen(0).value();
        thread_ = std::thread([this] { loop_->context.run(); });
    }
    ~UnprovenBodies() override {
        on_loop([this] {
            server_->stop();
            return 0;
        });
        // With the listener and every connection closed the loop runs out of work and ends.
        thread_.join();
        server_.reset();
        std::filesystem::remove_all(folder_);
    }

    std::uint64_t spill_used() { return on_loop([this] { return server_->unproven_spill_used(); }); }
    std::uint64_t pool_used() { return on_loop([this] { return server_->unproven_pool_used(); }); }
    bool spill_reaches(std::uint64_t bytes) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end)
            if (spill_used() == bytes) return true;
        return false;
    }
    // Waits until what unproven bodies hold, in memory and on disk, is back to nothing.
    bool all_released() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end)
            if (spill_used() == 0 && pool_used() == 0 && files_open_in(folder_) == 0) return true;
        return false;
    }

    std::filesystem::path folder_;
    std::shared_ptr<http::Loop> loop_ = std::make_shared<http::Loop>();
    DigestRoutes routes_;
    std::unique_ptr<http::Server> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(UnprovenBodies, ABodyPastThePoolArrivesWholeFromItsFile) {
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;
        const char* kept;
    };
    for (const Case& c : {Case{"within the pool", 48 * 1024, false, "memory"},
                          Case{"declared past the pool", 900 * 1024, false, "file"},
                          Case{"chunked past the pool", 300 * 1024, true, "file"}}) {
        SCOPED_TRACE(c.name);
        const std::string body = bytes(c.size, 7);
        int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        if (c.chunked) {
            std::string text = "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
            for (std::size_t at = 0; at < body.size(); at += 50'000) text += http::chunk(std::string_view(body).substr(at, 50'000));
            ASSERT_TRUE(send_all(fd, text + "0\r\n\r\n"));
        } else {
            ASSERT_TRUE(send_all(fd, post_head(body.size()) + body));
        }
        EXPECT_EQ(read_answer(fd), std::string("200 ") + c.kept + " " + crypto::sha256_hex(body));
        EXPECT_TRUE(all_released()) << "released with the answer, the connection still open";
        ::close(fd);
    }
}

TEST_F(UnprovenBodies, BodiesOnDiskStayWithinTheirBudgetAndLeaveWithTheirConnections) {
    // A declared length that no budget could ever hold is refused before its bytes are read.
    int too_long = connect_loopback(port_);
    ASSERT_GE(too_long, 0);
    ASSERT_TRUE(send_all(too_long, post_head(2u << 20)));
    EXPECT_EQ(read_answer(too_long).substr(0, 3), "413");
    ::close(too_long);

    // Four bodies of 400 KiB, 300 KiB of each sent: the fourth would take the disk past 1 MiB.
    std::vector<int> crowd;
    const std::string part = bytes(300 * 1024, 3);
    for (int i = 0; i < 4; ++i) {
        int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        crowd.push_back(fd);
        ASSERT_TRUE(send_all(fd, post_head(400 * 1024) + part));
    }
    std::vector<pollfd> polls;
    for (int fd : crowd) polls.push_back({fd, POLLIN, 0});
    ASSERT_EQ(::poll(polls.data(), polls.size(), 10'000), 1) << "exactly one body is refused";
    for (const auto& p : polls)
        if (p.revents & POLLIN) {
            EXPECT_EQ(read_answer(p.fd).substr(0, 3), "503");
        }
    EXPECT_TRUE(spill_reaches(3u * 300 * 1024)) << spill_used();
    EXPECT_EQ(pool_used(), 0u) << "a spilled body holds nothing of the pool";
    EXPECT_EQ(files_open_in(folder_), 3u);
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "the files have no names";

    for (int fd : crowd) ::close(fd);
    EXPECT_TRUE(all_released());
}

}  // namespace
}  // namespace quorlen::testing
