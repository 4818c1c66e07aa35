#pragma once
// SIGTERM and SIGINT seen on a thread of their own. A host's event loop may be held by a
// synchronous command that waits on a child process (a transcription runs for minutes): a stop
// signal handled by that loop would only be seen once the command has ended. Here it is seen at
// once, so the children can be ended and the command returns.
#include <functional>
#include <thread>

namespace quorlen::platform {

class StopSignals {
public:
    // From construction on, each SIGTERM or SIGINT calls `on_stop` on the watcher's thread
    // (not in the signal handler), one call at a time. One instance at a time per process.
    explicit StopSignals(std::function<void()> on_stop);
    // Puts the earlier handlers back and waits for a call under way to end.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    std::function<void()> on_stop_;
    std::thread watcher_;
};

}  // namespace quorlen::platform
