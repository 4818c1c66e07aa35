#pragma once
// The sync HTTP server: one listener with its own threads, started and stopped by the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "sync/state.h"

namespace quorlen::sync {

class ServerHandle {
public:
    virtual ~ServerHandle() = default;
    virtual std::uint16_t port() const = 0;
    // Closes the listener at once; requests in progress finish on the server's own threads.
    virtual void stop() = 0;
};

// Binds `address`:`port` (0: an ephemeral port) and serves on a thread of its own until stopped.
// `request_timeout` bounds a request head, and a body before the credit its bytes earn;
// `unproven_spill` is the disk budget of bodies waiting for their signature check. `on_end` runs
// on that thread when serving has ended. An error text when the bind fails.
Result<std::shared_ptr<ServerHandle>> start_server(SyncServerState state, const std::string& address,
                                                   std::uint16_t port, std::chrono::milliseconds request_timeout,
                                                   std::uint64_t unproven_spill, std::function<void()> on_end);

// Percent-decodes a path segment; nullopt when the result is not valid UTF-8. Malformed escapes
// stay as they are.
std::optional<std::string> percent_decode_utf8(std::string_view segment);

}  // namespace quorlen::sync
