#include "sync/server.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/percent_decode.h"
#include "core/utf8.h"
#include "headless_host/server.h"
#include "sync/handlers.h"

namespace quorlen::sync {

namespace {

namespace http = headless_host::http;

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

std::string_view query_of(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// A refusal that comes before a request's body ends the connection when the request carries
// one, instead of reading the unread bytes as a next request.
bool has_body(const http::Request& req) { return req.chunked || req.content_length.value_or(0) > 0; }

bool is_json_content_type(std::string_view value) {
    std::string media(value.substr(0, value.find(';')));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(media.begin());
    for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (media == "application/json") return true;
    return media.starts_with("application/") && media.ends_with("+json");
}

std::optional<AuthHeaders> headers_of(const http::Request& req) {
    return read_auth_headers([&](const char* name) -> std::optional<std::string> {
        auto value = req.header(name);
        if (!value) return std::nullopt;
        return std::string(*value);
    });
}

http::Response to_response(Reply reply, bool close = false) {
    http::Response res;
    res.status = reply.status;
    res.close = close;
    res.headers = std::move(reply.headers);
    if (!reply.content_type.empty()) {
        res.headers.emplace_back("Content-Type", std::move(reply.content_type));
        res.body = std::move(reply.body);
    }
    return res;
}

// The routes, on the server's I/O thread. What touches the database or the disk runs on the
// server's workers, so one slow upload or pull never holds up another device's request.
class SyncRoutes final : public http::Routes {
public:
    SyncRoutes(SyncServerState state, std::shared_ptr<http::Loop> loop)
        : state_(std::move(state)), loop_(std::move(loop)) {}

    Next on_head(const http::ConnectionPtr& connection, http::Request& req) override {
        if (req.content_length && *req.content_length > kBodyLimit) {
            connection->answer(to_response(text_reply(413, "length limit exceeded"), true));
            return Next::Answered;
        }
        auto matched = match_path(req.path().empty() ? std::string_view("/") : req.path());
        if (!matched) {
            connection->answer(to_response(empty_reply(404), has_body(req)));
            return Next::Answered;
        }
        if (!serves(matched->route, req.method)) {
            Reply reply = empty_reply(405);
            reply.headers.push_back({"Allow", allow_header(matched->route)});
            connection->answer(to_response(std::move(reply), has_body(req)));
            return Next::Answered;
        }
        if (matched->route == Route::Audio && !percent_decode_utf8(matched->segment)) {
            connection->answer(
                to_response(text_reply(400, "Invalid URL: Invalid UTF-8 in `meeting_id`"), has_body(req)));
            return Next::Answered;
        }
        if (req.method != "POST") {
            if (matched->route == Route::Health) {
                connection->answer(to_response(handle_health(state_)));
                return Next::Answered;
            }
            auto headers = headers_of(req);
            if (!headers) {
                connection->answer(to_response(empty_reply(401)));
                return Next::Answered;
            }
            answer_later(connection, [this, headers = std::move(*headers), method = req.method, target = req.target,
                                      matched = std::move(*matched), peer = connection->address()](bool& proven) {
                // A GET signs the empty body, whatever the request carries.
                auto device = authenticate(state_, headers, method, target, "");
                if (!device) return std::move(device.error());
                proven = true;
                remember_proven(state_, *device, peer);
                if (matched.route == Route::Changes) return handle_pull(state_, *device, query_of(target));
                return handle_audio_get(state_, *percent_decode_utf8(matched.segment));
            });
            return Next::Answered;
        }
        if (matched->route == Route::Pair) {
            auto type = req.header("Content-Type");
            if (!type || !is_json_content_type(*type)) {
                connection->answer(
                    to_response(text_reply(415, "Expected request with `Content-Type: application/json`"), has_body(req)));
                return Next::Answered;
            }
            // Anyone may send this route, so it holds no more than a pairing request needs.
            if (req.content_length && *req.content_length > kPairBodyLimit) {
                connection->answer(to_response(text_reply(413, "length limit exceeded"), true));
                return Next::Answered;
            }
            connection->limit_body(kPairBodyLimit);
            return Next::ReadBody;
        }
        // Nothing of a signed route's body is held in memory before the signing headers are
        // well-formed and name a paired device. Naming one proves nothing (device ids travel in
        // clear): until a signature on this connection has verified, its body is a stranger's,
        // held to the small budget of sync_limits. It is first to go when room is needed unless
        // its headers hold all that can be checked before the body: then strangers go first, and
        // when it also comes from where the device last proved itself, it never goes. A device
        // has only a few such bodies at once: a crowd that copies its id gets no more.
        auto headers = headers_of(req);
        if (!headers) {
            connection->answer(to_response(empty_reply(401)));
            return Next::Answered;
        }
        on_workers([this, connection, headers = std::move(*headers), peer = connection->address()] {
            auto standing = check_head(state_, headers, peer);
            std::function<void()> next = [connection, standing, device = headers.device_id] {
                if (!standing) return connection->answer(to_response(empty_reply(standing.error())));
                if (*standing == HeadStanding::Unknown) return connection->answer(to_response(empty_reply(401)));
                const bool claims = *standing == HeadStanding::Plausible || *standing == HeadStanding::Home;
                if (claims && !connection->claim_request(device, *standing == HeadStanding::Home)) {
                    Reply busy = text_reply(503, "too many uploads under this device's name at once");
                    busy.headers.push_back({"Retry-After", "1"});
                    return connection->answer(to_response(std::move(busy), true));
                }
                connection->read_body();
            };
            loop_->post(next);
        });
        return Next::Answered;
    }

    void on_body(const http::ConnectionPtr& connection, http::Request& req) override {
        auto matched = match_path(req.path());
        if (!matched) return connection->answer(to_response(empty_reply(404)));
        answer_later(connection, [this, body = std::move(req.body), file = std::move(req.body_file),
                                  headers = headers_of(req), method = req.method, target = req.target,
                                  matched = std::move(*matched), peer = connection->address()](bool& proven) mutable {
            // A body that went to a file is checked by the hash taken as it arrived, and read back
            // only once its signature verified; the file goes with this call, whatever its outcome.
            auto spilled = std::move(file);
            if (spilled && matched.route == Route::Pair) {
                auto bytes = spilled->read_all();
                if (!bytes) return empty_reply(500);
                body = std::move(*bytes);
            }
            if (matched.route == Route::Pair) {
                // The right code proves the client as a signature does: it now holds a token.
                Reply reply = handle_pair(state_, body, peer);
                proven = reply.status == 200;
                return reply;
            }
            if (!headers) return empty_reply(401);
            auto device = spilled ? authenticate_digest(state_, *headers, method, target,
                                                          quorlen::crypto::to_hex(spilled->sha256()))
                                  : authenticate(state_, *headers, method, target, body);
            if (!device) return std::move(device.error());
            proven = true;
            remember_proven(state_, *device, peer);
            if (spilled) {
                auto bytes = spilled->read_all();
                if (!bytes) return empty_reply(500);
                body = std::move(*bytes);
                spilled.reset();
            }
            if (matched.route == Route::Changes) return handle_push(state_, *device, body, headers->timestamp);
            return handle_audio_put(state_, *percent_decode_utf8(matched.segment), body);
        });
    }

    // Waits for the workers' last task; after this nothing is posted to the loop any more.
    void join() { workers_.join(); }

private:
    template <class F>
    void on_workers(F work) {
        // Until the task has posted its outcome the loop must not run out of work and end.
        auto guard = asio::make_work_guard(loop_->context);
        asio::post(workers_, [work = std::move(work), guard = std::move(guard)]() mutable {
            work();
            guard.reset();
        });
    }

    // `make_reply` runs on a worker and sets its flag once the request's signature has been
    // verified; the connection then counts as a proven peer's when room is made for others.
    template <class F>
    void answer_later(const http::ConnectionPtr& connection, F make_reply) {
        on_workers([this, connection, make_reply = std::move(make_reply)]() mutable {
            bool proven = false;
            auto reply = std::make_shared<Reply>(make_reply(proven));
            std::function<void()> deliver = [connection, reply, proven] {
                if (proven) connection->raise_standing(http::Standing::Proven);
                connection->answer(to_response(std::move(*reply)));
            };
            loop_->post(deliver);
        });
    }

    SyncServerState state_;
    std::shared_ptr<http::Loop> loop_;
    asio::thread_pool workers_{4};
};

http::ServerLimits sync_limits(std::chrono::milliseconds request_timeout, std::uint64_t unproven_spill) {
    http::ServerLimits limits;
    limits.request.max_body = kBodyLimit;
    // Phones may stream an upload without announcing its length.
    limits.request.chunked_bodies = true;
    // Phones upload over slow links: a head must be whole within 30 s of its first byte, and a
    // body within 30 s of its start plus a second for every 16 KiB that arrived.
    limits.timeouts.header = request_timeout;
    limits.timeouts.idle = request_timeout;
    limits.timeouts.min_body_rate = 16 * 1024;
    // The signature covers the body's hash, so it can be checked only once the body is whole.
    // Until a connection has proven itself, its body holds a small share of its own and borrows
    // from one pool shared by all such bodies: a crowd that names a paired device without its
    // token cannot make the program hold more than that. A proven connection (an earlier
    // request on it verified) may send bodies up to the full limit.
    limits.unproven_body = kUnprovenBodyShare;
    limits.unproven_body_pool = kUnprovenBodyPool;
    // A larger unproven body (a long recording uploaded on a fresh connection) is kept on disk
    // instead, within its own budget, until its signature can be checked.
    if (auto folder = incoming_folder(); !folder.empty() && ensure_private_dir(folder)) {
        limits.unproven_spill_folder = std::move(folder);
        limits.unproven_spill = unproven_spill;
        // A paired device's upload on a fresh connection is as unproven as a stranger's until its
        // signature is checked, but comes from an address where the device has proven itself (it
        // paired or was served there): it waits on a budget no stranger elsewhere can take.
        limits.vouched_spill = kVouchedSpill;
    } else {
        log::warn(kLogTarget, "sync: no folder for incoming bodies; a large upload needs a proven connection");
    }
    return limits;
}

class AsioServer final : public ServerHandle {
public:
    AsioServer(SyncServerState state, std::chrono::milliseconds request_timeout, std::uint64_t unproven_spill)
        : loop_(std::make_shared<http::Loop>()),
          routes_(std::move(state), loop_),
          server_(std::make_unique<http::Server>(loop_, routes_, sync_limits(request_timeout, unproven_spill))) {}

    ~AsioServer() override {
        stop();
        if (thread_.joinable()) thread_.join();
        else routes_.join();
    }

    std::uint16_t port() const override { return port_; }

    void stop() override {
        // Once only: after the first stop the loop may end at any moment, and a drain posted
        // then would never run.
        if (stop_requested_.exchange(true)) return;
        if (!thread_.joinable() || loop_->on_loop_thread()) {
            if (server_) server_->drain();
            return;
        }
        // The listener is closed before this returns, so a new server can bind the port at once.
        auto done = std::make_shared<std::promise<void>>();
        std::function<void()> drain = [this, done] {
            server_->drain();
            done->set_value();
        };
        if (loop_->post(drain)) done->get_future().wait();
    }

    Status start(const std::string& address, std::uint16_t port, std::function<void()> on_end) {
        auto bound = server_->listen(address, port);
        if (!bound) return fail(bound.error());
        port_ = *bound;
        thread_ = std::thread([this, on_end = std::move(on_end)] {
            for (;;) {
                try {
                    loop_->context.run();
                    break;
                } catch (const std::exception& e) {
                    // One failed request must not end the service for every device.
                    log::warn(kLogTarget, "sync: server error: {}", e.what());
                }
            }
            loop_->end();
            routes_.join();
            server_.reset();
            if (on_end) on_end();
        });
        return {};
    }

private:
    std::shared_ptr<http::Loop> loop_;
    SyncRoutes routes_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_requested_{false};
};

}  // namespace

std::optional<std::string> percent_decode_utf8(std::string_view segment) {
    auto out = quorlen::percent_decode(segment, PercentPlus::Literal, PercentEscapes::Lenient);
    if (!is_valid_utf8(*out)) return std::nullopt;
    return out;
}

Result<std::shared_ptr<ServerHandle>> start_server(SyncServerState state, const std::string& address,
                                                   std::uint16_t port, std::chrono::milliseconds request_timeout,
                                                   std::uint64_t unproven_spill, std::function<void()> on_end) {
    auto server = std::make_shared<AsioServer>(std::move(state), request_timeout, unproven_spill);
    QCHECK(server->start(address, port, std::move(on_end)));
    return std::shared_ptr<ServerHandle>(std::move(server));
}

}  // namespace quorlen::sync
