/*
 * Binds a loopback socket, then runs one poll loop on a blocking-pool thread that gathers request
 * lines from several connections and answers each whole one with a page or a 404. The loop owns
 * the accepted descriptors; the only thing it shares with the waiting sign-in is a CodeChannel,
 * which guards itself with a mutex. A request whose path and state both match ends the loop, with
 * or without a code. The sockets are closed first, then a found code is sent, then the channel is
 * closed, so the waiter wakes on either result.
 */
#include "calendar/oauth_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/percent_decode.h"
#include "core/runtime.h"
#include "core/utf8.h"

namespace quorlen::calendar {

// The first code wins: a second one, or one that comes after close() or after wait() took a code,
// is dropped silently.
void CodeChannel::send(std::string code) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || code_) return;
        code_ = std::move(code);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // still held here.
    changed_.notify_all();
}

// Leaves a stored code in place, so a send() followed at once by close() still delivers: wait()
// looks at code_ before it reports Closed.
void CodeChannel::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

CodeChannel::Outcome CodeChannel::wait(std::chrono::milliseconds limit, std::string& code) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is also tested before sleeping, so a code or a close that came before this
    // call returns at once, and a spurious wake-up does not end the wait.
    if (!changed_.wait_for(lock, limit, [this] { return code_.has_value() || closed_; })) return Outcome::TimedOut;
    if (!code_) return Outcome::Closed;
    // Taking the code closes the channel as well: a later wait() gives Closed at once and a later
    // send() is dropped. `code` is written on this path only.
    code = std::move(*code_);
    code_.reset();
    closed_ = true;
    return Outcome::Code;
}

namespace {

constexpr std::string_view kConnectedPage =
    "<html><body style='font-family:sans-serif;text-align:center;padding:80px'>"
    "<h2 style='color:#705278'>Connected \u2713</h2>"
    "<p style='color:#666'>Return to Quorlen &mdash; you can close this tab.</p>"
    "<script>setTimeout(()=>window.close(),1500)</script></body></html>";

constexpr std::string_view kFailedPage =
    "<html><body style='font-family:sans-serif;text-align:center;padding:80px'>"
    "<h2 style='color:#a33'>Sign-in not completed</h2>"
    "<p style='color:#666'>The provider sent no authorization. Return to Quorlen to try again.</p></body></html>";

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::size_t kRequestBuffer = 4096;

// Content-Length counts bytes, not characters, so page.size() is right even for the check mark,
// which takes three bytes in UTF-8.
std::string page_answer(std::string_view status, std::string_view page) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(page.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += page;
    return out;
}

// Invalid UTF-8 sequences become U+FFFD, so the request line splits the same whatever arrives.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Length 0 marks a byte that starts no valid sequence. Only that byte is replaced and the
        // scan resumes at the next one, so the loop moves on in both branches.
        std::size_t n = utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The words are views into `line`, whose text must outlive them. A run of white space counts as
// one separator and gives no empty words: "GET  /a HTTP/1.1" with two spaces still gives three.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < line.size();) {
        // next_code_point moves `i` past the character, so its start is kept here to end the word
        // in front of a space.
        const std::size_t at = i;
        const bool space = is_unicode_white_space(next_code_point(line, i));
        if (space && start != std::string_view::npos) {
            words.push_back(line.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(line.substr(start));
    return words;
}

// The first pair with the name wins. From "state=a&code=b%2F1", "code" gives "b/1"; "code=" gives
// an empty string, but a bare "code" gives nullopt because the prefix includes the "=".
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    std::string prefix = std::string(name) + "=";
    while (true) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        if (piece.starts_with(prefix)) return percent_decode_value(piece.substr(prefix.size()));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE, which would end the process. After an error the rest of
// the page is given up, but a code in that request still counts.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Never negative, because poll() takes a negative timeout as no limit at all. The cap of 1 << 30
// ms, about 12 days, keeps the cast to int in range.
int millis_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Served { Waiting, Done };

// A connection and the start of its request, gathered until its request line is whole.
struct Pending {
    // A plain descriptor that nothing closes automatically: the poll loop closes it when the entry
    // is answered, evicted or left over at the end.
    int fd;
    std::string bytes;
};

// Reads what has arrived on the connection. True once the request line can be judged: its line
// feed has come, the buffer is full, or the client has stopped sending. A request line may
// arrive in several TCP segments.
bool gather(Pending& conn) {
    char buffer[kRequestBuffer];
    // At least 1 here, since a full buffer makes gather() return true and the loop then serves and
    // closes the connection. With no room recv() would return 0, which reads as the client having
    // stopped.
    const std::size_t room = kRequestBuffer - conn.bytes.size();
    ssize_t n;
    // Accepted sockets are blocking, so without MSG_DONTWAIT a readiness that proves empty would
    // hold up every other connection.
    do n = ::recv(conn.fd, buffer, room, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    // Searching the new bytes is enough: an earlier line feed would already have ended the
    // gathering.
    const std::size_t from = conn.bytes.size();
    conn.bytes.append(buffer, static_cast<std::size_t>(n));
    return conn.bytes.find('\n', from) != std::string::npos || conn.bytes.size() >= kRequestBuffer;
}

// The answer to one connection's request. The code found is handed over only after the listener
// has closed, so a sign-in that holds it never shares the port with a listener.
Served serve(int conn, std::string_view request, const std::string& expected_path, const std::string& expected_state,
             std::optional<std::string>& found) {
    std::string text = lossy_utf8(request);
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto words = split_words(line);
    // A line of fewer than two words leaves the target empty, which cannot equal the expected path
    // and so gets the 404.
    std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
    const auto q = target.find('?');
    // The path must be the redirect's own, exactly: "/oauth/googlex" is not "/oauth/google".
    if (target.substr(0, q) == expected_path && q != std::string_view::npos) {
        std::string_view rest = target.substr(q + 1);
        // Whatever follows a second "?" is cut off: "code=a?b" leaves "code=a".
        std::string_view query = rest.substr(0, rest.find('?'));
        // Only the browser this sign-in sent to the provider comes back with its state; any
        // other request on the path (a page of another site, a stale tab) is not the redirect.
        auto state = query_value(query, "state");
        if (state && *state == expected_state) {
            auto code = query_value(query, "code");
            if (code) {
                write_all(conn, page_answer("200 OK", kConnectedPage));
                found = std::move(code);
            } else {
                // The right state without a code still ends the listener. `found` stays empty, so
                // the channel closes and the sign-in fails now instead of at its time limit.
                write_all(conn, page_answer("400 Bad Request", kFailedPage));
            }
            return Served::Done;
        }
    }
    write_all(conn, kNotFound);
    return Served::Waiting;
}

// Connections waiting for their request line at once. Browsers open spare connections that may
// never speak; past this many the one waiting longest is let go.
constexpr std::size_t kMaxWaiting = 32;

// Shared by start_oauth_listener and its task, so an early return closes the socket too. The task
// sets fd to -1 after closing it by hand; otherwise the destructor would close the same number
// again, which may by then belong to another file.
struct FdCloser {
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string_view connected_page() { return kConnectedPage; }

std::string percent_decode_value(std::string_view s) {
    // The dereference rests on Lenient mode keeping a malformed escape as text instead of
    // rejecting it.
    return *quorlen::percent_decode(s, PercentPlus::Space, PercentEscapes::Lenient);
}

Result<OAuthListener> start_oauth_listener(Runtime& runtime, std::string_view provider, std::string expected_state,
                                           std::chrono::milliseconds lifetime) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("OAuth server bind error: ") + std::strerror(errno));
    auto closer = std::make_shared<FdCloser>(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname() below reads the choice back into `address`. The
    // socket is already listening when this function returns, so a browser may be sent to it
    // before the task has begun.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        return fail(std::string("OAuth server bind error: ") + std::strerror(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(std::strerror(errno));

    auto channel = std::make_shared<CodeChannel>();
    std::string expected_path = "/oauth/" + std::string(provider);
    bool started = runtime.spawn_blocking([closer, channel, expected_path, expected_state = std::move(expected_state), lifetime] {
        // One deadline for the whole run: traffic on the port does not extend it.
        auto deadline = std::chrono::steady_clock::now() + lifetime;
        std::optional<std::string> found;
        // Every connection waits beside the others: one that never speaks holds up nothing.
        std::vector<Pending> waiting;  // oldest first
        bool done = false;
        while (!done) {
            // Rebuilt on each turn: fds[0] is the listening socket and fds[i] belongs to waiting[i
            // - 1]. The pairing must hold until `waiting` is replaced below, which is why a new
            // connection is accepted only after that.
            std::vector<pollfd> fds;
            fds.push_back({closer->fd, POLLIN, 0});
            for (const auto& c : waiting) fds.push_back({c.fd, POLLIN, 0});
            int ready = ::poll(fds.data(), fds.size(), millis_until(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            std::vector<Pending> still;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                Pending& c = waiting[i - 1];
                // Kept for the next turn when nothing has happened or the line is not whole yet.
                // Once the redirect is found the others are kept unread, to be closed after the
                // loop.
                if (done || fds[i].revents == 0 || !gather(c)) {
                    still.push_back(std::move(c));
                    continue;
                }
                if (serve(c.fd, c.bytes, expected_path, expected_state, found) == Served::Done) done = true;
                ::close(c.fd);
            }
            waiting = std::move(still);
            if (done || !(fds[0].revents & POLLIN)) continue;
            int conn = ::accept4(closer->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                // These errors concern a single attempt, so the loop goes back to poll(); any
                // other ends the listener.
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                break;
            }
            if (waiting.size() >= kMaxWaiting) {
                ::close(waiting.front().fd);
                waiting.erase(waiting.begin());
            }
            waiting.push_back({conn, {}});
        }
        for (const auto& c : waiting) ::close(c.fd);
        ::close(closer->fd);
        closer->fd = -1;
        // Must come before close(), since a closed channel drops the code.
        if (found) channel->send(std::move(*found));
        channel->close();
    });
    if (!started) return fail("OAuth server bind error: the program is shutting down");
    return OAuthListener{ntohs(address.sin_port), channel};
}

}  // namespace quorlen::calendar
