/*
 * Routes a completion from a provider id to the adapter that speaks that provider's protocol. Both
 * the plain and the streamed path first resolve the id, which also settles the base URL in the
 * request, then pick the HTTP client and the adapter function by the provider's adapter kind. The
 * clients are built together beforehand, and their options carry a check that lets a runtime
 * shutdown abort calls.
 */
#include "llm/dispatcher.h"

#include "llm/adapters/anthropic.h"
#include "llm/adapters/gemini.h"
#include "llm/adapters/ollama.h"
#include "llm/adapters/openai.h"

namespace quorlen::llm {
namespace {

// Edits the caller's request in place, so the adapter finds a base URL already set. The returned
// pointer comes from the catalogue, which must stay alive while it is used.
Result<const CloudProvider*> resolve(const CloudProviderCatalog& catalog, std::string_view provider_id,
                                     CompletionRequest& request) {
    const CloudProvider* provider = catalog.find(provider_id);
    if (!provider) return fail("Unknown provider id: " + std::string(provider_id));
    // An override that is present but empty counts as absent; a non-empty one wins over the
    // catalogue's URL.
    if (!request.baseUrlOverride || request.baseUrlOverride->empty()) request.baseUrlOverride = provider->baseUrl;
    return provider;
}

}  // namespace

// Dereferences the pointer without a check, so the four clients must be set first, as
// build_adapter_http_clients does before it returns a dispatcher.
const net::HttpClient& LlmDispatcher::client(AdapterKind kind) const {
    switch (kind) {
        case AdapterKind::AnthropicMessages: return *anthropic;
        case AdapterKind::OpenAiChat: return *openai;
        case AdapterKind::GoogleGemini: return *gemini;
        case AdapterKind::Ollama: return *ollama;
    }
    // Reached only by a value outside the four enumerators handled above.
    return *openai;
}

AdapterClientOptions adapter_client_options(const Runtime& runtime) {
    AdapterClientOptions options;
    // Holds the runtime by reference, so the runtime must outlive the options and whatever keeps a
    // copy of this callback.
    auto stopping = [&runtime] { return runtime.stopping(); };
    for (auto* o : {&options.anthropic, &options.openai, &options.gemini, &options.ollama}) o->abort_when = stopping;
    return options;
}

// Walks a table that pairs each option set with the slot it fills. A failure returns before `d` is
// handed out, so a caller never gets a partly filled dispatcher.
Result<std::shared_ptr<LlmDispatcher>> build_adapter_http_clients(const AdapterClientOptions& options) {
    auto d = std::make_shared<LlmDispatcher>();
    struct Step {
        const net::ClientOptions* options;
        std::shared_ptr<net::HttpClient>* slot;
        const char* message;
    } steps[] = {
        {&options.anthropic, &d->anthropic, "Failed to build HTTP client for Anthropic adapter"},
        {&options.openai, &d->openai, "Failed to build HTTP client for OpenAI-chat adapter"},
        {&options.gemini, &d->gemini, "Failed to build HTTP client for Google Gemini adapter"},
        {&options.ollama, &d->ollama, "Failed to build HTTP client for Ollama adapter"},
    };
    for (auto& step : steps) {
        auto client = net::HttpClient::create(*step.options);
        if (!client) return fail(std::string(step.message) + ": " + client.error().text());
        *step.slot = std::move(*client);
    }
    return d;
}

Result<CompletionResponse> dispatcher_complete(const LlmDispatcher& dispatcher, const lib::AppHandle& app,
                                               std::string_view provider_id, CompletionRequest request) {
    // The local keeps the catalogue alive for the whole call, since the overload below works on a
    // reference to it. A failed load ends here, before a provider is looked up.
    auto catalog = QTRY(load_cloud_catalog(app));
    return dispatcher_complete(dispatcher, *catalog, provider_id, std::move(request));
}

Result<CompletionResponse> dispatcher_complete(const LlmDispatcher& dispatcher, const CloudProviderCatalog& catalog,
                                               std::string_view provider_id, CompletionRequest request) {
    const CloudProvider* provider = QTRY(resolve(catalog, provider_id, request));
    const auto& client = dispatcher.client(provider->adapter);
    switch (provider->adapter) {
        case AdapterKind::AnthropicMessages: return adapters::anthropic_chat(client, std::move(request));
        case AdapterKind::OpenAiChat:
            // The flavour follows the provider id and not the adapter kind, so providers of this
            // one kind can be treated differently.
            return adapters::openai_chat(client, std::move(request), adapters::openai_flavour_for_provider(provider_id));
        case AdapterKind::GoogleGemini: return adapters::gemini_chat(client, std::move(request));
        case AdapterKind::Ollama: return adapters::ollama_chat(client, std::move(request));
    }
    // An id missing from the catalogue has already failed in `resolve`; this line catches an
    // adapter value that no case handles.
    return fail("Unknown provider id: " + std::string(provider_id));
}

// A failed lookup is returned before a stream is opened. A new adapter kind needs a case here, in
// the plain completion and in `client`.
Result<StreamReceiver> dispatcher_stream(Runtime& runtime, const LlmDispatcher& dispatcher, const CloudProviderCatalog& catalog,
                                         std::string_view provider_id, CompletionRequest request) {
    const CloudProvider* provider = QTRY(resolve(catalog, provider_id, request));
    const auto& client = dispatcher.client(provider->adapter);
    switch (provider->adapter) {
        case AdapterKind::AnthropicMessages: return adapters::anthropic_chat_stream(runtime, client, std::move(request));
        case AdapterKind::OpenAiChat:
            return adapters::openai_chat_stream(runtime, client, std::move(request), adapters::openai_flavour_for_provider(provider_id));
        case AdapterKind::GoogleGemini: return adapters::gemini_chat_stream(runtime, client, std::move(request));
        case AdapterKind::Ollama: return adapters::ollama_chat_stream(runtime, client, std::move(request));
    }
    return fail("Unknown provider id: " + std::string(provider_id));
}

}  // namespace quorlen::llm
