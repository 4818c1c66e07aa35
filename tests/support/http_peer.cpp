/*
 * Answers HTTP requests on a loopback port from a script, on the server library's threads, while
 * test threads change the script and read what arrived. A request is recorded and matched to its
 * answer in one locked step, waits for a slot and then the head delay, and is sent whole or
 * through a provider that hands out one piece per call. One mutex guards the records, routes and
 * counters. One condition variable announces slot changes, releases and stopping, so each waiter
 * checks its own condition again after a wake.
 */
#include "support/http_peer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "support/ports.h"

namespace quorlen::testing {
namespace {

// The cast matters where char is signed: std::tolower is undefined for negative values, which
// bytes above 0x7F would become.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// When a name occurs more than once, the first entry in `headers` wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    auto wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted) return v;
    return std::nullopt;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// Pieces go out exactly as given, so the event framing must already be in them (sse_data,
// sse_named). With an empty list, serve sends the empty `body` whole instead of a stream.
ScriptedResponse ScriptedResponse::sse(std::vector<std::string> pieces) {
    ScriptedResponse r;
    r.content_type = "text/event-stream";
    r.pieces = std::move(pieces);
    return r;
}

ScriptedResponse ScriptedResponse::ndjson(std::vector<std::string> lines) {
    ScriptedResponse r;
    r.content_type = "application/x-ndjson";
    r.pieces = std::move(lines);
    return r;
}

ScriptedResponse llama_server_context_refusal(std::size_t prompt_tokens, std::size_t context_tokens) {
    // Each number appears twice, in the message and as a bare JSON number: 5000 and 4096 give
    // "request (5000 tokens)" and "n_prompt_tokens":5000. In the raw strings below, the
    // parenthesis just before a closing quote ends the literal and is not part of the text.
    const std::string n = std::to_string(prompt_tokens), m = std::to_string(context_tokens);
    return ScriptedResponse::json(400, R"({"error":{"code":400,"message":"request ()" + n +
                                           R"( tokens) exceeds the available context size ()" + m +
                                           R"( tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":)" +
                                           n + R"(,"n_ctx":)" + m + "}}");
}

std::string sse_data(const std::string& data) { return "data: " + data + "\n\n"; }
std::string sse_named(const std::string& event, const std::string& data) {
    return "event: " + event + "\ndata: " + data + "\n\n";
}

struct HttpPeer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable wake;
    bool stopping = false;
    std::uint64_t releases = 0;
    std::size_t slots = 0;
    std::size_t active = 0;
    std::size_t gone = 0;
    std::optional<ClosedPort> let_go;  // the port, held once the server stopped

    // An answer's hold on a slot, released when the answer has been sent or given up.
    struct Slot {
        Impl* peer;
        explicit Slot(Impl* p) : peer(p) {}
        ~Slot() {
            {
                // The inner block drops the mutex before the wake, so a woken waiter does not run
                // straight into a lock still held here.
                std::lock_guard<std::mutex> lock(peer->mutex);
                --peer->active;
            }
            peer->wake.notify_all();
        }
    };

    // Blocks while all slots are taken: with `slots` 1 and one answer active, a second waits until
    // the first Slot is destroyed. Stopping lets everyone through, even past the limit, so that no
    // server thread stays blocked. The hold is shared because the streaming provider keeps a copy
    // of it after serve has returned.
    std::shared_ptr<Slot> take_slot() {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stopping || slots == 0 || active < slots; });
        ++active;
        lock.unlock();
        // Wakes wait_until_busy, which watches `active` rise.
        wake.notify_all();
        return std::make_shared<Slot>(this);
    }

    // Like pause, but ends early (false) when the client has gone meanwhile, as a model server
    // notices when it next writes a token.
    bool pause_streaming(std::chrono::milliseconds d, httplib::DataSink& sink) {
        auto until = std::chrono::steady_clock::now() + d;
        while (true) {
            // Checked before the deadline, so even a zero delay notices a lost client. The mutex
            // must not be held yet: note_gone locks it too.
            if (!sink.is_writable()) {
                note_gone();
                return false;
            }
            std::unique_lock<std::mutex> lock(mutex);
            auto now = std::chrono::steady_clock::now();
            if (stopping) return false;
            if (now >= until) return true;
            // A closed connection signals nothing on `wake`, so the wait is cut into slices of at
            // most 20 ms: a 50 ms delay looks at the sink at about 0, 20, 40 and 50 ms. The
            // deadline stays fixed, so early wakes do not lengthen the pause.
            wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)),
                          [&] { return stopping; });
        }
    }

    // Both callers return false right afterwards, which ends the answer, so one answer is counted
    // at most once.
    void note_gone() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++gone;
        }
        wake.notify_all();
    }
    std::map<std::pair<std::string, std::string>, Handler> routes;
    ScriptedResponse fallback = ScriptedResponse::text(404, "");
    std::vector<RecordedRequest> requests;

    // Waits for `d` unless the peer is stopping; false when it is.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mutex);
        if (d.count() > 0) wake.wait_for(lock, d, [&] { return stopping; });
        return !stopping;
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        // Splits at the first "?" only: "/a?b=1?c" gives the path "/a" and the query "b=1?c".
        auto q = req.target.find('?');
        rec.path = q == std::string::npos ? req.target : req.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            // The server library puts these entries into the header map itself; the client did not
            // send them.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            rec.headers.emplace_back(k, v);
        }
        rec.body = req.body;
        rec.remote_port = req.remote_port;

        Handler handler;
        ScriptedResponse answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(rec);
            auto it = routes.find({rec.method, rec.path});
            if (it != routes.end()) handler = it->second;
            else answer = fallback;
        }
        // Runs on a copy and without the mutex, so a handler may call the peer's own methods, such
        // as requests() or on(), without deadlock.
        if (handler) answer = handler(rec);

        // The request is already recorded here, so request_count() includes requests that still
        // wait for a slot, while busy() does not.
        auto slot = take_slot();
        if (!pause(answer.head_delay)) return;
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        if (answer.pieces.empty()) {
            res.set_content(answer.body, answer.content_type);
            return;
        }
        // The server calls the provider after serve has returned, so the script and the position
        // live on the heap, shared by all copies of the lambda.
        auto script = std::make_shared<ScriptedResponse>(std::move(answer));
        auto index = std::make_shared<std::size_t>(0);
        // Only a release() after this point frees the answer: if the count is 2 now, the hold
        // lasts until it reaches 3. As each answer compares against its own starting count, one
        // release() frees all that are held.
        std::uint64_t released_before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            released_before = releases;
        }
        res.set_chunked_content_provider(script->content_type, [this, script, index, slot, released_before](size_t, httplib::DataSink& sink) {
            if (*index < script->pieces.size()) {
                if (!pause_streaming(script->piece_delay, sink)) return false;
                // An unset hold equals no index. With three pieces and a hold of 1, piece 0 goes
                // out and piece 1 waits; a hold of 3 or more is never reached.
                if (script->hold_before_piece == *index) {
                    std::unique_lock<std::mutex> lock(mutex);
                    wake.wait(lock, [&] { return stopping || releases > released_before; });
                    if (stopping) return false;
                }
                const auto& piece = script->pieces[(*index)++];
                if (sink.write(piece.data(), piece.size())) return true;
                note_gone();
                return false;
            }
            if (script->cut) return false;  // drops the connection without the final chunk
            // Sends the final chunk that ends the body, which tells a complete answer from a cut
            // one.
            sink.done();
            return true;
        });
    }
};

HttpPeer::HttpPeer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    impl_->server.Patch(".*", handler);
    // Short keep-alive waits, so that stopping never waits long for idle connections.
    impl_->server.set_keep_alive_timeout(1);
    // Binding before the thread starts makes the port known at once, and a failure throws while
    // there is no thread to join.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    // The constructor returns only once the server runs, so a first request or an early stop()
    // finds it listening.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpPeer::~HttpPeer() { stop(); }

void HttpPeer::release() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        ++impl_->releases;
    }
    impl_->wake.notify_all();
}

void HttpPeer::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop().
    if (!impl_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set and announced before the join: answers waiting for a slot, a delay or a release
        // would otherwise keep the server's threads, and so the join, waiting.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server.stop();
    impl_->thread.join();
    // A test that stops its peer then expects its address to refuse: no other server takes it.
    impl_->let_go.emplace(static_cast<std::uint16_t>(port_));
}

std::string HttpPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpPeer::on(const std::string& method, const std::string& path, ScriptedResponse response) {
    on(method, path, [response](const RecordedRequest&) { return response; });
}

// The key must match exactly and carry no query, because serve looks up the path cut at "?".
void HttpPeer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

void HttpPeer::otherwise(ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->fallback = std::move(response);
}

std::vector<RecordedRequest> HttpPeer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

RecordedRequest HttpPeer::last() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->requests.empty()) {
        // A non-fatal failure: the test is marked failed but runs on with an empty record.
        ADD_FAILURE() << "the peer received no request";
        return {};
    }
    return impl_->requests.back();
}

std::size_t HttpPeer::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}

// The wake lets waiting requests recheck a raised or lifted limit. Lowering it ends no running
// answer: with 3 active and a new limit of 1, the next one starts once all 3 are done.
void HttpPeer::set_slots(std::size_t n) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->slots = n;
    }
    impl_->wake.notify_all();
}

std::size_t HttpPeer::busy() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->active;
}

// Also true at once when no answer has started yet, so a test that expects one should call
// wait_until_busy first.
bool HttpPeer::wait_until_idle(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->wake.wait_for(lock, limit, [&] { return impl_->active == 0; });
}

bool HttpPeer::wait_until_busy(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->wake.wait_for(lock, limit, [&] { return impl_->active >= n; });
}

std::size_t HttpPeer::clients_gone() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->gone;
}

void HttpPeer::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace quorlen::testing
