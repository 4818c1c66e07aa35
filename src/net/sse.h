#pragma once
// Server-sent event framing: complete events are cut from the front of a reader's buffer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::net {

struct SseEvent {
    std::string data;                 // the data lines joined with "\n"
    std::optional<std::string> event; // the event name, when the event has one
};

// One event as the splitter hands it out: views into the splitter's buffer (or its scratch text
// when several data lines had to be joined), valid until the next call to the splitter.
struct SseEventView {
    std::string_view data;
    std::optional<std::string_view> event;
};

// Cuts events out of a growing buffer in place. Text is appended to buffer(); next() hands out
// each complete event (ended by a blank line, "\n\n" or "\r\n\r\n") in order, and an unfinished
// event stays for the text that completes it. A stream of tokens therefore costs no copy per event.
class SseSplitter {
public:
    std::string& buffer() { return buffer_; }
    // False when no complete event is left (the consumed front is dropped then).
    bool next(SseEventView& out);

private:
    std::string buffer_;
    std::size_t start_ = 0;
    std::string scratch_;
};

// Removes every complete event from the front of `buffer` and returns them in order; an
// unterminated event stays in the buffer.
std::vector<SseEvent> sse_split_events(std::string& buffer);

}  // namespace quorlen::net
