#pragma once
// Shared helpers of the language-model tests: clients with short time-outs, requests, and a
// compact text form of stream items.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "llm/dispatcher.h"
#include "llm/stream.h"
#include "llm/types.h"
#include "support/http_peer.h"
#include "support/temp_home.h"

namespace quorlen::llm::testing {

using quorlen::testing::HttpPeer;
using quorlen::testing::RecordedRequest;
using quorlen::testing::ScriptedResponse;
using quorlen::testing::sse_data;
using quorlen::testing::sse_named;

inline std::shared_ptr<net::HttpClient> short_client(int total_ms = 3000) {
    return *net::HttpClient::create({std::chrono::milliseconds(total_ms), std::chrono::milliseconds(500),
                                     std::chrono::seconds(5)});
}

// What every adapter test starts from: a temporary home, a loopback peer, a client with short
// time-outs, and a small runtime for the stream readers (declared first, so it joins them last).
class AdapterTest : public quorlen::testing::TempHomeTest {
protected:
    Runtime runtime{2};
    HttpPeer peer;
    std::shared_ptr<net::HttpClient> client = short_client();
};

// One answer of a key check or model list and the outcome it must give.
struct ValidationCase {
    ScriptedResponse answer;
    bool valid;
    std::vector<std::string> models;
    std::optional<std::string> detail;
};

inline void expect_validation(const ProviderValidation& got, const ValidationCase& want) {
    EXPECT_EQ(got.valid, want.valid);
    EXPECT_EQ(got.modelsReachable, want.models);
    EXPECT_EQ(got.errorDetail, want.detail);
}

inline CompletionRequest basic_request(const std::string& base_url, const std::string& model = "test-model") {
    CompletionRequest r;
    r.model = model;
    r.messages = {Message{Role::User, "Hello"}};
    r.maxTokens = 100;
    r.temperature = 0.5f;
    r.apiKey = "sk-test";
    r.baseUrlOverride = base_url;
    return r;
}

// "D:text" per Delta, "DONE:text|in|out|finish", "ERR:message" or, for an answer the server itself
// ended with an error of its own, "SERVER-ERR:message" for the terminal item.
inline std::string describe(const StreamChunk& c) {
    if (auto* d = std::get_if<StreamDelta>(&c)) return "D:" + d->text;
    if (auto* d = std::get_if<StreamDone>(&c))
        return "DONE:" + d->text + "|" + std::to_string(d->usage.inputTokens) + "|" + std::to_string(d->usage.outputTokens) +
               "|" + finish_reason_text(d->finishReason);
    const auto& e = std::get<StreamError>(c);
    return (e.cut == StreamCut::ServerError ? "SERVER-ERR:" : "ERR:") + e.message;
}

inline std::vector<std::string> collect(StreamReceiver& receiver) {
    std::vector<std::string> out;
    while (auto c = receiver.recv()) out.push_back(describe(*c));
    return out;
}

// A streamed answer the peer sends (cut before its end or not) and the items a reader must give,
// each the start of the item seen.
struct StreamCase {
    std::string name;
    std::vector<std::string> pieces;
    bool cut;
    std::vector<std::string> items;
};

inline void expect_stream_items(StreamReceiver& receiver, const StreamCase& c) {
    auto items = collect(receiver);
    ASSERT_EQ(items.size(), c.items.size()) << c.name;
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(items[i].starts_with(c.items[i])) << c.name << ": " << items[i];
}

inline Json body_json(const RecordedRequest& r) { return *parse_json(r.body); }

// The keys of a JSON object, in order.
inline std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace quorlen::llm::testing
