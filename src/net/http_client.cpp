/*
 * Sends HTTP requests through libcurl and hands the answer over piece by piece. HttpClient::send
 * checks the request, takes a Session from the client's pool, sets its options and drives the
 * transfer until the final head is in. The Response it returns owns the running transfer, and
 * next_piece drives it on for the body. No thread works in the background: bytes move while a
 * caller is inside send or next_piece, and the callbacks leave what they get in Response::Impl. A
 * Response destroyed after a complete, successful transfer gives its Session back to the pool.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "net/curl_library.h"
#include "net/utf8.h"

namespace quorlen::net {

namespace {
// Only reached once a request has loaded the library (every handle comes from it).
const CurlLibrary& curl() { return *curl_library(); }
}  // namespace

// A curl multi handle with its one easy handle. The multi handle owns the connection cache, so a
// session that goes back to the idle pool keeps its connection open for the next request.
struct Session {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The easy handle goes before the multi handle, and must already have been taken out of it,
    // which Response::Impl sees to. Either may be null when take could not create both.
    ~Session() {
        if (easy) curl().easy_cleanup(easy);
        if (multi) curl().multi_cleanup(multi);
    }
};

// The pool of idle sessions. Each running Response holds a shared pointer to it, so an answer may
// outlive the client that sent the request and still return its session.
struct HttpClient::Shared {
    std::mutex mutex;
    std::vector<std::unique_ptr<Session>> idle;
    // With 16 sessions waiting, a further one is destroyed instead of kept, which closes its
    // connections.
    static constexpr std::size_t kMaxIdle = 16;

    // Takes the session returned last, whose connection is the likeliest to be still open, or
    // makes a new one. Gives nullptr when libcurl cannot create a handle.
    std::unique_ptr<Session> take() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!idle.empty()) {
                auto s = std::move(idle.back());
                idle.pop_back();
                // Puts the options back to libcurl's defaults, among them the callback pointers
                // into the former request's state, which is gone by now. Open connections survive,
                // as they belong to the multi handle.
                curl().easy_reset(s->easy);
                return s;
            }
        }
        auto s = std::make_unique<Session>();
        s->multi = curl().multi_init();
        s->easy = curl().easy_init();
        if (!s->multi || !s->easy) return nullptr;
        return s;
    }

    void give_back(std::unique_ptr<Session> s) {
        std::lock_guard<std::mutex> lock(mutex);
        if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
    }
};

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Line ends are cut at the back only, where libcurl's header lines carry them. The result is a
// view into the input and lives no longer than it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// For requests that could not be built or started: the kind is Builder and `connecting` is false.
HttpError builder_error(std::string message) {
    return HttpError{HttpError::Kind::Builder, false, kBuilderError + std::move(message)};
}

// Words chosen so that the router's classification finds time-outs, refused connections and
// name look-up failures. The address is never part of the text.
HttpError make_error(CURLcode code, bool connected, long os_errno) {
    HttpError e;
    // A first guess that some cases overrule. After a redirect, `connected` is still true from the
    // first server; if the second server's name cannot be resolved, the error must nevertheless
    // say that it was connecting.
    e.connecting = !connected;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            e.kind = HttpError::Kind::Timeout;
            // The text tells the two time-outs apart because after connecting the server may
            // already have received the request and acted on it.
            e.message = connected ? kTimedOutAfterSend : kTimedOutConnecting;
            return e;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            e.kind = HttpError::Kind::Connect;
            e.connecting = true;
            e.message = std::string(kConnectFailed) + "dns error: failed to look up address information";
            return e;
        case CURLE_COULDNT_CONNECT:
            e.kind = HttpError::Kind::Connect;
            e.connecting = true;
            // libcurl has one code for all failed connections; the system's errno tells the
            // reasons apart.
            if (os_errno == ECONNREFUSED) e.message = std::string(kConnectFailed) + "tcp connect error: connection refused";
            else if (os_errno == EHOSTUNREACH) e.message = std::string(kConnectFailed) + "tcp connect error: no route to host";
            else if (os_errno == ENETUNREACH) e.message = std::string(kConnectFailed) + "tcp connect error: network is unreachable";
            else e.message = std::string(kConnectFailed) + "couldn't connect to server";
            return e;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            // A failed handshake or certificate check counts as a connection failure, since the
            // request itself has not gone out at that point.
            e.kind = HttpError::Kind::Connect;
            e.connecting = true;
            e.message = std::string(kConnectFailed) + "tls handshake failed: " + curl().easy_strerror(code);
            return e;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return builder_error("invalid URL");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            // The same network error is a broken body once a connection was made and a failed
            // connection before that.
            e.kind = connected ? HttpError::Kind::Body : HttpError::Kind::Connect;
            e.message = os_errno == ECONNRESET ? "connection reset by peer"
                                               : std::string("network error: ") + curl().easy_strerror(code);
            return e;
        case CURLE_PARTIAL_FILE:
            e.kind = HttpError::Kind::Body;
            e.message = "error decoding response body: connection closed before the message completed";
            return e;
        case CURLE_ABORTED_BY_CALLBACK:
            // Both ways to cancel end here: on_progress makes libcurl report this code, and
            // Impl::abort sets it by hand.
            e.kind = HttpError::Kind::Cancelled;
            e.message = kRequestCancelled;
            return e;
        case CURLE_GOT_NOTHING:
            e.kind = HttpError::Kind::Other;
            e.message = "connection closed before a response was received";
            return e;
        default:
            // Whatever has no case of its own lands here, for example a redirect chain longer than
            // the client allows.
            e.kind = HttpError::Kind::Other;
            e.message = std::string("network error: ") + curl().easy_strerror(code);
            return e;
    }
}

// The host as libcurl reads the address, so that the check and the connection agree on it.
bool is_loopback_address(const std::string& url) {
    CURLU* u = curl().url();
    if (!u) return false;
    // Stays false when the address cannot be parsed, so a doubtful address never counts as
    // loopback.
    bool loopback = false;
    char* host = nullptr;
    if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        std::string h = lower(host);
        loopback = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
        // libcurl allocated the string, so libcurl's own free must release it.
        curl().free(host);
    }
    curl().url_cleanup(u);
    return loopback;
}

// Each Latin-1 byte is its own code point, so bytes from 0x80 on become two UTF-8 bytes. For 0xE9
// (é), 0xC0 | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

}  // namespace

// All the state of one request. libcurl holds raw pointers to this object, so it lives on the
// heap: moving a Response moves the pointer to it and not the object.
struct Response::Impl {
    std::shared_ptr<HttpClient::Shared> shared;
    std::unique_ptr<Session> session;
    curl_slist* header_list = nullptr;
    // The request's body, not the answer's. libcurl reads it from here without a copy, so it must
    // stay unchanged until the transfer ends.
    std::string body;
    int status = 0;
    Headers headers;
    // Set once the final head is complete, or at the first body byte; send waits for it.
    bool head_done = false;
    bool follows_redirects = false;  // a 3xx head with a Location is not the answer: the library goes on
    // Once true it stays true for the whole request, redirects included. make_error uses it to
    // tell a failure while connecting from a later one.
    bool connected = false;
    // True while the easy handle is inside the multi handle, so that it is removed just once, by
    // abort or by the destructor.
    bool added = false;
    // Body bytes received and not yet taken by next_piece.
    std::string pending;
    bool paused = false;  // the body callback held data back until the reader takes `pending`
    bool finished = false;
    // Means something only once `finished` is true; until then it reads as success.
    CURLcode result = CURLE_OK;
    std::shared_ptr<const CancelFlag> cancel;
    std::function<bool()> abort_when;

    bool aborted() const { return (cancel && cancel->cancelled()) || (abort_when && abort_when()); }

    // The transfer is taken out first because it still uses the header list and the callbacks into
    // this object. An unfinished or failed one is not pooled: its session is destroyed along with
    // its connection.
    ~Impl() {
        if (session && added) curl().multi_remove_handle(session->multi, session->easy);
        if (header_list) curl().slist_free_all(header_list);
        // A fully read answer leaves its connection in the session's cache for reuse.
        if (session && finished && result == CURLE_OK && shared) shared->give_back(std::move(session));
    }

    // libcurl calls this for each header line, the blank one at the end of a head included.
    // Returning anything but the full length would make it fail the transfer.
    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            // One request can bring several heads: a 100 Continue, redirects, then the answer.
            // Each status line starts afresh, so that only the last head's fields remain.
            self->headers.clear();
            auto sp = line.find(' ');
            // Reads the three digits after the first space. In "HTTP/1.1 200 OK" the space is at 8
            // and the digits at 9 to 11; "HTTP/2 200" works alike. Anything but digits leaves the
            // former status in place.
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                int code = 0;
                for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                    char c = line[i];
                    if (c < '0' || c > '9') { code = -1; break; }
                    code = code * 10 + (c - '0');
                }
                if (code > 0) self->status = code;
            }
        } else if (trim(line).empty()) {
            // The blank line ends a head, but not always the last one. A 1xx head is interim, and
            // a 302 with a Location is followed when redirects are on. A 304 without a Location is
            // the answer itself.
            bool redirected = self->follows_redirects && self->status >= 300 && self->status < 400 &&
                              std::any_of(self->headers.begin(), self->headers.end(),
                                          [](const auto& h) { return lower(h.first) == "location"; });
            if (self->status >= 200 && !redirected) self->head_done = true;
        } else {
            auto colon = line.find(':');
            if (colon != std::string_view::npos)
                self->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        return size * n;
    }

    // Keeps at most one piece waiting: a fast peer is held back by the network layer (the
    // transfer pauses) instead of filling memory ahead of a slow reader.
    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->head_done = true;
        // An empty `pending` takes a chunk of whatever size, so the transfer cannot pause for
        // good. After a pause, libcurl delivers the same chunk again, so nothing is lost by not
        // storing it here.
        if (!self->pending.empty() && self->pending.size() + size * n > Response::kMaxPiece) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending.append(data, size * n);
        return size * n;
    }

    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // Any value but 0 makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
        return static_cast<Impl*>(user)->aborted() ? 1 : 0;
    }

    // libcurl calls this when the connection is ready, TLS included, and just before the request
    // goes out.
    static int on_prereq(void* user, char*, char*, int, int) {
        static_cast<Impl*>(user)->connected = true;
        return CURL_PREREQFUNC_OK;
    }

    void read_messages() {
        int left = 0;
        // The multi handle holds a single transfer, so a DONE message can only be this one's.
        while (CURLMsg* msg = curl().multi_info_read(session->multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finished = true;
                result = msg->data.result;
                // No status line was understood by on_header, so libcurl is asked for the code it
                // knows; 0 still means that no answer came.
                if (status == 0) {
                    long code = 0;
                    curl().easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &code);
                    status = static_cast<int>(code);
                }
            }
        }
    }

    // Ends the transfer at once. Taken out of its multi handle half-way, the transfer's
    // connection is closed, not kept for reuse, so the server sees its client gone.
    void abort() {
        if (added) curl().multi_remove_handle(session->multi, session->easy);
        added = false;
        finished = true;
        // The same code on_progress leads to, so the caller sees one kind of error however the
        // cancellation was noticed. It must be set by hand, as a removed transfer sends no DONE
        // message.
        result = CURLE_ABORTED_BY_CALLBACK;
    }

    // Drives the transfer on the calling thread until `done` holds or the transfer has ended. It
    // does not say which, so callers check their condition and `result` afterwards.
    template <class Pred>
    void pump_until(Pred done) {
        while (!finished && !done()) {
            // The progress callback stops a running transfer; this catches a paused or idle one.
            if (aborted()) {
                abort();
                break;
            }
            int running = 0;
            curl().multi_perform(session->multi, &running);
            read_messages();
            // Tested again before the wait: otherwise data that has just arrived could sit through
            // a needless poll.
            if (finished || done()) break;
            // Wakes early on network activity. The limit of 250 ms bounds how long a cancellation
            // goes unnoticed while the connection is silent.
            curl().multi_poll(session->multi, nullptr, 0, 250, nullptr);
        }
    }

    // For a finished transfer, while the session still holds its easy handle: the errno is read
    // from that handle, and a reset would lose it.
    HttpError error() const {
        long os_errno = 0;
        curl().easy_getinfo(session->easy, CURLINFO_OS_ERRNO, &os_errno);
        return make_error(result, connected, os_errno);
    }
};

// These members are defined here because the unique_ptr needs the complete Impl to destroy it.
Response::Response() = default;
Response::Response(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

// A default-made or moved-from Response has no Impl and reads as status 0 without headers.
int Response::status() const { return impl_ ? impl_->status : 0; }

const Headers& Response::headers() const {
    static const Headers empty;
    return impl_ ? impl_->headers : empty;
}

// Ignores case, as HTTP field names do, and gives the first match; a field sent more than once
// needs headers().
std::optional<std::string> Response::header(std::string_view name) const {
    auto wanted = lower(name);
    for (const auto& [k, v] : headers())
        if (lower(k) == wanted) return v;
    return std::nullopt;
}

// Three outcomes: a piece, an empty optional at the end of the body, or an error.
HttpResult<std::optional<std::string>> Response::next_piece() {
    std::string piece;
    auto more = next_piece(piece);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(piece));
}

// Gives true with a piece, false at the end of the body. `piece` is cleared first, so it holds no
// old data after an error.
HttpResult<bool> Response::next_piece(std::string& piece) {
    piece.clear();
    if (!impl_) return false;
    auto& s = *impl_;
    if (s.pending.empty() && s.paused) {
        // Resuming hands the held-back data to the body callback at once.
        s.paused = false;
        // The flag is cleared before this call, not after, because on_body can run inside it and
        // pause the transfer again; a later reset would wipe that out and the body would stall.
        curl().easy_pause(s.session->easy, CURLPAUSE_CONT);
    }
    s.pump_until([&] { return !s.pending.empty(); });
    if (!s.pending.empty()) {
        // Swapping avoids a copy and leaves the caller's emptied buffer, with its capacity, to
        // collect the next piece.
        piece.swap(s.pending);
        return true;
    }
    // Checked only when nothing is pending, so bytes that came before a failure are handed out
    // first and the error follows on the next call.
    if (s.result != CURLE_OK) return std::unexpected(s.error());
    return false;
}

// Joins the whole body in memory before decoding, so a multi-byte character split between two
// pieces stays intact. It sets no limit of its own on the size.
HttpResult<std::string> Response::read_text() {
    std::string bytes;
    while (true) {
        auto piece = next_piece();
        if (!piece) return std::unexpected(piece.error());
        if (!*piece) break;
        bytes += **piece;
    }
    auto type = lower(header("content-type").value_or(""));
    auto at = type.find("charset=");
    // For text/html; charset="ISO-8859-1"; x=1 the lower-cased rest after "charset=" is cut at the
    // semicolon and loses its quotes, leaving iso-8859-1.
    if (at != std::string::npos) {
        std::string charset = type.substr(at + 8);
        charset = std::string(trim(charset.substr(0, charset.find(';'))));
        if (!charset.empty() && charset.front() == '"') charset.erase(0, 1);
        if (!charset.empty() && charset.back() == '"') charset.pop_back();
        if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "windows-1252")
            return latin1_to_utf8(bytes);
    }
    // Reached for UTF-8, for a missing charset and for any name not listed above.
    return utf8_lossy(bytes);
}

HttpClient::HttpClient(ClientOptions options, std::shared_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

// Refuses only negative times. Zero is allowed and sets no limit of the client's own for the whole
// request, the connection or a stalled read.
HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
    if (options.total_timeout.count() < 0 || options.connect_timeout.count() < 0 || options.idle_timeout.count() < 0 ||
        options.idle_read_timeout.count() < 0)
        return std::unexpected(builder_error("time-outs cannot be negative"));
    return std::shared_ptr<HttpClient>(new HttpClient(options, std::make_shared<Shared>()));
}

// Blocks until the final head has arrived; the body is left to the Response. A 404 or 500 is a
// normal Response here, not an error. Each call works on a session of its own, so calls on several
// threads do not share a transfer.
HttpResult<Response> HttpClient::send(Request request, std::shared_ptr<const CancelFlag> cancel) const {
    // Loaded on the first request rather than when a client is made: start-up makes clients it
    // may never use.
    std::string unavailable;
    // This test must pass before anything below runs: curl() dereferences the table without a
    // check of its own.
    if (!curl_library(&unavailable))
        return std::unexpected(builder_error("the HTTP library is not available: " + unavailable));
    // A line break in an address or header could end its line and add a header of its own, so such
    // requests are refused before a session is taken.
    if (has_control_chars(request.url, false)) return std::unexpected(builder_error("the address holds a control character"));
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || has_control_chars(name, false) || name.find(':') != std::string::npos)
            return std::unexpected(builder_error("invalid header name"));
        // The message names the header but not its value, which may be a credential.
        if (has_control_chars(value, true))
            return std::unexpected(builder_error("the value of header " + name + " holds a control character"));
    }

    auto impl = std::make_unique<Response::Impl>();
    impl->shared = shared_;
    impl->session = shared_->take();
    if (!impl->session) return std::unexpected(builder_error("cannot create a transfer"));
    impl->body = std::move(request.body);
    impl->cancel = std::move(cancel);
    impl->abort_when = options_.abort_when;
    CURL* e = impl->session->easy;

    curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which does not suit a program with
    // several threads.
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A receive buffer of a whole piece: a fast peer's bytes come in a quarter of the reads (and
    // of the reader's wake-ups) the default would take.
    curl().easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(Response::kMaxPiece));
    if (options_.total_timeout.count() > 0)
        curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    if (options_.connect_timeout.count() > 0)
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // The option takes whole seconds, so the time is rounded up: 1500 ms gives 2499 / 1000 = 2.
    // Zero would stay 0 and is raised to 1.
    long idle_s = static_cast<long>((options_.idle_timeout.count() + 999) / 1000);
    curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(idle_s, 1L));
    // Pooled transfers keep their options, so the redirect rule is set on every request.
    impl->follows_redirects = options_.max_redirects > 0;
    if (options_.max_redirects > 0) {
        curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl().easy_setopt(e, CURLOPT_MAXREDIRS, options_.max_redirects);
        // A redirect may lead to http or https only, as the first address may.
        curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // libcurl's stall rule: less than one byte a second for this many whole seconds.
    long stall_s = static_cast<long>((options_.idle_read_timeout.count() + 999) / 1000);
    curl().easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, stall_s > 0 ? 1L : 0L);
    curl().easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall_s);
    // Needs both the client's option and a loopback address; otherwise certificate checks stay on,
    // libcurl's default.
    if (options_.accept_loopback_self_signed && is_loopback_address(request.url)) {
        curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        // Through a proxy, "127.0.0.1" would be the proxy's own machine: never one unverified.
        curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
    }

    // A GET sends no body, even when the request holds one.
    if (request.method == "GET") {
        curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method == "POST") curl().easy_setopt(e, CURLOPT_POST, 1L);
        else curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // A POST sets its data even when empty. Without it libcurl would ask its read callback for
        // the body, which by default reads standard input.
        if (request.method == "POST" || !impl->body.empty()) {
            curl().easy_setopt(e, CURLOPT_POSTFIELDS, impl->body.data());
            // The explicit length lets a body hold zero bytes; libcurl would otherwise measure it
            // as a C string.
            curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->body.size()));
        }
        // A HEAD answer may announce a length but carries no body; without this option libcurl
        // would wait for those bytes.
        if (request.method == "HEAD") curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    }

    for (const auto& [name, value] : request.headers) {
        // libcurl sends a header without a value only when it is written as "Name;". Written as
        // "Name:" it would remove the header instead.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        impl->header_list = curl().slist_append(impl->header_list, line.c_str());
    }
    // An empty Expect keeps libcurl from sending "Expect: 100-continue" with larger bodies and
    // then waiting for the server's go-ahead.
    impl->header_list = curl().slist_append(impl->header_list, "Expect:");
    // libcurl keeps the pointer and does not copy the list, which is why Impl frees it only after
    // the transfer is taken out.
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, impl->header_list);

    curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Impl::on_header);
    curl().easy_setopt(e, CURLOPT_HEADERDATA, impl.get());
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Impl::on_body);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, impl.get());
    curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &Response::Impl::on_prereq);
    curl().easy_setopt(e, CURLOPT_PREREQDATA, impl.get());
    if (impl->cancel || impl->abort_when) {
        curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Impl::on_progress);
        curl().easy_setopt(e, CURLOPT_XFERINFODATA, impl.get());
        // Progress calls are off by default, so on_progress would never run without this.
        curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    }

    if (curl().multi_add_handle(impl->session->multi, e) != CURLM_OK)
        return std::unexpected(builder_error("cannot start the transfer"));
    impl->added = true;

    auto& s = *impl;
    // Body bytes that arrive along with the head already wait in `pending` when this returns.
    s.pump_until([&] { return s.head_done; });
    // A failure after the head is not reported here: the caller gets the Response, and next_piece
    // gives the error once the bytes received are read.
    if (!s.head_done && s.result != CURLE_OK) return std::unexpected(s.error());
    if (!s.head_done && s.status == 0)
        return std::unexpected(HttpError{HttpError::Kind::Other, false, "connection closed before a response was received"});
    return Response(std::move(impl));
}

// The phrase comes from this table, not from the server's status line: 404 gives "404 Not Found",
// while a code not listed, such as 299, gives "299 <unknown status code>".
std::string status_text(int code) {
    const char* phrase = nullptr;
    switch (code) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    return std::to_string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace quorlen::net
