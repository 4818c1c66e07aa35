#pragma once
// Server-sent event framing: complete events are cut from the front of a reader's buffer.
#include <optional>
#include <string>
#include <vector>

namespace quorlen::net {

struct SseEvent {
    std::string data;                 // the data lines joined with "\n"
    std::optional<std::string> event; // the event name, when the event has one
};

// Removes every complete event (ended by a blank line, "\n\n" or "\r\n\r\n") from the front of
// `buffer` and returns them in order; an unterminated event stays in the buffer.
std::vector<SseEvent> sse_split_events(std::string& buffer);

}  // namespace quorlen::net
