#pragma once
// One client connection of the bridge, driven by the single I/O thread: it reads request heads
// and bodies within their limits, hands each request to the routes, writes the answer when the
// routes give it (at once or later, from any thread through the loop) and keeps the connection
// for the next request. A connection that becomes an event stream keeps a write queue instead.
// Nothing here blocks, so no client can hold a thread: a pending command or an open stream is
// only a few hundred bytes of state.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "headless_host/http_parser.h"
#include "headless_host/http_response.h"

namespace quorlen::headless_host::http {

using Clock = std::chrono::steady_clock;

// The I/O thread's context. Callbacks that may outlive the host (a command still running on
// the pool when the host stops) hold it and post through it only while it still runs, so
// nothing is queued onto a context that nobody will run again.
struct Loop {
    asio::io_context context{1};

    bool on_loop_thread() { return context.get_executor().running_in_this_thread(); }

    // Queues `f` for the I/O thread; false (and `f` untouched) once the loop has ended.
    template <class F>
    bool post(F& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) return false;
        asio::post(context, std::move(f));
        return true;
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }

    // Serialises the synchronous commands that callers run themselves once the loop has ended.
    std::mutex late;

private:
    std::mutex mutex_;
    bool ended_ = false;
};

struct Timeouts {
    std::chrono::milliseconds header{10'000};  // from a request's first byte to its blank line
    std::chrono::milliseconds idle{60'000};    // a kept-alive connection waiting for a request
    // A body must arrive within `header` of its start plus one second for every this many
    // bytes that have arrived: however it trickles, a body cannot hold a connection longer
    // than its bytes justify, while a real upload at a modest rate is never cut off.
    std::uint64_t min_body_rate = 16 * 1024;
};

// Whether a connection's client has proven who it is (a credential checked on one of its
// requests); eviction takes strangers first, and their bodies are held to a small budget.
enum class Standing { Stranger, Proven };

// A request body kept in an unnamed temporary file (0600, gone from the disk once closed): the
// bytes as they arrive, their count and their SHA-256, computed on the way so that a signature
// over the body can be checked without reading it back.
class BodyFile {
public:
    // An empty file in `folder`, or nullptr when none can be made there.
    static std::shared_ptr<BodyFile> create(const std::filesystem::path& folder);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Appends `bytes`; false when they could not all be written (a full disk).
    bool append(std::string_view bytes);
    // Called once the body is whole; the hash is read after it.
    void finish();
    std::uint64_t size() const { return size_; }
    const crypto::Sha256Digest& sha256() const { return digest_; }
    // The whole body, read back; nullopt when reading fails.
    std::optional<std::string> read_all() const;

private:
    BodyFile(int fd);
    int fd_;
    std::uint64_t size_ = 0;
    crypto::Sha256 hash_;
    crypto::Sha256Digest digest_{};
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// What the server serves; every call is on the I/O thread.
class Routes {
public:
    enum class Next { Answered, ReadBody };
    virtual ~Routes() = default;
    // The head has arrived. Either answer (now or later through Connection::answer) or ask
    // for the body, which arrives in on_body. Deciding before the body is read lets a route
    // refuse a request without ever buffering what it carries.
    virtual Next on_head(const ConnectionPtr& connection, Request& request) = 0;
    virtual void on_body(const ConnectionPtr& connection, Request& request) = 0;
};

// One chunk of a chunked answer: its size in hex, the payload, and the line ends around it.
std::string chunk(std::string_view payload);

class Server;
struct SpillBudget;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    enum class State { Head, Body, Waiting, Writing, Streaming, Closing, Closed };

    Connection(std::shared_ptr<Loop> loop, asio::ip::tcp::socket socket, Server& server);

    void start();

    // Reads the body of the request being served and hands it to Routes::on_body, for a route
    // that decided only later (off the I/O thread) that it wants the body. On the I/O thread.
    void read_body();

    // Writes the answer to the request being served. Ignored when the connection has closed
    // or does not wait for one (a client that left while its command ran).
    void answer(Response response);

    // Turns the connection into an event stream: the stream's head, then `first` as its first
    // chunk. Later frames come through push().
    void start_stream(std::string_view first);
    // Queues one pre-framed chunk; a reader that falls `max_queued` bytes behind is dropped,
    // since it would otherwise hold unbounded memory.
    void push(const std::shared_ptr<const std::string>& chunk);
    // Ends the stream with its last chunk, then closes.
    void end_stream();

    // Closes the socket at once.
    void close();

    // Caps the body of the request being served below the server's limit (from on_head).
    void limit_body(std::uint64_t max_bytes);
    // Raises what the connection's client has shown of itself (a verified credential); it never
    // drops for the life of the connection. Naming a peer proves nothing: anyone can. A proven
    // client also vouches for its address (see ServerLimits::vouched_spill).
    void raise_standing(Standing standing);
    Standing standing() const { return standing_; }
    // For the request being served only: its credentials, for the client named `claimant`, check
    // out as far as they can before its body (one that covers the body cannot be checked until it
    // is whole). Its body still counts as unproven for what it may hold. Naming a client proves
    // nothing, so such a body is cut off for a newcomer after every stranger's, but before any
    // connection of a proven client; unless it comes from the address where the claimant last
    // proved itself (`at_home`): then it is never cut off for a newcomer. One claimant holds at
    // most ServerLimits::max_claims_per_client such bodies at once: false when it already does,
    // and the request is to be refused. Cleared by the next request.
    bool claim_request(std::string claimant, bool at_home);

    State state() const { return state_; }
    bool idle() const { return state_ == State::Head && buffer_.empty() && discard_ == 0; }
    bool reading_head() const { return state_ == State::Head && !buffer_.empty(); }
    // How cheaply the server can let this connection go to make room: lower first; nullopt
    // for a connection that is never taken (an answer in progress, a stream, a proven body).
    std::optional<int> eviction_rank() const;
    Clock::time_point last_active() const { return last_active_; }
    std::uint32_t address() const { return address_; }

    // Called by the server's sweep: drops a connection past its deadline and keeps a quiet
    // stream alive through proxies and client timeouts.
    void sweep(Clock::time_point now);

    static constexpr std::size_t kMaxQueued = 8u * 1024 * 1024;

private:
    void read_more();
    void process();
    void on_head_complete();
    void body_complete();
    void write_answer(bool keep_alive);
    void after_write(bool keep_alive);
    void write_stream();
    void shutdown_gracefully();
    void fail(int status, std::string_view why);
    // Answers "100 Continue" first when the client waits for it, then reads the body with `read`.
    void read_after_continue(bool send_continue, void (Connection::*read)());
    void read_body_piece();
    void extend_body_deadline();
    // Keeps an unproven client's body within its own share and what it borrowed from the
    // server's pool; false when the request was refused for it.
    bool hold_unproven_body();
    void repay_pool();
    // Moves what the body holds in memory to its file, charged to the server's disk budget;
    // false when the request was refused for it.
    bool start_spill();
    bool spill();
    void release_spill();
    bool spills() const;
    // The body's bytes so far, in memory and in its file.
    std::uint64_t body_size() const;
    void read_chunked();

    std::shared_ptr<Loop> loop_;  // first: the socket below needs the context while it is destroyed
    asio::ip::tcp::socket socket_;
    Server* server_;
    std::uint32_t address_ = 0;
    std::list<ConnectionPtr>::iterator table_entry_;
    std::chrono::milliseconds header_timeout_;
    std::chrono::milliseconds idle_timeout_;

    State state_ = State::Head;
    bool reading_ = false;      // one read at a time
    bool head_started_ = false; // the current request's first byte has arrived
    bool body_read_ = false;    // the routes asked for and got the body
    Clock::time_point deadline_;
    Clock::time_point last_active_;
    Clock::time_point body_started_;
    std::uint64_t body_length_ = 0;  // a declared body's length
    std::uint64_t body_limit_ = 0;   // the current request's body cap
    Standing standing_ = Standing::Stranger;
    bool claimed_ = false;           // see claim_request()
    bool claimed_at_home_ = false;
    std::string claimant_;
    std::uint64_t pool_held_ = 0;    // borrowed from the server's pool for an unproven body
    std::uint64_t spill_held_ = 0;   // charged to the server's disk budget for a spilled body
    SpillBudget* spill_budget_ = nullptr;  // the budget it is charged to
    std::array<char, 16 * 1024> chunk_{};
    std::string buffer_;        // bytes read and not yet consumed
    std::size_t scanned_ = 0;   // how far the head was searched for its end
    std::uint64_t discard_ = 0; // body bytes of an answered request still to skip
    enum class ChunkPart { Size, Data, DataEnd, Trailers };
    ChunkPart chunk_part_ = ChunkPart::Size;  // where a chunked body's decoding stands
    std::uint64_t chunk_left_ = 0;            // data bytes of the current chunk still to come
    Request request_;
    std::string head_;          // the answer's head, reused between requests
    std::string body_;          // the answer's body while it is written

    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t in_flight_ = 0;  // queue entries being written
    bool stream_ending_ = false;
    std::array<asio::const_buffer, 32> gather_{};

    friend class Server;
};

}  // namespace quorlen::headless_host::http
