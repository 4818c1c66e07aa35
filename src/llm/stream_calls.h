#pragma once
// The streamed answers under way that a view can stop by the id it gave them: leaving a chat or
// pressing stop closes the transfer, so the model server frees its slot instead of writing an
// answer nobody reads.
#include <memory>
#include <optional>
#include <string>

#include "lib/fwd.h"
#include "net/http_client.h"

namespace quorlen::llm {

// The registration of one call for as long as it runs. Without an id the call cannot be stopped
// from outside (its flag exists all the same).
class StreamCall {
public:
    explicit StreamCall(std::optional<std::string> id);
    ~StreamCall();
    StreamCall(const StreamCall&) = delete;
    StreamCall& operator=(const StreamCall&) = delete;

    const std::shared_ptr<net::CancelFlag>& flag() const { return flag_; }

private:
    std::optional<std::string> id_;
    std::shared_ptr<net::CancelFlag> flag_;
};

// Stops the call(s) under that id. A cancel that comes before its call has started is kept for
// a while, so a view that leaves at once still stops it. True when a running call was stopped.
bool cancel_stream_call(const std::string& id);

// llm_cancel_stream {requestId}
void register_stream_call_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::llm
