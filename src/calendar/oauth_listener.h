#pragma once
// The one-shot loopback listener that receives the browser's redirect at the end of a sign-in
// and hands the authorization code to the waiting sign-in.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen {
class Runtime;
}

namespace quorlen::calendar {

// Carries at most one code from the listener to the sign-in. Closing it without a code (the
// listener ended, or the redirect carried none) is what the sign-in sees as a closed channel.
class CodeChannel {
public:
    void send(std::string code);
    void close();
    enum class Outcome { Code, Closed, TimedOut };
    // Waits until a code arrives, the channel closes or `limit` passes.
    Outcome wait(std::chrono::milliseconds limit, std::string& code);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> code_;
    bool closed_ = false;
};

struct OAuthListener {
    std::uint16_t port = 0;
    std::shared_ptr<CodeChannel> channel;
};

inline constexpr std::chrono::milliseconds kListenerLifetime = std::chrono::seconds(300);

// Binds 127.0.0.1 on a port the system picks and serves, on a thread of the runtime's blocking
// pool, requests one at a time until the redirect on "/oauth/{provider}" that carries
// `expected_state` arrives or `lifetime` has passed since the task began.
Result<OAuthListener> start_oauth_listener(Runtime& runtime, std::string_view provider, std::string expected_state,
                                           std::chrono::milliseconds lifetime = kListenerLifetime);

// "%XX" with two hex digits decodes, "+" becomes a space; every other byte, and a "%" that
// does not start a full escape, stays as it is.
std::string percent_decode_value(std::string_view text);

// The page the browser shows after a redirect that carried a code.
std::string_view connected_page();

}  // namespace quorlen::calendar
