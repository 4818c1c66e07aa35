#include "headless_host/connection.h"

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "headless_host/server.h"

namespace quorlen::headless_host::http {

namespace {

// A refused request whose body is at most this size is read and dropped so the connection can
// serve the next request; a larger one ends the connection instead.
constexpr std::uint64_t kMaxDiscard = 1024 * 1024;

// Buffers grown by one large request are given back afterwards, so a connection that once
// carried a big body does not keep that memory while idle.
constexpr std::size_t kKeepCapacity = 256 * 1024;

// How long a closing connection reads what the client still sends, so that the kernel does
// not reset the connection before the client has read our last answer.
constexpr std::chrono::seconds kLinger{2};

// A stream with nothing to say for this long gets a comment line, so that clients and proxies
// that time out quiet connections keep it.
constexpr std::chrono::seconds kStreamPing{15};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

void release_if_large(std::string& s) {
    if (s.capacity() > kKeepCapacity) std::string().swap(s);
}

const std::shared_ptr<const std::string>& ping_chunk() {
    static const auto ping = std::make_shared<const std::string>(chunk(": keep-alive\n\n"));
    return ping;
}

}  // namespace

std::string chunk(std::string_view payload) {
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    std::string out;
    out.reserve(static_cast<std::size_t>(n) + payload.size() + 2);
    out.append(size, static_cast<std::size_t>(n));
    out += payload;
    out += "\r\n";
    return out;
}

std::shared_ptr<BodyFile> BodyFile::create(const std::filesystem::path& folder) {
    // Unnamed from the start where the file system allows it; else named only for the moment
    // between its creation and its unlinking.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = (folder / "body-XXXXXX").string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return nullptr;
    try {
        return std::shared_ptr<BodyFile>(new BodyFile(fd));
    } catch (const std::exception&) {
        ::close(fd);  // no SHA-256 to be had (libcrypto missing)
        return nullptr;
    }
}

BodyFile::BodyFile(int fd) : fd_(fd) {}

BodyFile::~BodyFile() { ::close(fd_); }

bool BodyFile::append(std::string_view bytes) {
    hash_.update(bytes.data(), bytes.size());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

void BodyFile::finish() { digest_ = hash_.finish(); }

std::optional<std::string> BodyFile::read_all() const {
    std::string out(static_cast<std::size_t>(size_), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return out;
}

Connection::Connection(std::shared_ptr<Loop> loop, asio::ip::tcp::socket socket, Server& server)
    : loop_(std::move(loop)),
      socket_(std::move(socket)),
      server_(&server),
      header_timeout_(server.limits().timeouts.header),
      idle_timeout_(server.limits().timeouts.idle) {
    std::error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec && peer.address().is_v4()) address_ = peer.address().to_v4().to_uint();
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    last_active_ = Clock::now();
    // Until its first byte arrives a connection is merely idle (browsers open spare ones).
    deadline_ = last_active_ + idle_timeout_;
}

void Connection::start() { read_more(); }

void Connection::read_more() {
    if (reading_ || state_ == State::Closed) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
        self->reading_ = false;
        if (self->state_ == State::Closed) return;
        if (ec) {
            self->close();
            return;
        }
        self->last_active_ = Clock::now();
        switch (self->state_) {
            case State::Closing:
            case State::Streaming:
                // Input is not read any more; reading only notices when the client leaves.
                self->read_more();
                return;
            default:
                self->buffer_.append(self->chunk_.data(), n);
                self->process();
        }
    });
}

void Connection::process() {
    if (state_ == State::Body) {
        read_chunked();
        return;
    }
    if (state_ != State::Head) return;
    if (discard_ > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(discard_, buffer_.size()));
        buffer_.erase(0, n);
        discard_ -= n;
        if (discard_ > 0) {
            read_more();
            return;
        }
    }
    if (buffer_.empty()) {
        read_more();
        return;
    }
    if (!head_started_) {
        // The head must be complete within a bounded time from its first byte, however
        // slowly it trickles in.
        head_started_ = true;
        deadline_ = Clock::now() + header_timeout_;
    }
    auto head = parse_head(buffer_, scanned_, server_->limits().request, request_);
    switch (head.status) {
        case HeadStatus::Incomplete:
            read_more();
            return;
        case HeadStatus::Invalid:
            fail(head.error_status, head.error);
            return;
        case HeadStatus::Complete:
            buffer_.erase(0, head.head_size);
            scanned_ = 0;
            head_started_ = false;
            on_head_complete();
            return;
    }
}

void Connection::on_head_complete() {
    state_ = State::Waiting;
    body_read_ = false;
    claimed_ = false;
    claimed_at_home_ = false;
    claimant_.clear();
    body_limit_ = server_->limits().request.max_body;
    deadline_ = Clock::time_point::max();
    auto self = shared_from_this();
    if (server_->routes().on_head(self, request_) == Routes::Next::ReadBody) read_body();
}

void Connection::limit_body(std::uint64_t max_bytes) { body_limit_ = std::min(body_limit_, max_bytes); }

void Connection::raise_standing(Standing standing) {
    standing_ = std::max(standing_, standing);
    if (standing_ == Standing::Proven && server_) server_->vouch(address_);
}

bool Connection::claim_request(std::string claimant, bool at_home) {
    if (!server_) return false;
    claimant_ = std::move(claimant);
    claimed_at_home_ = at_home;
    if (!server_->admit_claim(*this)) {
        claimant_.clear();
        claimed_at_home_ = false;
        return false;
    }
    claimed_ = true;
    return true;
}

std::optional<int> Connection::eviction_rank() const {
    const bool stranger = standing_ != Standing::Proven;
    switch (state_) {
        case State::Closing: return 0;
        case State::Head:
            if (idle()) return stranger ? 1 : 5;
            return stranger ? 2 : 6;
        case State::Body:
            // A body from a client that proved itself is never cut off for a newcomer, nor one that
            // claims a client from the address where that client last proved itself. Any other
            // claim goes after every stranger's body, but before a proven client's connection.
            if (!stranger || (claimed_ && claimed_at_home_)) return std::nullopt;
            return claimed_ ? 4 : 3;
        default: return std::nullopt;
    }
}

void Connection::read_body() {
    if (state_ != State::Waiting) return;
    if (request_.chunked && !server_->limits().request.chunked_bodies) {
        fail(411, "a request body needs a Content-Length");
        return;
    }
    const std::uint64_t length = request_.content_length.value_or(0);
    if (!request_.chunked && length > body_limit_) {
        fail(413, "request body too large");
        return;
    }
    if (const auto& limits = server_->limits(); limits.unproven_body > 0 && standing_ != Standing::Proven) {
        const std::uint64_t in_memory = limits.unproven_body + limits.unproven_body_pool;
        const std::uint64_t room = spills() ? std::max(server_->spill_budget_for(address_).limit, in_memory) : in_memory;
        if (length > room) {
            fail(413, "request body too large");
            return;
        }
    }
    // A body already here in whole takes no waiting; one still to come takes a place among the
    // few an address may have arriving at once.
    const bool waits = request_.chunked || length > buffer_.size();
    if (waits && server_->bodies_in_progress(address_, *this) >= server_->limits().max_bodies_per_address) {
        fail(503, "too many request bodies in progress");
        return;
    }
    state_ = State::Body;
    request_.body.clear();
    request_.body_file.reset();
    body_started_ = Clock::now();
    deadline_ = body_started_ + header_timeout_;
    if (request_.chunked) {
        chunk_part_ = ChunkPart::Size;
        chunk_left_ = 0;
        read_after_continue(request_.expect_continue, &Connection::read_chunked);
        return;
    }
    body_length_ = length;
    const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_.size()));
    request_.body.assign(buffer_, 0, have);
    buffer_.erase(0, have);
    if (!hold_unproven_body()) return;
    if (have == length) {
        body_complete();
        return;
    }
    read_after_continue(request_.expect_continue, &Connection::read_body_piece);
}

// The whole-request bound: a fixed allowance from the body's start, plus credit for the bytes
// that actually arrived. A trickle earns next to nothing, so it cannot restart its clock.
void Connection::extend_body_deadline() {
    // Every byte that arrived counts, the ones already moved to the body's file too.
    const std::uint64_t rate = server_->limits().timeouts.min_body_rate;
    const auto credit = rate == 0 ? std::chrono::milliseconds(0)
                                  : std::chrono::milliseconds(body_size() * 1000 / rate);
    deadline_ = body_started_ + header_timeout_ + credit;
}

void Connection::read_after_continue(bool send_continue, void (Connection::*read)()) {
    if (!send_continue) {
        (this->*read)();
        return;
    }
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), read](std::error_code ec, std::size_t) {
                          if (self->state_ != State::Body) return;
                          if (ec) {
                              self->close();
                              return;
                          }
                          ((*self).*read)();
                      });
}

// Reads the next piece of a declared body straight into it. The body grows only by what
// arrives (never by what the head declares), so a large announced length costs nothing
// until its bytes come.
void Connection::read_body_piece() {
    // An unproven client's body grows in small steps, so its buffer stays near what arrived.
    const std::size_t piece = standing_ == Standing::Proven ? 256 * 1024 : chunk_.size();
    auto& body = request_.body;
    const std::size_t have = body.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(body_length_ - body_size(), piece));
    body.resize(have + want);
    socket_.async_read_some(asio::buffer(body.data() + have, want),
                            [self = shared_from_this(), have](std::error_code ec, std::size_t n) {
                                if (self->state_ != State::Body) return;
                                if (ec) {
                                    self->close();
                                    return;
                                }
                                self->request_.body.resize(have + n);
                                self->last_active_ = Clock::now();
                                if (!self->hold_unproven_body()) return;
                                if (self->body_size() == self->body_length_) {
                                    self->body_complete();
                                    return;
                                }
                                self->extend_body_deadline();
                                self->read_body_piece();
                            });
}

// Decodes what has arrived of a chunked body: size lines, data, the line end after each chunk,
// then trailers up to a blank line. Extensions and trailers are read and dropped.
void Connection::read_chunked() {
    const std::uint64_t max_body = body_limit_;
    const std::size_t max_line = server_->limits().request.max_request_line;
    for (;;) {
        if (chunk_part_ == ChunkPart::Data) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, buffer_.size()));
            request_.body.append(buffer_, 0, n);
            buffer_.erase(0, n);
            chunk_left_ -= n;
            if (!hold_unproven_body()) return;
            if (chunk_left_ > 0) break;
            chunk_part_ = ChunkPart::DataEnd;
        }
        const auto eol = buffer_.find("\r\n");
        if (eol == std::string::npos) {
            if (buffer_.size() > max_line) return fail(400, "malformed chunked body");
            break;
        }
        std::string_view line(buffer_.data(), eol);
        switch (chunk_part_) {
            case ChunkPart::DataEnd:
                if (!line.empty()) return fail(400, "malformed chunked body");
                chunk_part_ = ChunkPart::Size;
                break;
            case ChunkPart::Size: {
                std::string_view digits = line.substr(0, line.find(';'));
                while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.remove_suffix(1);
                std::uint64_t size = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
                    return fail(400, "malformed chunked body");
                if (size > max_body - body_size()) return fail(413, "request body too large");
                chunk_left_ = size;
                chunk_part_ = size == 0 ? ChunkPart::Trailers : ChunkPart::Data;
                break;
            }
            case ChunkPart::Trailers:
                if (line.empty()) {
                    buffer_.erase(0, eol + 2);
                    body_complete();
                    return;
                }
                // Trailers are bounded like a head; the count of their bytes so far is kept
                // where a chunk's remaining size was.
                chunk_left_ += eol + 2;
                if (chunk_left_ > server_->limits().request.max_head) return fail(431, "trailers too large");
                break;
            case ChunkPart::Data:
                break;
        }
        buffer_.erase(0, eol + 2);
    }
    extend_body_deadline();
    read_more();
}

bool Connection::spills() const {
    const auto& limits = server_->limits();
    return limits.unproven_spill > 0 && !limits.unproven_spill_folder.empty();
}

std::uint64_t Connection::body_size() const {
    return request_.body.size() + (request_.body_file ? request_.body_file->size() : 0);
}

bool Connection::hold_unproven_body() {
    if (request_.body_file) return spill();
    const auto& limits = server_->limits();
    if (limits.unproven_body == 0 || standing_ == Standing::Proven) return true;
    // A declared body that can never stay in memory goes to its file from the first byte, and
    // leaves the pool to the bodies that fit.
    const bool too_long = !request_.chunked && body_length_ > limits.unproven_body + limits.unproven_body_pool;
    if (!too_long || !spills()) {
        const std::uint64_t size = request_.body.size();
        const std::uint64_t beyond = size > limits.unproven_body ? size - limits.unproven_body : 0;
        if (beyond <= pool_held_) return true;
        if (beyond <= limits.unproven_body_pool && server_->borrow_unproven(beyond - pool_held_)) {
            pool_held_ = beyond;
            return true;
        }
        if (!spills()) {
            if (beyond > limits.unproven_body_pool) fail(413, "request body too large");
            else fail(503, "too many request bodies in progress");
            return false;
        }
    }
    return start_spill() && spill();
}

void Connection::repay_pool() {
    if (pool_held_ > 0 && server_) server_->repay_unproven(std::exchange(pool_held_, 0));
}

bool Connection::start_spill() {
    request_.body_file = BodyFile::create(server_->limits().unproven_spill_folder);
    if (request_.body_file) return true;
    fail(503, "no room for the request body");
    return false;
}

bool Connection::spill() {
    auto& body = request_.body;
    if (body.empty()) return true;
    if (!spill_budget_) spill_budget_ = &server_->spill_budget_for(address_);
    if (!server_->charge_spill(*this, *spill_budget_, body.size())) {
        fail(503, "too many request bodies in progress");
        return false;
    }
    spill_held_ += body.size();
    if (!request_.body_file->append(body)) {
        fail(503, "no room for the request body");
        return false;
    }
    // From here on the body holds one piece at a time: what it had grown to is given back.
    if (body.capacity() > chunk_.size()) std::string().swap(body);
    else body.clear();
    // What the body had borrowed in memory is on disk now.
    repay_pool();
    return true;
}

// The file goes (and, unnamed, leaves the disk) once no route holds it any more.
void Connection::release_spill() {
    request_.body_file.reset();
    if (spill_held_ > 0 && server_ && spill_budget_)
        server_->repay_spill(*spill_budget_, address_, std::exchange(spill_held_, 0));
    spill_budget_ = nullptr;
}

void Connection::body_complete() {
    if (request_.body_file) {
        if (!spill()) return;
        request_.body_file->finish();
    }
    state_ = State::Waiting;
    body_read_ = true;
    deadline_ = Clock::time_point::max();
    auto self = shared_from_this();
    server_->routes().on_body(self, request_);
}

void Connection::fail(int status, std::string_view why) {
    state_ = State::Waiting;
    // What arrived of a refused body is dropped now, not when the connection has finished closing.
    std::string().swap(request_.body);
    release_spill();
    auto response = Response::text(status, std::string(why));
    response.close = true;
    answer(std::move(response));
}

void Connection::answer(Response response) {
    if (state_ != State::Waiting || !server_) return;
    // The routes are done with the body: what it borrowed goes back to the pool and the disk.
    repay_pool();
    release_spill();
    bool keep_alive = request_.keep_alive && !response.close && !server_->draining();
    if (!body_read_) {
        // Answered before its body was read: skip the body to reach the next request, unless
        // it is large or the client waits for a "100 Continue" that will not come.
        const std::uint64_t length = request_.content_length.value_or(0);
        if (request_.chunked || length > kMaxDiscard || (request_.expect_continue && length > buffer_.size()))
            keep_alive = false;
        else
            discard_ = length;
    }
    head_.clear();
    append_head(head_, response, response.body.size(), keep_alive, request_.minor_version);
    body_ = std::move(response.body);
    const bool head_only = request_.method == "HEAD";
    state_ = State::Writing;
    deadline_ = Clock::now() + idle_timeout_;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                              head_only ? asio::const_buffer() : asio::buffer(body_)};
    auto self = shared_from_this();
    asio::async_write(
        socket_, buffers,
        [self](const std::error_code& ec, std::size_t) -> std::size_t {
            if (ec) return 0;
            // A large answer to a slow client is bounded by its progress, not by its size.
            self->deadline_ = Clock::now() + self->idle_timeout_;
            return 64 * 1024;
        },
        [self, keep_alive](std::error_code ec, std::size_t) {
            if (self->state_ != State::Writing) return;
            if (ec) {
                self->close();
                return;
            }
            self->after_write(keep_alive);
        });
}

void Connection::after_write(bool keep_alive) {
    body_.clear();
    release_if_large(body_);
    release_if_large(request_.body);
    release_if_large(buffer_);
    if (!keep_alive || (server_ && server_->draining())) {
        shutdown_gracefully();
        return;
    }
    state_ = State::Head;
    last_active_ = Clock::now();
    deadline_ = last_active_ + idle_timeout_;
    process();
}

void Connection::shutdown_gracefully() {
    if (state_ == State::Closed || state_ == State::Closing) return;
    state_ = State::Closing;
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    buffer_.clear();
    deadline_ = Clock::now() + kLinger;
    read_more();
}

void Connection::close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    repay_pool();
    release_spill();
    std::error_code ec;
    socket_.close(ec);
    queue_.clear();
    queued_bytes_ = 0;
    if (Server* server = std::exchange(server_, nullptr)) server->remove(*this);  // may end *this: last
}

void Connection::start_stream(std::string_view first) {
    if (state_ != State::Waiting) return;
    if (server_) server_->room_for_stream(*this);
    state_ = State::Streaming;
    deadline_ = Clock::time_point::max();
    std::string opening(kStreamHead);
    opening += chunk(first);
    queued_bytes_ += opening.size();
    queue_.push_back(std::make_shared<const std::string>(std::move(opening)));
    write_stream();
    read_more();
}

void Connection::push(const std::shared_ptr<const std::string>& frame) {
    if (state_ != State::Streaming || stream_ending_) return;
    if (queued_bytes_ + frame->size() > kMaxQueued) {
        close();
        return;
    }
    queued_bytes_ += frame->size();
    queue_.push_back(frame);
    write_stream();
}

void Connection::end_stream() {
    if (state_ != State::Streaming || stream_ending_) return;
    static const auto last = std::make_shared<const std::string>("0\r\n\r\n");
    queue_.push_back(last);
    queued_bytes_ += last->size();
    stream_ending_ = true;
    write_stream();
}

void Connection::write_stream() {
    if (in_flight_ > 0 || state_ != State::Streaming) return;
    if (queue_.empty()) {
        if (stream_ending_) shutdown_gracefully();
        return;
    }
    in_flight_ = std::min(queue_.size(), gather_.size());
    for (std::size_t i = 0; i < gather_.size(); ++i)
        gather_[i] = i < in_flight_ ? asio::buffer(*queue_[i]) : asio::const_buffer();
    asio::async_write(socket_, gather_, [self = shared_from_this()](std::error_code ec, std::size_t) {
        if (self->state_ != State::Streaming) return;
        if (ec) {
            self->close();
            return;
        }
        for (std::size_t i = 0; i < self->in_flight_; ++i) {
            self->queued_bytes_ -= self->queue_.front()->size();
            self->queue_.pop_front();
        }
        self->in_flight_ = 0;
        self->last_active_ = Clock::now();
        self->write_stream();
    });
}

void Connection::sweep(Clock::time_point now) {
    if (state_ == State::Streaming) {
        if (queue_.empty() && now - last_active_ >= kStreamPing) push(ping_chunk());
        return;
    }
    if (state_ == State::Closed || now < deadline_) return;
    if (state_ == State::Head && !buffer_.empty()) {
        fail(408, "the request head took too long");
        return;
    }
    close();
}

}  // namespace quorlen::headless_host::http
