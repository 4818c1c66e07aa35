#include "headless_host/server.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <vector>

namespace quorlen::headless_host::http {

namespace {

constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
    "Retry-After: 1\r\nConnection: close\r\n\r\ntoo many connections";

// A refused connection: the refusal is written, then what the client still sends is read
// for a moment so that the kernel does not reset the connection before the client reads it.
struct Refusal : std::enable_shared_from_this<Refusal> {
    explicit Refusal(asio::ip::tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::array<char, 4096> sink{};

    void start() {
        auto self = shared_from_this();
        timer.expires_after(std::chrono::seconds(1));
        timer.async_wait([self](std::error_code) {
            std::error_code ec;
            self->socket.close(ec);
        });
        asio::async_write(socket, asio::buffer(kTooMany.data(), kTooMany.size()), [self](std::error_code ec, std::size_t) {
            if (ec) return self->done();
            self->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            self->drain();
        });
    }
    void drain() {
        socket.async_read_some(asio::buffer(sink), [self = shared_from_this()](std::error_code ec, std::size_t) {
            if (ec) return self->done();
            self->drain();
        });
    }
    void done() {
        std::error_code ec;
        socket.close(ec);
        timer.cancel();
    }
};

}  // namespace

Server::Server(std::shared_ptr<Loop> loop, Routes& routes, ServerLimits limits)
    : loop_(std::move(loop)),
      routes_(routes),
      limits_(limits),
      acceptor_(loop_->context),
      accept_retry_(loop_->context),
      sweep_(loop_->context) {
    strangers_spill_.limit = limits_.unproven_spill;
    vouched_spill_.limit = limits_.vouched_spill;
}

Server::~Server() {
    stop();
    while (!connections_.empty()) {
        ConnectionPtr c = connections_.front();
        c->close();
    }
}

Result<std::uint16_t> Server::listen(std::uint16_t port) { return listen("127.0.0.1", port); }

Result<std::uint16_t> Server::listen(const std::string& address, std::uint16_t port) {
    std::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) return fail("invalid address " + address);
    asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    // A deep backlog: a burst of clients waits in the kernel for the I/O thread, never refused.
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    auto bound = acceptor_.local_endpoint(ec);
    if (ec) return fail(ec.message());
    accept();
    return bound.port();
}

void Server::accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
        // An aborted accept may come after the server is gone: look at nothing of it then.
        if (ec == asio::error::operation_aborted || stopped_) return;
        if (ec) {
            // Out of descriptors or a similar passing fault: try again shortly rather than spin.
            accept_retry_.expires_after(std::chrono::milliseconds(100));
            accept_retry_.async_wait([this](std::error_code wait) {
                if (!wait && !stopped_) accept();
            });
            return;
        }
        std::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        const std::uint32_t address = !peer_ec && peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
        if (!make_room(address)) {
            std::make_shared<Refusal>(std::move(socket))->start();
        } else {
            auto connection = std::make_shared<Connection>(loop_, std::move(socket), *this);
            connections_.push_back(connection);
            connection->table_entry_ = std::prev(connections_.end());
            ++per_address_[address];
            connection->start();
            arm_sweep();
        }
        accept();
    });
}

// At a cap, the connection that costs a client least to lose makes room: one closing or idle
// between requests (its client simply reconnects), else one that dawdles over a head or a body
// without having shown who it is, the one quiet longest first. Clients that proved a credential
// lose only an idle connection; streams, answers in progress and their bodies are never taken.
// A body whose credentials checked out as far as they can before it (Connection::claim_request)
// goes after every stranger's, before any connection of a proven client, and never when it comes
// from where its claimant last proved itself.
bool Server::make_room(std::uint32_t address) {
    const auto listed = per_address_.find(address);
    const bool over_total = connections_.size() >= limits_.max_connections;
    const bool over_address = listed != per_address_.end() && listed->second >= limits_.max_per_address;
    if (!over_total && !over_address) return true;
    ConnectionPtr victim;
    int victim_rank = 0;
    for (const auto& c : connections_) {
        if (over_address && c->address() != address) continue;
        const auto rank = c->eviction_rank();
        if (!rank) continue;
        if (!victim || *rank < victim_rank || (*rank == victim_rank && c->last_active() < victim->last_active())) {
            victim = c;
            victim_rank = *rank;
        }
    }
    if (!victim) return false;
    victim->close();
    return true;
}

// Device ids and the like travel in clear: a crowd can name a client as easily as the client
// itself. Its bodies are held to a few at once; the client's own, from where it last proved
// itself, pushes out one from elsewhere when they are all taken.
bool Server::admit_claim(Connection& asking) {
    std::vector<Connection*> holding;
    for (const auto& c : connections_)
        if (c.get() != &asking && c->claimed_ && c->claimant_ == asking.claimant_ && c->standing_ != Standing::Proven &&
            c->state() == Connection::State::Body)
            holding.push_back(c.get());
    if (holding.size() < limits_.max_claims_per_client) return true;
    if (!asking.claimed_at_home_) return false;
    Connection* away = nullptr;
    for (Connection* c : holding)
        if (!c->claimed_at_home_ && (!away || c->body_started_ > away->body_started_)) away = c;
    if (!away) return false;
    away->close();
    return true;
}

void Server::room_for_stream(const Connection& opening) {
    std::vector<ConnectionPtr> streams;
    for (const auto& c : connections_)
        if (c.get() != &opening && c->state() == Connection::State::Streaming) streams.push_back(c);
    if (streams.size() < limits_.max_streams) return;
    // The list keeps the order connections came in, so the first streams are the oldest.
    const std::size_t excess = streams.size() + 1 - std::max<std::size_t>(limits_.max_streams, 1);
    for (std::size_t i = 0; i < excess && i < streams.size(); ++i) streams[i]->close();
}

std::size_t Server::bodies_in_progress(std::uint32_t address, const Connection& asking) const {
    std::size_t n = 0;
    for (const auto& c : connections_)
        if (c.get() != &asking && c->address() == address && c->state() == Connection::State::Body) ++n;
    return n;
}

bool Server::borrow_unproven(std::uint64_t bytes) {
    if (bytes > limits_.unproven_body_pool - unproven_pool_used_) return false;
    unproven_pool_used_ += bytes;
    return true;
}

void Server::repay_unproven(std::uint64_t bytes) { unproven_pool_used_ -= std::min(bytes, unproven_pool_used_); }

SpillBudget& Server::spill_budget_for(std::uint32_t address) {
    return limits_.vouched_spill > 0 && vouched(address) ? vouched_spill_ : strangers_spill_;
}

// Unproven bodies are all alike to the server until their signatures are checked, so the disk
// they wait on is shared by where they come from: a crowd of connections from a few addresses
// cannot keep out an upload from another one.
bool Server::charge_spill(const Connection& asking, SpillBudget& budget, std::uint64_t bytes) {
    const std::uint32_t address = asking.address();
    while (bytes > budget.limit - budget.used) {
        const std::size_t holders = budget.by_address.size() + (budget.by_address.contains(address) ? 0 : 1);
        const std::uint64_t share = budget.limit / holders;
        if (budget.held_by(address) + bytes > share) return false;
        // The address holding most beyond its share gives up its largest body.
        std::uint32_t richest = address;
        std::uint64_t most = share;
        for (const auto& [other, held] : budget.by_address)
            if (other != address && held > most) {
                richest = other;
                most = held;
            }
        if (richest == address) return false;
        Connection* victim = nullptr;
        for (const auto& c : connections_)
            if (c->address() == richest && c->spill_budget_ == &budget && c->spill_held_ > 0 &&
                (!victim || c->spill_held_ > victim->spill_held_))
                victim = c.get();
        if (!victim) return false;
        // Closed, not answered: its read under way still writes into its body, which must stay
        // until the read is cancelled. Closing gives its bytes back at once.
        victim->close();
    }
    budget.used += bytes;
    budget.by_address[address] += bytes;
    return true;
}

void Server::repay_spill(SpillBudget& budget, std::uint32_t address, std::uint64_t bytes) {
    budget.used -= std::min(bytes, budget.used);
    if (auto it = budget.by_address.find(address); it != budget.by_address.end()) {
        it->second -= std::min(bytes, it->second);
        if (it->second == 0) budget.by_address.erase(it);
    }
}

void Server::remove(Connection& connection) {
    auto it = per_address_.find(connection.address());
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    connections_.erase(connection.table_entry_);
}

void Server::arm_sweep() {
    if (sweeping_ || (stopped_ && !draining_) || connections_.empty()) return;
    sweeping_ = true;
    auto tick = std::min(limits_.timeouts.header, limits_.timeouts.idle) / 4;
    tick = std::clamp(tick, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    sweep_.expires_after(tick);
    sweep_.async_wait([this](std::error_code ec) {
        // Only stop() cancels the sweep, and its aborted wait may run after the server is gone.
        if (ec) return;
        sweeping_ = false;
        if (stopped_ && !draining_) return;
        const auto now = Clock::now();
        for (auto it = connections_.begin(); it != connections_.end();) {
            ConnectionPtr c = *it++;  // the sweep may close (and unlist) it
            c->sweep(now);
        }
        arm_sweep();
    });
}

void Server::drain() {
    if (stopped_) return;
    stopped_ = true;
    draining_ = true;
    std::error_code ec;
    acceptor_.close(ec);
    accept_retry_.cancel();
    for (auto it = connections_.begin(); it != connections_.end();) {
        ConnectionPtr c = *it++;
        if (c->state() == Connection::State::Streaming) c->end_stream();
        else if (c->state() == Connection::State::Head) c->close();
    }
}

void Server::stop() {
    if (stopped_ && !draining_) return;
    stopped_ = true;
    draining_ = false;
    std::error_code ec;
    acceptor_.close(ec);
    accept_retry_.cancel();
    sweep_.cancel();
    for (auto it = connections_.begin(); it != connections_.end();) {
        ConnectionPtr c = *it++;
        if (c->state() == Connection::State::Streaming) c->end_stream();
        else c->close();
    }
}

}  // namespace quorlen::headless_host::http
