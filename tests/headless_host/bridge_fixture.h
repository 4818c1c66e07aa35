#pragma once
// An in-process headless host on a loopback port, and a raw socket client that can do what
// ordinary HTTP clients will not: stay idle, trickle a head, pipeline, send odd headers.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <sys/types.h>

#include "headless_host/headless_host.h"
#include "startup/shell.h"
#include "support/temp_home.h"

namespace quorlen::testing {

// The real program, headless, as a child with its output in `output`; -1 when it cannot fork.
pid_t start_headless_program(const char* program, const std::filesystem::path& output);

// What the program writes to bridge.json.
struct Bridge {
    std::string host;
    int port = 0;
    std::string token;
};
Bridge read_bridge(const std::filesystem::path& file);
httplib::Headers auth(const std::string& token);
// Waits for a file to appear.
bool wait_for(const std::filesystem::path& file, std::chrono::seconds limit);

struct RawResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.contains(name); }
};

class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // False once the server has closed the connection.
    bool send(std::string_view data);
    // One answer, its body read by Content-Length (streams are read with read_until); nullopt
    // when the connection closes or `limit` passes first.
    std::optional<RawResponse> read_response(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until `needle` has arrived.
    bool read_until(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // True when the server closes the connection within `limit` (what it sends is kept).
    bool closed_within(std::chrono::milliseconds limit);

    std::string received;

private:
    // Reads what is there, waiting at most `limit`; false on close or error.
    bool read_some(std::chrono::milliseconds limit);
    bool closed_ = false;
    int fd_ = -1;
};

class InProcessBridge : public TempHomeTest {
protected:
    void start(headless_host::Options options = {});
    void TearDown() override;

    // A request with this bridge's Host header and, when `authorised`, its token.
    std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                        bool authorised = true, std::string_view extra_headers = {}) const;
    std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }

    startup::Shell shell_;
    std::unique_ptr<headless_host::HeadlessHost> host_;
    std::thread loop_;
    int port_ = 0;
    std::string token_;
};

}  // namespace quorlen::testing
