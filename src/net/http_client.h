#pragma once
// The one HTTP client of the program (libcurl): a pool of connections shared by every request of
// a client, a connect and a whole-request time-out, response heads handed back as soon as they
// arrive and bodies read piece by piece. Error texts never hold the request address (a query may
// carry a key); they hold the words callers classify by ("timed out", "connection refused", "dns", ...).
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::net {

struct HttpError {
    enum class Kind {
        Builder,  // the request could not be built (bad address, control characters): nothing was sent
        Connect,  // no connection could be set up (name look-up, TCP, TLS)
        Timeout,  // a time-out ran out (see `connecting` for the phase)
        Body,     // the connection broke while the body was read
        Cancelled,  // the caller or the client's abort rule stopped the transfer
        Other,
    };
    Kind kind = Kind::Other;
    bool connecting = false;  // the failure happened before a connection was set up
    std::string message;

    bool is_timeout() const { return kind == Kind::Timeout; }
    bool is_cancelled() const { return kind == Kind::Cancelled; }
    bool is_connect() const { return connecting && kind != Kind::Builder; }
    const std::string& text() const { return message; }
};

// The words of a time-out that ran out once the server had the request: it is busy or slow,
// not away, so callers must not treat it as an outage.
inline constexpr const char* kTimedOutAfterSend = "operation timed out: the server took the request but did not finish in time";

// The text of a transfer stopped by its cancel flag or its client's abort rule.
inline constexpr const char* kRequestCancelled = "request cancelled";

// How the texts of a request that never reached a server begin: no connection could be made
// (refused, no route, a name not found, a failed TLS handshake), the connection took too long,
// or the request could not be built.
inline constexpr const char* kConnectFailed = "error trying to connect: ";
inline constexpr const char* kTimedOutConnecting = "operation timed out while connecting";
inline constexpr const char* kBuilderError = "builder error: ";

// Set from any thread to stop the transfers that carry it: the connection is closed, so the
// server sees its client gone, and the waiting call returns a Cancelled error within a moment.
class CancelFlag {
public:
    void cancel() { set_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return set_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> set_{false};
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientOptions {
    std::chrono::milliseconds total_timeout{0};    // the whole exchange, body included; 0: none
    std::chrono::milliseconds connect_timeout{0};  // setting up a new connection; 0: the library's default
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};  // an unused pooled connection is kept
    long max_redirects{-1};                          // -1: the library default; 0: follow none
    std::chrono::milliseconds idle_read_timeout{0};  // no body byte for this long ends the exchange; 0: none
    // Accept any certificate, self-signed included, when the address is 127.0.0.1, ::1 or
    // localhost (a local service that made its own); every other host is still verified.
    bool accept_loopback_self_signed = false;
    // Asked while any transfer of the client runs; true stops it as a cancel would (the
    // program is shutting down).
    std::function<bool()> abort_when{};
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // sent in this order
    std::string body;
};

// An answer whose head has arrived; the body is read with next_piece or read_text.
class Response {
public:
    Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    const Headers& headers() const;
    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of body bytes as the network delivers it, at most kMaxPiece bytes (or one
    // delivery of the network layer when that is larger); nullopt at the end of the body.
    HttpResult<std::optional<std::string>> next_piece();
    // The same into `piece` (its old text is dropped and its storage reused); false at the end of
    // the body. A reader that keeps one string reads a long body without an allocation per piece.
    HttpResult<bool> next_piece(std::string& piece);
    static constexpr std::size_t kMaxPiece = 64 * 1024;
    // The rest of the body, decoded as text in the charset of the content-type (UTF-8 when none);
    // undecodable bytes become U+FFFD.
    HttpResult<std::string> read_text();

    struct Impl;
    explicit Response(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

class HttpClient {
public:
    static HttpResult<std::shared_ptr<HttpClient>> create(ClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the answer's head. Header values and the address are
    // refused when they hold control characters, before anything is sent. A set `cancel` stops
    // the transfer, while the head is awaited or the body read; none: only the time-outs do.
    HttpResult<Response> send(Request request, std::shared_ptr<const CancelFlag> cancel = nullptr) const;

    const ClientOptions& options() const { return options_; }

    struct Shared;

private:
    explicit HttpClient(ClientOptions options, std::shared_ptr<Shared> shared);
    ClientOptions options_;
    std::shared_ptr<Shared> shared_;
};

// "401 Unauthorized"; a code without a standard phrase: "529 <unknown status code>".
std::string status_text(int code);

}  // namespace quorlen::net
