#pragma once
// The bridge's listener: accepts connections on the I/O thread, keeps the table of open ones,
// enforces the connection caps and runs the sweep that drops clients past their deadlines.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/result.h"
#include "headless_host/connection.h"

namespace quorlen::headless_host::http {

struct ServerLimits {
    Limits request;
    Timeouts timeouts;
    std::size_t max_connections = 256;
    std::size_t max_per_address = 128;
    // Open event streams, all clients together: past it a new stream ends the oldest one, so
    // readers that never read cannot take the room commands need.
    std::size_t max_streams = 32;
    // Bodies still arriving from one address: past it a request whose body is not already
    // here is refused with 503, so slow senders cannot take the room commands need.
    std::size_t max_bodies_per_address = 32;
    // Unproven bodies arriving at once that claim one client (Connection::claim_request). Past
    // it a claim from the address where the client last proved itself takes the place of one
    // from elsewhere, and any other claim is refused.
    std::size_t max_claims_per_client = 4;
    // Bodies from clients that have not proven who they are (a credential that covers the body
    // can only be checked once the body is whole): each may hold `unproven_body` bytes of its
    // own and borrow more from `unproven_body_pool`, one budget shared by all of them. A body
    // past what the pool can lend is refused with 503, one that could never fit with 413, so a
    // crowd of strangers holds at most the pool plus its own small shares. 0: no such bound.
    std::uint64_t unproven_body = 0;
    std::uint64_t unproven_body_pool = 0;
    // Where an unproven body goes once it outgrows what it may hold in memory: an unnamed file
    // in `unproven_spill_folder` (a private folder), all such files together holding at most
    // `unproven_spill` bytes. The budget is shared fairly by source address: once it is spent, an
    // address holding less than an even share takes room from the address holding most beyond
    // its share (that address's largest body is cut off), and a body of an address past
    // its share is refused with 503. The route then finds the body in Request::body_file. 0 or no
    // folder: nothing spills, the pool is the bound.
    std::filesystem::path unproven_spill_folder;
    std::uint64_t unproven_spill = 0;
    // A budget of its own, shared the same way, for the spilled unproven bodies that come from an
    // address where a client has proven itself before (a paired device's upload on a fresh
    // connection): a crowd of strangers from any number of other addresses cannot take it. 0:
    // such bodies share the strangers' budget.
    std::uint64_t vouched_spill = 0;
};

// Disk held by spilled unproven bodies against one budget, by source address.
struct SpillBudget {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> by_address;  // only addresses holding some
    std::uint64_t held_by(std::uint32_t address) const {
        const auto it = by_address.find(address);
        return it == by_address.end() ? 0 : it->second;
    }
};

class Server {
public:
    Server(std::shared_ptr<Loop> loop, Routes& routes, ServerLimits limits);
    ~Server();

    // Listens on 127.0.0.1:`port` (0: an ephemeral port); the port listened on, or an error text.
    Result<std::uint16_t> listen(std::uint16_t port);
    // The same on `address` (an IPv4 or IPv6 literal).
    Result<std::uint16_t> listen(const std::string& address, std::uint16_t port);
    // Stops accepting; streams get their last chunk, every other connection is closed.
    void stop();
    // Stops accepting, but requests already under way (a body being read, an answer being
    // prepared or written) finish first; each connection closes after its answer.
    void drain();
    bool draining() const { return draining_; }
    std::size_t open_connections() const { return connections_.size(); }
    // What unproven bodies have borrowed from the shared pool.
    std::uint64_t unproven_pool_used() const { return unproven_pool_used_; }
    // What spilled unproven bodies hold on disk.
    std::uint64_t unproven_spill_used() const { return strangers_spill_.used + vouched_spill_.used; }
    // True once a client at `address` has proven itself on some connection.
    bool vouched(std::uint32_t address) const { return vouched_.contains(address); }

    const ServerLimits& limits() const { return limits_; }
    Routes& routes() { return routes_; }

private:
    friend class Connection;
    void accept();
    bool make_room(std::uint32_t address);
    // Whether `asking` may hold one more body claiming its claimant (see max_claims_per_client).
    bool admit_claim(Connection& asking);
    // Ends the oldest streams until a new one fits under max_streams.
    void room_for_stream(const Connection& opening);
    // Bodies being read from `address`, not counting `asking`.
    std::size_t bodies_in_progress(std::uint32_t address, const Connection& asking) const;
    // Lends `bytes` of the unproven bodies' pool; false when it has not that much left.
    bool borrow_unproven(std::uint64_t bytes);
    void repay_unproven(std::uint64_t bytes);
    // The budget a body from `address` spills against, from its first spilled byte on.
    SpillBudget& spill_budget_for(std::uint32_t address);
    // Charges `bytes` of `budget` to `asking`'s address, making room as said at
    // ServerLimits::unproven_spill; false when the body must be refused.
    bool charge_spill(const Connection& asking, SpillBudget& budget, std::uint64_t bytes);
    void repay_spill(SpillBudget& budget, std::uint32_t address, std::uint64_t bytes);
    void vouch(std::uint32_t address) { vouched_.insert(address); }
    void refuse(asio::ip::tcp::socket socket);
    void remove(Connection& connection);
    void arm_sweep();

    std::shared_ptr<Loop> loop_;
    Routes& routes_;
    ServerLimits limits_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    asio::steady_timer sweep_;
    bool sweeping_ = false;
    bool stopped_ = false;
    bool draining_ = false;
    std::list<ConnectionPtr> connections_;
    std::unordered_map<std::uint32_t, std::size_t> per_address_;
    std::size_t refusing_ = 0;
    std::uint64_t unproven_pool_used_ = 0;
    SpillBudget strangers_spill_;
    SpillBudget vouched_spill_;
    // Addresses where a client has proven itself. Only a client holding a credential adds one,
    // so the set stays as small as the clients that hold one.
    std::unordered_set<std::uint32_t> vouched_;
};

}  // namespace quorlen::headless_host::http
