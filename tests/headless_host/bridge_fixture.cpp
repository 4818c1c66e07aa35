/*
 * Starts the headless program for a test, either as a child process or on a thread in the test
 * itself, and talks to it over loopback. In both cases the address and token come from a JSON
 * file, so a caller waits for that file before reading it. The raw client gathers incoming bytes
 * in one buffer shared by its read methods: reading a response takes it out of the buffer, while
 * searching for a text leaves everything in place.
 */
#include "bridge_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/fs.h"
#include "core/json.h"
#include "platform/paths.h"

namespace quorlen::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    // The parameter is unsigned because tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// The parent returns at once with the child's id, or -1 if the fork failed, and has to wait for
// the child itself. The child sends both output streams to the file and drops the display
// variables. If the program cannot be run it leaves with 127 through _exit, which skips the exit
// handlers copied from the parent.
pid_t start_headless_program(const char* program, const std::filesystem::path& output) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(program, program, "--headless", nullptr);
    ::_exit(127);
}

// Expects a complete file with url and token, so it may only be called once the file has been
// written.
Bridge read_bridge(const std::filesystem::path& file) {
    auto j = *parse_json(*read_file(file));
    std::string url = j["url"];
    Bridge b;
    auto colon = url.rfind(':');
    b.host = url.substr(7, colon - 7);
    b.port = std::stoi(url.substr(colon + 1));
    b.token = j["token"];
    return b;
}

httplib::Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Tells only that the file exists, not that its content is finished.
bool wait_for(const std::filesystem::path& file, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (std::filesystem::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        // Marks the client as not connected, which reading and the destructor check.
        fd_ = -1;
        return;
    }
    // Sends small pieces at once instead of gathering them, so a test can control how a request
    // arrives.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view data) {
    while (!data.empty()) {
        // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into a false result instead of a signal that ends the test program.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// False means that the connection has ended or never existed. True may also mean that nothing
// arrived in time, so callers must look at the buffer and keep their own deadline.
bool RawClient::read_some(std::chrono::milliseconds limit) {
    if (closed_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;  // nothing yet
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    received.append(buf, static_cast<size_t>(n));
    return true;
}

// Looks at the buffer before the clock, so a response that has already arrived is returned even
// with a limit of zero. Bytes after it stay for the next call.
std::optional<RawResponse> RawClient::read_response(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        auto head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            RawResponse r;
            std::string head = received.substr(0, head_end);
            // In "HTTP/1.1 200 OK" the status starts at index 9.
            r.status = std::stoi(head.substr(9, 3));
            size_t pos = head.find("\r\n");
            // Here pos is the line break before a header, so the text starts two further on. The
            // last header has no break after it, because the head was cut at the blank line.
            while (pos != std::string::npos) {
                size_t next = head.find("\r\n", pos + 2);
                std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    // Names are stored in lower case so that lookups need only one spelling; a
                    // repeated header keeps its last value.
                    r.headers[lower(line.substr(0, colon))] = value;
                }
                pos = next;
            }
            // Without a Content-Length the body counts as empty, and what follows the head stays
            // in the buffer for read_until.
            size_t length = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
            if (received.size() >= head_end + 4 + length) {
                r.body = received.substr(head_end + 4, length);
                received.erase(0, head_end + 4 + length);
                return r;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // Waits in steps of at most 100 ms; an incomplete response stays in the buffer when the
        // time runs out.
        if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(100)))) return std::nullopt;
    }
}

bool RawClient::read_until(std::string_view needle, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (received.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(100)))) return false;
    }
    return true;
}

// Data that arrives while waiting is added to the buffer. A client that never connected counts as
// closed at once.
bool RawClient::closed_within(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end)
        if (!read_some(std::chrono::milliseconds(50))) return true;
    return false;
}

void InProcessBridge::start(headless_host::Options options) {
    startup::prepare(shell_);
    host_ = std::make_unique<headless_host::HeadlessHost>(options);
    // The thread uses this object, so TearDown has to join it before the members are destroyed.
    loop_ = std::thread([this] { host_->run(shell_, [] { return Status{}; }); });
    const auto file = platform::user_data_dir() / "bridge.json";
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(file) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto j = parse_json(*read_file(file));
    ASSERT_TRUE(j) << "bridge.json is not written";
    std::string url = (*j)["url"];
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
    token_ = (*j)["token"];
}

void InProcessBridge::TearDown() {
    // Nothing to stop if the test never started the bridge. Otherwise the exit must be requested
    // before the join, which would else wait for a loop that keeps running.
    if (!loop_.joinable()) return;
    host_->request_exit();
    loop_.join();
}

std::string InProcessBridge::request(std::string_view method, std::string_view target, std::string_view body,
                                     bool authorised, std::string_view extra_headers) const {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_header() + "\r\n";
    if (authorised) r += "Authorization: Bearer " + token_ + "\r\n";
    // A POST without a body still states a length of 0, so the server knows that no body follows.
    if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Inserted as given, so each extra header must bring its own line break; the blank line after
    // it ends the head.
    r += extra_headers;
    r += "\r\n";
    r += body;
    return r;
}

}  // namespace quorlen::testing
