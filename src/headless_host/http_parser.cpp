/*
 * Turns the raw bytes at the front of a connection's buffer into a Request, or into an HTTP error
 * status with a reason. parse_head() looks for the blank line that ends the head, checks the
 * request line, then passes the header lines one by one to take_header(), which sets the typed
 * fields. The raw header lines are kept as well, and Request::header() searches them on demand.
 * Body bytes are not read here: a complete result gives the offset at which they start.
 */
#include "headless_host/http_parser.h"

#include <algorithm>
#include <charconv>

#include "core/percent_decode.h"

namespace quorlen::headless_host::http {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The view built from the literal leaves out its terminating NUL, so a NUL byte is not a token
    // character.
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because std::equal takes no end for `b` and would read past a shorter
// one.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// CR and LF are left in place, so the value check in take_header() still sees a stray one.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

HeadResult invalid(int status, std::string_view why) { return {HeadStatus::Invalid, 0, status, why}; }

// Reads one header into `out`. Only the headers the bridge acts on are kept; a repeated one of
// them is refused, since two Hosts or two lengths mean a confused or hostile client.
std::optional<HeadResult> take_header(std::string_view line, Request& out, bool& seen_host, bool& seen_auth) {
    // front() needs a non-empty line; parse_head() ensures it, since an empty line would already
    // have ended the head.
    if (line.front() == ' ' || line.front() == '\t') return invalid(400, "folded header line");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return invalid(400, "malformed header line");
    std::string_view name = line.substr(0, colon);
    // A space before the colon fails here too: "Host : x" is refused, not read as Host.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return invalid(400, "malformed header name");
    std::string_view value = trim(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r' || c == '\n'; }))
        return invalid(400, "malformed header value");

    if (iequals(name, "host")) {
        if (seen_host) return invalid(400, "repeated Host header");
        seen_host = true;
        out.host.assign(value);
    } else if (iequals(name, "authorization")) {
        if (seen_auth) return invalid(400, "repeated Authorization header");
        seen_auth = true;
        out.authorization.assign(value);
    } else if (iequals(name, "content-length")) {
        std::uint64_t n = 0;
        // from_chars takes no sign or leading space, stops early on "12ab" so `end` falls short,
        // and reports overflow through `ec`.
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size())
            return invalid(400, "malformed Content-Length");
        // A repeat with the same number passes; only a different one is refused.
        if (out.content_length && *out.content_length != n) return invalid(400, "conflicting Content-Length");
        out.content_length = n;
    } else if (iequals(name, "transfer-encoding")) {
        if (!iequals(value, "identity")) out.chunked = true;
    } else if (iequals(name, "connection")) {
        // Walks the comma-separated options, overriding the default parse_head() took from the
        // version; unknown options are skipped.
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view option = trim(value.substr(0, comma));
            if (iequals(option, "close")) out.keep_alive = false;
            else if (iequals(option, "keep-alive")) out.keep_alive = true;
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        }
    } else if (iequals(name, "expect")) {
        out.expect_continue = iequals(value, "100-continue");
    }
    return std::nullopt;
}

}  // namespace

// take_header() writes only the fields whose headers are present, so anything left here would
// carry over from the previous request, credentials included.
void Request::clear() {
    method.clear();
    target.clear();
    minor_version = 1;
    host.clear();
    authorization.clear();
    content_length.reset();
    chunked = false;
    expect_continue = false;
    keep_alive = true;
    body.clear();
    body_file.reset();
    fields.clear();
}

std::string_view Request::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// Gives the first match in arrival order; a header present with no value yields an empty view, an
// absent one nullopt.
std::optional<std::string_view> Request::header(std::string_view name) const {
    std::string_view rest = fields;
    while (!rest.empty()) {
        const auto eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) return trim(line.substr(colon + 1));
    }
    return std::nullopt;
}

// `scanned` carries the search position between calls on a growing buffer and must be 0 for a new
// head, as completion does not reset it.
HeadResult parse_head(std::string_view buffer, std::size_t& scanned, const Limits& limits, Request& out) {
    // Steps back three bytes because the terminator may be split between reads: with 40 bytes
    // scanned ending in "\r\n\r", the search resumes at 37 and finds it once "\n" arrives.
    const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
    const std::size_t end = buffer.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
        scanned = buffer.size();
        const std::size_t first_line = buffer.find("\r\n");
        // With no line end yet, the whole buffer counts as the request line, so an endless one is
        // refused while still arriving.
        if ((first_line == std::string_view::npos ? buffer.size() : first_line) > limits.max_request_line)
            return invalid(414, "request line too long");
        if (buffer.size() > limits.max_head) return invalid(431, "request head too large");
        return {};
    }
    if (end + 4 > limits.max_head) return invalid(431, "request head too large");

    out.clear();
    // Keeps the last line's CRLF, so each search for a line end below succeeds and `next` is never
    // npos.
    std::string_view head = buffer.substr(0, end + 2);
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    if (line.size() > limits.max_request_line) return invalid(414, "request line too long");

    // METHOD SP request-target SP HTTP/1.x
    const auto sp1 = line.find(' ');
    // Passes npos through, since npos + 1 would wrap to 0 and restart the search at the front.
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return invalid(400, "malformed request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
        return invalid(400, "malformed method");
    if (target.empty() || target.front() != '/' ||
        std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
        return invalid(400, "malformed request target");
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.')
        return invalid(400, "malformed HTTP version");
    // A well-formed but different version such as "HTTP/2.0" gets 505, while a misshapen one got
    // 400 above.
    if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return invalid(505, "HTTP version not supported");
    out.method.assign(method);
    out.target.assign(target);
    out.minor_version = version[7] - '0';
    // HTTP/1.1 persists by default and 1.0 does not; this must precede the header loop, where
    // Connection may change it.
    out.keep_alive = out.minor_version == 1;

    bool seen_host = false, seen_auth = false;
    std::size_t count = 0;
    for (std::size_t pos = eol + 2; pos < head.size();) {
        std::size_t next = head.find("\r\n", pos);
        std::string_view header = head.substr(pos, next - pos);
        pos = next + 2;
        if (++count > limits.max_headers) return invalid(431, "too many headers");
        if (auto bad = take_header(header, out, seen_host, seen_auth)) return *bad;
    }
    // Checked after the loop because the two headers can come in either order.
    if (out.chunked && out.content_length) return invalid(400, "both Content-Length and Transfer-Encoding");
    out.fields.assign(head.substr(eol + 2));
    return {HeadStatus::Complete, end + 4, 0, {}};
}

std::optional<std::string> percent_decode(std::string_view text) {
    return quorlen::percent_decode(text, PercentPlus::Literal, PercentEscapes::Strict);
}

}  // namespace quorlen::headless_host::http
