#pragma once
// The four adapter HTTP clients and the provider dispatch: a provider id is looked up in the
// cloud catalogue, its base URL resolved and the request handed to the adapter of its kind.
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "lib/fwd.h"
#include "llm/cloud_registry.h"
#include "llm/stream.h"
#include "llm/types.h"
#include "net/http_client.h"

namespace quorlen::llm {

struct LlmDispatcher {
    // In adapter order: Anthropic, OpenAI-chat, Google Gemini, Ollama.
    std::shared_ptr<net::HttpClient> anthropic;
    std::shared_ptr<net::HttpClient> openai;
    std::shared_ptr<net::HttpClient> gemini;
    std::shared_ptr<net::HttpClient> ollama;

    const net::HttpClient& client(AdapterKind kind) const;
};

struct AdapterClientOptions {
    net::ClientOptions anthropic{std::chrono::seconds(120), std::chrono::seconds(15), std::chrono::seconds(90)};
    net::ClientOptions openai{std::chrono::seconds(120), std::chrono::seconds(15), std::chrono::seconds(90)};
    net::ClientOptions gemini{std::chrono::seconds(120), std::chrono::seconds(15), std::chrono::seconds(90)};
    net::ClientOptions ollama{std::chrono::seconds(180), std::chrono::seconds(5), std::chrono::seconds(30)};
};

// The program's options: the usual time-outs, and every call in flight ends as soon as the
// runtime starts shutting down, so quitting never waits for a slow model.
AdapterClientOptions adapter_client_options(const Runtime& runtime);

// Builds the four clients in order; the first failure stops with its client's message.
Result<std::shared_ptr<LlmDispatcher>> build_adapter_http_clients(const AdapterClientOptions& options = {});

// The one entry point of a non-streamed completion. Nothing is retried here.
Result<CompletionResponse> dispatcher_complete(const LlmDispatcher& dispatcher, const lib::AppHandle& app,
                                               std::string_view provider_id, CompletionRequest request);
Result<CompletionResponse> dispatcher_complete(const LlmDispatcher& dispatcher, const CloudProviderCatalog& catalog,
                                               std::string_view provider_id, CompletionRequest request);

// The stream selection the router's streaming call makes: same lookup and base URL, then the
// adapter's stream operation. The stream's reader runs on `runtime`, which joins it at shutdown.
Result<StreamReceiver> dispatcher_stream(Runtime& runtime, const LlmDispatcher& dispatcher, const CloudProviderCatalog& catalog,
                                         std::string_view provider_id, CompletionRequest request);

}  // namespace quorlen::llm
