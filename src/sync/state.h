#pragma once
// The sync service's run-time state (SyncServiceState), what its HTTP handlers share with the
// commands (SyncShared) and the per-server view the handlers receive (SyncServerState).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/guarded.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "sync/mdns.h"

namespace quorlen::sync {

inline constexpr std::uint16_t kDefaultPort = 8765;
inline constexpr std::uint64_t kPairingCodeLifetime = 180;
// Wrong codes one network address may send before it is shut out of pairing for a while, so
// a stranger guessing codes neither walks through six digits nor spoils the code the user is
// reading out to a device at another address.
inline constexpr int kMaxWrongCodesPerAddress = 5;
inline constexpr std::uint64_t kPairingLockout = 300;  // seconds
// Wrong codes from all addresses together while codes are live; one more voids them all, the
// last stop for a guesser with many addresses.
inline constexpr int kMaxFailedPairings = 100;
// A signature is good for 120 s either side of its time stamp, so a replayed write must be
// remembered for 240 s.
inline constexpr std::int64_t kReplayWindow = 240;
// What unproven bodies that went to unnamed files (see handlers.h) hold on disk together.
inline constexpr std::uint64_t kUnprovenSpill = 1ull << 30;
// What such bodies hold on disk together when they come from an address where a paired device
// has proven itself (see ServerLimits::vouched_spill).
inline constexpr std::uint64_t kVouchedSpill = 1ull << 30;

struct PairingStrikes {
    int wrong = 0;                  // wrong codes since `since`
    std::uint64_t since = 0;        // the first of them (Unix seconds)
    std::uint64_t locked_until = 0; // no code is looked at from the address until then
};

struct PairingCodes {
    std::map<std::string, std::uint64_t> codes;  // code -> expiry (Unix seconds)
    int failed_attempts = 0;
    std::map<std::uint32_t, PairingStrikes> strikes;  // by IPv4 address (host order)
};

struct ReplayCache {
    std::map<std::pair<std::string, std::string>, std::int64_t> seen;  // (device, signature) -> forget after
};

// Shared by the commands and every server the service starts (never points back at the service).
struct SyncShared {
    Guarded<PairingCodes> pairing_codes;
    Guarded<ReplayCache> replay;
    std::atomic<bool> running{false};
    // Which start the current server belongs to: only that server clears `running` when it ends.
    std::atomic<std::uint64_t> generation{0};
    // The port the current server listens on (differs from `port` when that is 0).
    std::atomic<std::uint16_t> bound_port{0};
    // The Unix time signatures are checked at; 0 means the system clock. Tests set it to reach the
    // edges of the signing window without waiting for them.
    std::atomic<std::int64_t> signing_clock{0};
    // Where each device last proved itself (a verified request, or pairing): IPv4, host order. An
    // upload from there that names the device is its own until shown otherwise (see check_head).
    Guarded<std::map<std::string, std::uint32_t>> proven_at;
    // For every push being applied in steps, the log's last seq before it began (see handle_pull).
    // Added under the database lock before the push's first step commits, and read by pulls under
    // that lock, so no pull sees a step without its fence.
    Guarded<std::multiset<std::int64_t>> push_fences;
    // Pauses that tests use to put a request at a chosen point of another one; unset in the
    // product, and set before the server serves. `before_pull_waits` runs as a pull is about to
    // take the database lock; `between_push_steps` after a step of a stepped push has committed
    // and given the lock up, with the number of ops done so far.
    std::function<void()> before_pull_waits;
    std::function<void(std::size_t)> between_push_steps;
};

class ServerHandle;

struct SyncServiceState {
    SyncServiceState();
    ~SyncServiceState();
    SyncServiceState(const SyncServiceState&) = delete;
    SyncServiceState& operator=(const SyncServiceState&) = delete;

    std::shared_ptr<SyncShared> shared = std::make_shared<SyncShared>();
    Guarded<std::unique_ptr<MdnsResponder>> mdns_handle;
    // The running server; taking it out and stopping it is the shutdown signal.
    Guarded<std::shared_ptr<ServerHandle>> shutdown_tx;
    Guarded<std::uint16_t> port{kDefaultPort};
    std::atomic<bool> enabled{false};

    // The product serves every IPv4 interface; tests serve loopback only.
    std::string bind_address = "0.0.0.0";
    // How long a request head, or a body before the credit its bytes earn, may take; tests
    // shorten it.
    std::chrono::milliseconds request_timeout{30'000};
    // What bodies waiting for their signature check may hold on disk; tests make it smaller.
    std::uint64_t unproven_spill = kUnprovenSpill;
    ResponderFactory responder_factory;

    // The port to report: the listening one while a server runs, else the configured one.
    std::uint16_t reported_port(std::uint16_t configured) const;
};

// What every route handler reads: fixed for the life of one server.
struct SyncServerState {
    std::optional<lib::AppHandle> app;
    std::string device_id;
    std::string display_name;
    std::shared_ptr<db::DbState> db;
    std::shared_ptr<SyncShared> service;
};

}  // namespace quorlen::sync
