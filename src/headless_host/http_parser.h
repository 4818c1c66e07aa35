#pragma once
// A small HTTP/1.1 request-head reader for the bridge. It reads only what the bridge needs
// (method, target, version and a handful of headers) and refuses anything over its size
// limits, so a client can never make the server buffer more than a bounded head.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::headless_host::http {

struct Limits {
    std::size_t max_request_line = 8 * 1024;
    std::size_t max_head = 32 * 1024;  // request line and headers together
    std::size_t max_headers = 100;
    std::size_t max_body = 64u * 1024 * 1024;
    // Bodies sent in chunks are decoded; otherwise such a request is refused with 411.
    bool chunked_bodies = false;
};

// One request. The strings keep their capacity between requests on a connection, so a
// keep-alive client costs no allocation per request for its head.
class BodyFile;

struct Request {
    std::string method;
    std::string target;  // as sent: path, percent escapes and query
    int minor_version = 1;
    std::string host;
    std::string authorization;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;           // Transfer-Encoding other than identity
    bool expect_continue = false;   // Expect: 100-continue
    bool keep_alive = true;         // from the version and the Connection header
    std::string body;
    // A body too large to keep in memory before its sender proved itself: then all of its bytes
    // are in this file and `body` is empty (see ServerLimits::unproven_spill).
    std::shared_ptr<BodyFile> body_file;
    // The header lines as received (each ending in CRLF), for servers that read more headers
    // than the ones kept above.
    std::string fields;

    void clear();
    // The target's path without its query.
    std::string_view path() const;
    // The first header named `name` (any case), its value without surrounding blanks.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HeadStatus { Incomplete, Complete, Invalid };

struct HeadResult {
    HeadStatus status = HeadStatus::Incomplete;
    std::size_t head_size = 0;  // bytes of the head (through the blank line) when Complete
    int error_status = 0;       // when Invalid: 400, 414, 431, 501 or 505
    std::string_view error;     // when Invalid: a short reason for the answer's body
};

// Reads a request head from the start of `buffer`. `scanned` carries how far an earlier call
// looked for the blank line, so a client that sends its head a byte at a time costs linear
// work, not quadratic.
HeadResult parse_head(std::string_view buffer, std::size_t& scanned, const Limits& limits, Request& out);

// Decodes %XX escapes; nullopt for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quorlen::headless_host::http
