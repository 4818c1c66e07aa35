#include "net/sse.h"

#include <cstring>

namespace quorlen::net {
namespace {

std::string_view trim_ascii_ws(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Length of the first complete event of `text` with its blank line, or 0. Whichever of "\n\n"
// and "\r\n\r\n" begins first ends the event; both hold a line feed followed by the rest of the
// terminator, so one pass over the line feeds finds it.
std::size_t event_length(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!p || p + 1 >= end) return 0;
        if (p[1] == '\n') return static_cast<std::size_t>(p - begin) + 2;
        if (p > begin && p[-1] == '\r' && p[1] == '\r' && p + 2 < end && p[2] == '\n')
            return static_cast<std::size_t>(p - begin) + 3;
        ++p;
    }
    return 0;
}

// Reads the fields of one event. A single data line stays a view of `text`; further lines are
// joined in `scratch`.
SseEventView parse_event(std::string_view text, std::string& scratch) {
    SseEventView ev;
    bool have_data = false, joined = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ':') continue;
        if (line.starts_with("event:")) {
            ev.event = trim_ascii_ws(line.substr(6));
        } else if (line.starts_with("data:")) {
            std::string_view piece = line.substr(5);
            if (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            if (!have_data) {
                ev.data = piece;
                have_data = true;
            } else {
                if (!joined) {
                    scratch.assign(ev.data);
                    joined = true;
                }
                scratch += '\n';
                scratch.append(piece);
            }
        }
    }
    if (joined) ev.data = scratch;
    return ev;
}

}  // namespace

bool SseSplitter::next(SseEventView& out) {
    std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
    std::size_t length = event_length(rest);
    if (length == 0) {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        return false;
    }
    out = parse_event(rest.substr(0, length), scratch_);
    start_ += length;
    return true;
}

std::vector<SseEvent> sse_split_events(std::string& buffer) {
    std::vector<SseEvent> events;
    std::string scratch;
    std::size_t start = 0;
    while (std::size_t length = event_length(std::string_view(buffer).substr(start))) {
        auto view = parse_event(std::string_view(buffer).substr(start, length), scratch);
        events.push_back(SseEvent{std::string(view.data),
                                  view.event ? std::optional<std::string>(std::string(*view.event)) : std::nullopt});
        start += length;
    }
    if (start > 0) buffer.erase(0, start);
    return events;
}

}  // namespace quorlen::net
