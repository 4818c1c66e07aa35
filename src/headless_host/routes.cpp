#include "headless_host/routes.h"

#include <algorithm>

#include "core/json.h"
#include "schemes/schemes.h"

namespace quorlen::headless_host {

namespace {

using http::Response;
using Next = http::Routes::Next;

constexpr std::string_view kInvoke = "/invoke/";
constexpr std::string_view kScheme = "/scheme/";

constexpr const char* kPlaceholderPage =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Quorlen</title></head>\n"
    "<body><h1>Quorlen</h1><p>The back end is running without a display. Commands are served at "
    "POST /invoke/{command} with the bearer token from bridge.json.</p></body></html>\n";

bool iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

Response method_not_allowed(const char* allowed) {
    auto r = Response::text(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", allowed);
    return r;
}

Response command_answer(const Result<Json>& result) {
    return result ? Response::json(200, dump_json(*result)) : Response::json(400, dump_json(Json(result.error())));
}

}  // namespace

BridgeRoutes::BridgeRoutes(std::shared_ptr<http::Loop> loop, startup::Shell& shell, std::string token,
                           const AssetProvider& assets)
    : loop_(std::move(loop)), shell_(shell), token_(std::move(token)), assets_(assets) {}

void BridgeRoutes::set_port(std::uint16_t port) {
    numeric_host_ = "127.0.0.1:" + std::to_string(port);
    named_host_ = "localhost:" + std::to_string(port);
    default_port_ = port == 80;
}

// A page on another site can reach a loopback port through a name it controls that resolves
// to 127.0.0.1 (DNS rebinding); its requests then carry that name as Host. Only our own
// address is accepted, so such a page never gets an answer to read.
bool BridgeRoutes::host_allowed(std::string_view host) const {
    if (host == numeric_host_ || iequals(host, named_host_)) return true;
    return default_port_ && (host == "127.0.0.1" || iequals(host, "localhost"));
}

bool BridgeRoutes::authorised(const http::ConnectionPtr& connection, const http::Request& request) {
    if (bearer_matches(request.authorization, token_)) {
        connection->raise_standing(http::Standing::Proven);
        return true;
    }
    auto r = Response::json(401, "\"Unauthorized\"");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    connection->answer(std::move(r));
    return false;
}

Next BridgeRoutes::on_head(const http::ConnectionPtr& connection, http::Request& request) {
    if (!host_allowed(request.host)) {
        connection->answer(Response::text(403, "Forbidden: the Host header does not name this bridge"));
        return Next::Answered;
    }
    const std::string_view path = request.path();
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path.starts_with(kInvoke)) {
        if (request.method != "POST") connection->answer(method_not_allowed("POST"));
        // The token is checked before the body is read, so a caller without it never gets
        // the server to buffer or parse anything.
        else if (authorised(connection, request)) return Next::ReadBody;
        return Next::Answered;
    }
    if (path == "/events") {
        if (request.method != "GET") connection->answer(method_not_allowed("GET"));
        else if (authorised(connection, request)) open_stream(connection);
        return Next::Answered;
    }
    if (path.starts_with(kScheme)) {
        if (!get) connection->answer(method_not_allowed("GET, HEAD"));
        else if (authorised(connection, request)) serve_scheme(connection, request);
        return Next::Answered;
    }
    if (!get) connection->answer(method_not_allowed("GET, HEAD"));
    else serve_asset(connection, request);
    return Next::Answered;
}

void BridgeRoutes::on_body(const http::ConnectionPtr& connection, http::Request& request) {
    auto name = http::percent_decode(request.path().substr(kInvoke.size()));
    if (!name) {
        connection->answer(Response::json(400, dump_json(Json("invalid command name"))));
        return;
    }
    lib::CommandCall call;
    call.name = std::move(*name);
    if (!request.body.empty()) {
        // Duplicate keys are refused: two values for one argument leave the command guessing
        // which one the caller meant.
        auto args = shell_.dispatcher().registry().read_args(call.name, request.body, {.allow_duplicate_keys = false});
        if (!args) {
            connection->answer(Response::json(400, dump_json(Json("invalid JSON arguments: " + args.error()))));
            return;
        }
        call.args = std::move(*args);
    }
    // The answer is serialised on the thread that produced it; only the write is the I/O
    // thread's work.
    call.respond = [loop = loop_, connection](Result<Json> result) {
        auto answer = command_answer(result);
        if (loop->on_loop_thread()) {
            connection->answer(std::move(answer));
            return;
        }
        auto write = [connection, answer = std::move(answer)]() mutable { connection->answer(std::move(answer)); };
        loop->post(write);
    };
    if (!shell_.dispatcher().invoke_handler(call))
        connection->answer(Response::json(404, dump_json(Json(lib::Dispatcher::not_found_text(call.name)))));
}

std::shared_ptr<const std::string> BridgeRoutes::event_chunk(const std::string& name, const Json& payload) {
    return std::make_shared<const std::string>(http::chunk("event: " + name + "\ndata: " + dump_json(payload) + "\n\n"));
}

void BridgeRoutes::open_stream(const http::ConnectionPtr& connection) {
    std::erase_if(streams_, [](const auto& c) { return c->state() != http::Connection::State::Streaming; });
    connection->start_stream(": connected\n\n");
    streams_.push_back(connection);
}

void BridgeRoutes::broadcast(const std::shared_ptr<const std::string>& chunk) {
    bool any_closed = false;
    for (const auto& c : streams_) {
        c->push(chunk);
        any_closed |= c->state() != http::Connection::State::Streaming;
    }
    if (any_closed)
        std::erase_if(streams_, [](const auto& c) { return c->state() != http::Connection::State::Streaming; });
}

// Scheme handlers read files, so they run on the worker pool and the I/O thread only writes
// the answer. A Range header is not looked at: the answer is always the whole file with 200,
// which every media element accepts, never a slice mislabelled as the whole.
void BridgeRoutes::serve_scheme(const http::ConnectionPtr& connection, const http::Request& request) {
    std::string_view rest = std::string_view(request.target).substr(kScheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) {
        connection->answer(Response::text(404, "Not found"));
        return;
    }
    auto scheme = http::percent_decode(rest.substr(0, slash));
    if (!scheme) {
        connection->answer(Response::text(400, "malformed scheme name"));
        return;
    }
    // The handlers see the URI as sent: the raw target, percent escapes and query kept.
    std::string uri = *scheme + "://" + std::string(rest.substr(slash + 1));
    shell_.runtime().spawn([loop = loop_, connection, scheme = std::move(*scheme), uri = std::move(uri)] {
        auto served = schemes::handle(scheme, uri);
        Response r{served.status, {}, std::move(served.body), {}, false};
        bool typed = false;
        for (auto& [name, value] : served.headers) {
            // The bridge's own answers carry no cross-origin grant: pages of other sites must
            // not read them. The length is the bridge's to write.
            if (iequals(name, "Content-Length") || iequals(std::string_view(name).substr(0, 15), "Access-Control-")) continue;
            typed |= iequals(name, "Content-Type");
            r.headers.emplace_back(std::move(name), std::move(value));
        }
        if (!typed) r.content_type = "application/octet-stream";
        auto write = [connection, r = std::move(r)]() mutable { connection->answer(std::move(r)); };
        loop->post(write);
    });
}

void BridgeRoutes::serve_asset(const http::ConnectionPtr& connection, const http::Request& request) {
    auto path = http::percent_decode(request.path());
    if (!path) {
        connection->answer(Response::text(400, "malformed path"));
        return;
    }
    if (assets_) {
        if (auto asset = assets_(*path)) {
            Response r{200, {}, std::move(asset->body), std::move(asset->headers), false};
            r.headers.emplace_back("Content-Type", std::move(asset->content_type));
            connection->answer(std::move(r));
            return;
        }
    }
    if (*path == "/" || *path == "/index.html") {
        connection->answer(Response{200, "text/html; charset=utf-8", kPlaceholderPage, {}, false});
        return;
    }
    connection->answer(Response::text(404, "Not found"));
}

}  // namespace quorlen::headless_host
