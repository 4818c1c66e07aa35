// Streaming throughput of the event-stream and NDJSON readers: 100,000 tokens through an adapter
// from a loopback peer, reported as tokens per second; the event stream beside bare libcurl with
// nlohmann::json parsing the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>

#include "core/runtime.h"
#include "llm/adapters/ollama.h"
#include "llm/adapters/openai.h"
#include "net/http_client.h"
#include "smoke.h"

namespace {

// Both bodies are built from this one count, so each format carries the same number of tokens per
// response and the rates can be compared.
const int kTokens = quorlen::bench::sized(100000, 1000);

// Every event ends in a blank line, the mark by which CurlNlohmannReader cuts the stream apart.
// The closing [DONE] event is no JSON and carries no token.
std::string openai_body() {
    std::string out;
    for (int i = 0; i < kTokens; ++i) out += "data: {\"choices\":[{\"delta\":{\"content\":\"tok \"}}]}\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

// One JSON object per line. The last one has "done" set to true and no message, so it ends the
// stream without adding a token.
std::string ollama_body() {
    std::string out;
    for (int i = 0; i < kTokens; ++i) out += "{\"message\":{\"content\":\"tok \"},\"done\":false}\n";
    out += "{\"done\":true}\n";
    return out;
}

// Serves both bodies from 127.0.0.1 on plain sockets: one connection per request, the body
// written in 16 KiB pieces and the connection closed at its end.
struct LoopbackPeer {
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Built once with the peer and only read afterwards by the serving thread, so no request pays
    // for generating text.
    std::string sse = openai_body(), ndjson = ollama_body();

    LoopbackPeer() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname
        // below reads back which it was.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Started last, when the bodies are built and the port is known. A client that connects
        // before the first accept waits in the listen queue.
        thread = std::thread([this] { serve(); });
    }
    // The flag is set first, then the shutdown wakes a blocked accept so that serve can return.
    // The join has to finish before the members go, since the thread uses the bodies, and
    // destroying a joinable thread would end the program.
    ~LoopbackPeer() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }

    // Handles one connection at a time, start to finish, on the single thread: read the whole
    // request, choose a body, send it, close.
    void serve() {
        while (!stopping) {
            int c = ::accept(listener, nullptr, nullptr);
            // A failed accept ends the thread; this is how the destructor's shutdown gets it out
            // of the loop.
            if (c < 0) return;
            std::string request;
            char buf[4096];
            // Stays at npos until the blank line after the headers has arrived, then holds the
            // full request size. With the blank line at offset 120 and a Content-Length of 2, that
            // is 120 + 4 + 2 = 126 bytes.
            std::size_t need = std::string::npos;
            while (need == std::string::npos || request.size() < need) {
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
                auto head_end = request.find("\r\n\r\n");
                if (head_end != std::string::npos && need == std::string::npos) {
                    auto cl = request.find("Content-Length: ");
                    // The searched text is 16 characters long, and stoul stops at the carriage
                    // return after the digits. A request without the header counts as having no
                    // body.
                    std::size_t length = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
                    need = head_end + 4 + length;
                }
            }
            // Only a POST to this exact path at the start of the request gets the event stream;
            // any other request gets the NDJSON body.
            bool sse_route = request.find("POST /chat/completions") == 0;
            const std::string& body = sse_route ? sse : ndjson;
            // No length is announced, so the client learns where the body ends from the close of
            // the connection.
            std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                               (sse_route ? "text/event-stream" : "application/x-ndjson") + "\r\nConnection: close\r\n\r\n";
            ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            // The last piece is shorter: 40,000 bytes would go out as 16,384, 16,384 and 7,232.
            // MSG_NOSIGNAL turns a client that hung up into an error return, where SIGPIPE would
            // end the program.
            for (std::size_t off = 0; off < body.size(); off += 16384)
                ::send(c, body.data() + off, std::min<std::size_t>(16384, body.size() - off), MSG_NOSIGNAL);
            ::close(c);
        }
    }
};

// The limit of 10 tokens doesn't shorten anything, because the peer ignores the request's content
// and sends its whole fixed body.
quorlen::llm::CompletionRequest request(const std::string& base) {
    quorlen::llm::CompletionRequest r;
    r.model = "bench";
    r.messages = {{quorlen::llm::Role::User, "go"}};
    r.maxTokens = 10;
    r.baseUrlOverride = base;
    return r;
}

template <class Start>
void run(benchmark::State& state, Start start) {
    std::int64_t tokens = 0;
    for (auto _ : state) {
        auto rx = start();
        if (!rx) {
            state.SkipWithError(rx.error().c_str());
            return;
        }
        // Drains the channel until recv gives nothing more. Items of other kinds are taken out too
        // but not counted.
        while (auto item = rx->recv())
            if (std::holds_alternative<quorlen::llm::StreamDelta>(*item)) ++tokens;
    }
    state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// The reference: the same bytes fetched with bare libcurl and each event's payload parsed by
// nlohmann::json, its token text taken out.
struct CurlNlohmannReader {
    // Carries an event cut in two by a callback boundary over to the next call of on_body.
    std::string buffer;
    std::int64_t tokens = 0;

    // Static because libcurl takes a plain function pointer; the object comes in through the user
    // pointer. Returning fewer bytes than were given would make libcurl abort the transfer.
    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto* self = static_cast<CurlNlohmannReader*>(user);
        self->buffer.append(data, size * n);
        std::size_t start = 0, end;
        while ((end = self->buffer.find("\n\n", start)) != std::string::npos) {
            // A view into the buffer, so the buffer must stay unchanged until the loop is over;
            // that is why handled events are erased in one go after it.
            std::string_view event(self->buffer.data() + start, end - start);
            start = end + 2;
            if (!event.starts_with("data: ")) continue;
            event.remove_prefix(6);
            if (event == "[DONE]") continue;
            auto chunk = nlohmann::json::parse(event);
            const auto& content = chunk["choices"][0]["delta"]["content"];
            if (content.is_string() && !content.get_ref<const std::string&>().empty()) ++self->tokens;
        }
        // Keeps only the unfinished tail: from "data: A\n\ndata: B" the first 9 bytes go and
        // "data: B" waits for its end.
        self->buffer.erase(0, start);
        return size * n;
    }

    std::int64_t fetch(const std::string& url) {
        tokens = 0;
        buffer.clear();
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Setting a body makes this a POST, which serve needs to see before it answers with the
        // event stream.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return tokens;
    }
};

// Tokens per second through the OpenAI adapter (HTTP client, event framing, chunk reading and the
// stream channel to a consumer) beside the reference's on the same bytes, in the same run.
void BM_OpenAiSseStream(benchmark::State& state) {
    static LoopbackPeer peer;
    quorlen::Runtime runtime{2};
    auto client = *quorlen::net::HttpClient::create({});
    auto base = "http://127.0.0.1:" + std::to_string(peer.port);
    CurlNlohmannReader reference;
    using Clock = std::chrono::steady_clock;
    // The two sides are timed separately, as the time the library reports covers both.
    double project_s = 0, reference_s = 0;
    std::int64_t project_tokens = 0, reference_tokens = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto rx = quorlen::llm::adapters::openai_chat_stream(runtime, *client, request(base), quorlen::llm::adapters::OpenAiFlavour::OpenAi);
        if (!rx) {
            state.SkipWithError(rx.error().c_str());
            return;
        }
        while (auto item = rx->recv())
            if (std::holds_alternative<quorlen::llm::StreamDelta>(*item)) ++project_tokens;
        auto t1 = Clock::now();
        // Runs after the adapter's stream is drained, so the two never compete for the peer or the
        // processor.
        reference_tokens += reference.fetch(base + "/chat/completions");
        auto t2 = Clock::now();
        project_s += std::chrono::duration<double>(t1 - t0).count();
        reference_s += std::chrono::duration<double>(t2 - t1).count();
    }
    // Total tokens over total seconds, so a slow iteration weighs by its length. A ratio above 1
    // means the adapter outran the reference.
    const double project_rate = project_s > 0 ? static_cast<double>(project_tokens) / project_s : 0;
    const double reference_rate = reference_s > 0 ? static_cast<double>(reference_tokens) / reference_s : 0;
    state.counters["project_tokens_per_s"] = project_rate;
    state.counters["reference_tokens_per_s"] = reference_rate;
    state.counters["ratio"] = reference_rate > 0 ? project_rate / reference_rate : 0;
}

void BM_OllamaNdjsonStream(benchmark::State& state) {
    static LoopbackPeer peer;
    quorlen::Runtime runtime{2};
    auto client = *quorlen::net::HttpClient::create({});
    auto base = "http://127.0.0.1:" + std::to_string(peer.port);
    run(state, [&] { return quorlen::llm::adapters::ollama_chat_stream(runtime, *client, request(base)); });
}

}  // namespace

// Real time, because the peer and the client work on other threads too, and the processor time of
// this one would miss them.
BENCHMARK(BM_OpenAiSseStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OllamaNdjsonStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
