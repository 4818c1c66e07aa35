#include "sync/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/utf8.h"
#include "sync/handlers.h"

namespace quorlen::sync {

namespace {

enum class Route { Health, Pair, Changes, Audio };

struct Matched {
    Route route;
    std::string segment;  // the audio route's raw meeting segment
};

std::optional<Matched> match_path(std::string_view path) {
    if (path == "/health") return Matched{Route::Health, {}};
    if (path == "/pair") return Matched{Route::Pair, {}};
    if (path == "/changes") return Matched{Route::Changes, {}};
    constexpr std::string_view kAudio = "/blob/audio/";
    if (path.starts_with(kAudio)) {
        auto segment = path.substr(kAudio.size());
        if (!segment.empty() && segment.find('/') == std::string_view::npos) return Matched{Route::Audio, std::string(segment)};
    }
    return std::nullopt;
}

bool serves(Route route, const std::string& method) {
    bool get = method == "GET" || method == "HEAD";
    switch (route) {
        case Route::Health: return get;
        case Route::Pair: return method == "POST";
        case Route::Changes:
        case Route::Audio: return get || method == "POST";
    }
    return false;
}

const char* allow_header(Route route) {
    switch (route) {
        case Route::Health: return "GET,HEAD";
        case Route::Pair: return "POST";
        case Route::Changes:
        case Route::Audio: return "GET,HEAD,POST";
    }
    return "";
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view query_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

void write_reply(httplib::Response& res, Reply reply) {
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.content_type.empty()) {
        res.set_content(std::move(reply.body), reply.content_type.c_str());
    } else {
        // An empty body, announced as such.
        res.body.clear();
        res.set_header("Content-Length", "0");
    }
}

// The request's body is not read when a refusal comes before it; the connection is then closed
// after the reply instead of reading the unread bytes as a next request.
void close_after(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).set_header("Connection", "close");
}

bool has_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

bool is_json_content_type(const std::string& value) {
    std::string media = value.substr(0, value.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(media.begin());
    for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (media == "application/json") return true;
    return media.starts_with("application/") && media.ends_with("+json");
}

std::optional<AuthHeaders> headers_of(const httplib::Request& req) {
    return read_auth_headers([&](const char* name) -> std::optional<std::string> {
        if (!req.has_header(name)) return std::nullopt;
        return req.get_header_value(name);
    });
}

// Reads the whole body into memory within the limit; the refusal when it cannot.
std::optional<Reply> read_body(const httplib::ContentReader& reader, httplib::Response& res, std::string& body) {
    bool over = false;
    bool ok = reader([&](const char* data, std::size_t length) {
        if (body.size() + length > kBodyLimit) {
            over = true;
            return false;
        }
        body.append(data, length);
        return true;
    });
    if (ok) return std::nullopt;
    if (over || res.status == 413) return text_reply(413, "Failed to buffer the request body: length limit exceeded");
    return text_reply(400, "Failed to buffer the request body: error reading a body from connection");
}

// Before a refusal that comes ahead of the body: a small body is read and dropped so the
// connection can serve the next request; a large one is left unread and the connection closed.
void skip_body(const httplib::Request& req, const httplib::ContentReader& reader) {
    constexpr std::uint64_t kSmallBody = 64 * 1024;
    auto declared = parse_i64(req.get_header_value("Content-Length"));
    if (!req.has_header("Transfer-Encoding") && declared && *declared >= 0 &&
        static_cast<std::uint64_t>(*declared) <= kSmallBody) {
        reader([](const char*, std::size_t) { return true; });
        return;
    }
    close_after(req);
}

class HttplibServer final : public ServerHandle {
public:
    explicit HttplibServer(SyncServerState state) : state_(std::move(state)) {}
    ~HttplibServer() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const override { return port_; }
    void stop() override {
        stopping_ = true;
        server_.stop();
    }

    Status start(const std::string& address, std::uint16_t port, std::function<void()> on_end) {
        configure();
        // Only SO_REUSEADDR: a second server must not share a port another one holds.
        server_.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        errno = 0;
        int bound = port == 0 ? server_.bind_to_any_port(address) : (server_.bind_to_port(address, port) ? port : -1);
        if (bound < 0) return fail(errno ? std::strerror(errno) : "cannot bind");
        port_ = static_cast<std::uint16_t>(bound);
        thread_ = std::thread([this, on_end = std::move(on_end)] {
            bool clean = server_.listen_after_bind();
            if (!clean && !stopping_) log::warn(kLogTarget, "sync: server error: {}", "the listener failed");
            ended_ = true;
            if (on_end) on_end();
        });
        // stop() only reaches a server that is already listening; wait for that moment.
        while (!server_.is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }

private:
    void configure() {
        server_.set_payload_max_length(kBodyLimit);
        // Phones upload over slow links: a pause of this long in a body ends the request.
        server_.set_read_timeout(30);
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return pre_route(req, res);
        });
        auto post = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            post_route(req, res, reader);
        };
        // Routing is decided on the raw target before these run; the patterns only catch what passed.
        server_.Post("/pair", post);
        server_.Post("/changes", post);
        server_.Post(R"(/blob/audio/[\s\S]*)", post);
    }

    httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
        using HR = httplib::Server::HandlerResponse;
        if (req.has_header("Content-Length")) {
            auto declared = parse_i64(req.get_header_value("Content-Length"));
            bool digits = !req.get_header_value("Content-Length").empty() &&
                          req.get_header_value("Content-Length").find_first_not_of("0123456789") == std::string::npos;
            if (digits && (!declared || static_cast<std::uint64_t>(*declared) > kBodyLimit)) {
                close_after(req);
                write_reply(res, text_reply(413, "length limit exceeded"));
                return HR::Handled;
            }
        }
        std::string_view target = req.target;
        auto matched = match_path(path_of(target).empty() ? std::string_view("/") : path_of(target));
        if (!matched) {
            if (has_body(req)) close_after(req);
            write_reply(res, empty_reply(404));
            return HR::Handled;
        }
        if (!serves(matched->route, req.method)) {
            if (has_body(req)) close_after(req);
            Reply reply = empty_reply(405);
            reply.headers.push_back({"Allow", allow_header(matched->route)});
            write_reply(res, std::move(reply));
            return HR::Handled;
        }
        if (matched->route == Route::Audio && !percent_decode_utf8(matched->segment)) {
            if (has_body(req)) close_after(req);
            write_reply(res, text_reply(400, "Invalid URL: Invalid UTF-8 in `meeting_id`"));
            return HR::Handled;
        }
        if (req.method == "POST") return HR::Unhandled;
        write_reply(res, get_route(*matched, req));
        return HR::Handled;
    }

    Reply get_route(const Matched& matched, const httplib::Request& req) {
        if (matched.route == Route::Health) return handle_health(state_);
        auto headers = headers_of(req);
        if (!headers) return empty_reply(401);
        // A GET signs the empty body, whatever the request carries.
        auto device = authenticate(state_, *headers, req.method, req.target, "");
        if (!device) return empty_reply(device.error());
        if (matched.route == Route::Changes) return handle_pull(state_, *device, query_of(req.target));
        return handle_audio_get(state_, *percent_decode_utf8(matched.segment));
    }

    void post_route(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        auto matched = match_path(path_of(req.target));
        if (!matched) return write_reply(res, empty_reply(404));
        std::string body;
        if (matched->route == Route::Pair) {
            if (!req.has_header("Content-Type") || !is_json_content_type(req.get_header_value("Content-Type"))) {
                skip_body(req, reader);
                return write_reply(res, text_reply(415, "Expected request with `Content-Type: application/json`"));
            }
            if (auto refused = read_body(reader, res, body)) return write_reply(res, std::move(*refused));
            return write_reply(res, handle_pair(state_, body));
        }
        // Nothing of a signed route's body is held in memory before the signing headers are
        // well-formed and name a paired device.
        auto headers = headers_of(req);
        if (!headers) {
            skip_body(req, reader);
            return write_reply(res, empty_reply(401));
        }
        auto known = device_known(state_, headers->device_id);
        if (!known || !*known) {
            skip_body(req, reader);
            return write_reply(res, empty_reply(known ? 401 : known.error()));
        }
        if (auto refused = read_body(reader, res, body)) return write_reply(res, std::move(*refused));
        auto device = authenticate(state_, *headers, req.method, req.target, body);
        if (!device) return write_reply(res, empty_reply(device.error()));
        if (matched->route == Route::Changes) return write_reply(res, handle_push(state_, *device, body));
        write_reply(res, handle_audio_put(state_, *percent_decode_utf8(matched->segment), body));
    }

    SyncServerState state_;
    httplib::Server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<bool> ended_{false};
    std::atomic<bool> stopping_{false};
};

}  // namespace

std::optional<std::string> percent_decode_utf8(std::string_view segment) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size()) {
            int hi = hex(segment[i + 1]), lo = hex(segment[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += segment[i];
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

Result<std::shared_ptr<ServerHandle>> start_server(SyncServerState state, const std::string& address,
                                                   std::uint16_t port, std::function<void()> on_end) {
    auto server = std::make_shared<HttplibServer>(std::move(state));
    QCHECK(server->start(address, port, std::move(on_end)));
    return std::shared_ptr<ServerHandle>(std::move(server));
}

}  // namespace quorlen::sync
