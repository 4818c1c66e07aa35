#include "net/sse.h"

#include <string_view>

namespace quorlen::net {
namespace {

std::string_view trim_ascii_ws(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

SseEvent parse_event(std::string_view text) {
    SseEvent ev;
    bool have_data = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ':') continue;
        if (line.starts_with("event:")) {
            ev.event = std::string(trim_ascii_ws(line.substr(6)));
        } else if (line.starts_with("data:")) {
            std::string_view piece = line.substr(5);
            if (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            if (have_data) ev.data += '\n';
            ev.data.append(piece);
            have_data = true;
        }
    }
    return ev;
}

}  // namespace

std::vector<SseEvent> sse_split_events(std::string& buffer) {
    std::vector<SseEvent> events;
    std::size_t start = 0;
    while (true) {
        std::string_view rest(buffer.data() + start, buffer.size() - start);
        auto lf = rest.find("\n\n");
        // Only a "\r\n\r\n" that begins before the first "\n\n" can end the event.
        auto crlf = (lf == std::string_view::npos ? rest : rest.substr(0, lf + 3)).find("\r\n\r\n");
        if (lf == std::string_view::npos && crlf == std::string_view::npos) break;
        std::size_t end;
        if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
            end = crlf + 4;
        else
            end = lf + 2;
        events.push_back(parse_event(rest.substr(0, end)));
        start += end;
    }
    if (start > 0) buffer.erase(0, start);
    return events;
}

}  // namespace quorlen::net
