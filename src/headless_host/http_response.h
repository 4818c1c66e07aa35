#pragma once
// An answer the bridge writes, and the status line and headers that go before its body.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::headless_host::http {

struct Response {
    int status = 200;
    // A fixed type such as "application/json"; left empty when `headers` names one.
    std::string_view content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // end the connection once this answer is written

    static Response json(int status, std::string body) { return {status, "application/json", std::move(body), {}, false}; }
    static Response text(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body), {}, false}; }
};

std::string_view reason_phrase(int status);

// Appends the status line and headers (with Content-Length of `body_size`) to `out`.
// `minor_version` is the request's; an HTTP/1.0 client is told when the connection stays open.
void append_head(std::string& out, const Response& response, std::size_t body_size, bool keep_alive,
                 int minor_version);

}  // namespace quorlen::headless_host::http
