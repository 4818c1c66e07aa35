#pragma once
// A loopback HTTP peer for tests (127.0.0.1, ephemeral port): it records every request it gets
// (method, path, query, headers, body) and answers with scripted responses, whole or streamed
// piece by piece (server-sent events, NDJSON lines), cut before their end, or after a delay.
// Like a model server it can have few slots: a request past them waits, with no byte sent,
// until an answer ends; an answer whose client has gone ends at its next piece.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorlen::testing {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string query;   // the raw query text after "?", still percent-encoded
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int remote_port = 0;  // tells connections apart

    // The value of a header (name compared without regard to case), nullopt when absent.
    std::optional<std::string> header(const std::string& name) const;
};

struct ScriptedResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                       // sent whole (with a Content-Length) when `pieces` is empty
    std::vector<std::string> pieces;        // sent one by one as chunks of a chunked body
    std::chrono::milliseconds piece_delay{0};  // pause before each piece
    std::chrono::milliseconds head_delay{0};   // pause before the answer's head (a slow server)
    bool cut = false;                          // after the pieces, close without ending the body
    // The piece before which the answer waits until the peer's release() (or stop) is called.
    std::optional<std::size_t> hold_before_piece;

    static ScriptedResponse json(int status, std::string body);
    static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
    // A chunked body made of these pieces, with the content type of an event stream.
    static ScriptedResponse sse(std::vector<std::string> pieces);
    static ScriptedResponse ndjson(std::vector<std::string> lines);
};

// llama-server's refusal of a prompt larger than its slot's context: 400 with its own error record
// ("request (N tokens) exceeds the available context size (M tokens), try increasing it").
ScriptedResponse llama_server_context_refusal(std::size_t prompt_tokens, std::size_t context_tokens);

// Framing helpers for streamed bodies.
std::string sse_data(const std::string& data);                            // "data: {data}\n\n"
std::string sse_named(const std::string& event, const std::string& data); // "event: ...\ndata: ...\n\n"

class HttpPeer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

    HttpPeer();
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    int port() const { return port_; }

    // Answers requests of this method and path (query ignored); later calls replace earlier ones.
    void on(const std::string& method, const std::string& path, ScriptedResponse response);
    void on(const std::string& method, const std::string& path, Handler handler);
    // Answers every request that no route matches (default: 404 with an empty body).
    void otherwise(ScriptedResponse response);

    std::vector<RecordedRequest> requests() const;
    // The last request received; fails the test when there is none.
    RecordedRequest last() const;
    std::size_t request_count() const;
    void clear_requests();

    // Lets every answer held by hold_before_piece go on.
    void release();
    // At most `n` answers at once (0: no limit, the default).
    void set_slots(std::size_t n);
    // Answers being sent now, the head wait included.
    std::size_t busy() const;
    // Waits until no answer is being sent (or `limit` passed); true when idle.
    bool wait_until_idle(std::chrono::milliseconds limit) const;
    // Waits until `n` answers are being sent (or `limit` passed); true when reached.
    bool wait_until_busy(std::size_t n, std::chrono::milliseconds limit) const;
    // Answers that ended because their client went away before the last piece.
    std::size_t clients_gone() const;

    // Stops the server, waking every pause of a slow or streaming answer.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace quorlen::testing
