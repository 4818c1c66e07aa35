/*
 * Registers the language-model commands and carries out the check of a provider key. The handlers
 * here read their arguments from the invocation, work on the keychain, the app_settings table or
 * the provider catalogue, and return JSON or an error. validate_provider_key gathers key, address
 * and model from overrides and stored values, then picks the adapter from the catalogue entry.
 */
#include "llm/commands.h"

#include "core/log.h"
#include "core/utf8.h"
#include "db/db_state.h"
#include "llm/adapters/anthropic.h"
#include "llm/adapters/common.h"
#include "llm/adapters/gemini.h"
#include "llm/adapters/ollama.h"
#include "llm/adapters/openai.h"
#include "llm/cloud_registry.h"
#include "llm/meeting_ai.h"
#include "llm/provider_keys.h"
#include "llm/stream_calls.h"

namespace quorlen::llm {

Result<ProviderValidation> validate_provider_key(const LlmDispatcher& dispatcher, const ValidateKeyArgs& args) {
    std::string key;
    // An override that is present is used even when it is an empty string, unlike the address and
    // model overrides below, which fall back when empty. This lets a key be tested before it is
    // stored.
    if (args.keyOverride) {
        key = *args.keyOverride;
    } else {
        // A keychain that cannot be read returns its own error; only a successful read that finds
        // nothing gives the message below.
        auto stored = QTRY(keyring_get_api_key(args.providerId));
        if (!stored) return fail("No API key in keychain for provider '" + args.providerId + "'");
        key = *stored;
    }
    // The shared pointer must live to the end of the function, because provider points into the
    // catalogue it holds.
    auto catalog = QTRY(load_cloud_catalog());
    const CloudProvider* provider = catalog->find(args.providerId);
    if (!provider) return fail("Unknown provider id: " + args.providerId);
    // The fallback is the catalogue's address. One saved with llm_set_provider_base_url is not
    // looked up here, so a caller that wants it tested passes it as the override.
    std::string base = args.baseUrlOverride && !args.baseUrlOverride->empty() ? *args.baseUrlOverride : provider->baseUrl;
    std::optional<std::string> model = args.validationModelOverride && !args.validationModelOverride->empty()
                                           ? args.validationModelOverride
                                           : provider->validationModel;
    const auto& client = dispatcher.client(provider->adapter);
    // There is no default case, so a compiler that warns about unhandled enum values can point
    // here when an adapter is added. The return after the switch serves a value outside the enum.
    switch (provider->adapter) {
        case AdapterKind::AnthropicMessages: return adapters::anthropic_validate_key(client, key, base, model);
        case AdapterKind::GoogleGemini: return adapters::gemini_validate_key(client, key, base, model);
        case AdapterKind::Ollama: return adapters::ollama_list_models(client, key, base, model);
        case AdapterKind::OpenAiChat:
            // The OpenAI adapter serves several providers, so it also needs the flavour that
            // belongs to this provider's id.
            return adapters::openai_validate(client, key, base, model, adapters::openai_flavour_for_provider(provider->id));
    }
    return fail("Unknown provider id: " + args.providerId);
}

// Adds the commands of the other modules first, then those for keys, base addresses and the
// catalogue. Commands with nothing to report answer with JSON null.
void register_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    register_local_model_commands(registry);
    register_router_commands(registry);
    register_meeting_ai_commands(registry);
    register_stream_call_commands(registry);

    registry.async("llm_set_provider_key", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("providerId");
        auto key = inv.arg<std::string>("apiKey");
        // Blank means refused before the keychain is touched, so a key already stored survives. A
        // key that passes is stored exactly as given, without trimming.
        if (is_blank(key)) return fail("API key cannot be empty");
        QCHECK(keyring_store_api_key(provider, key));
        return Json(nullptr);
    });

    registry.async("llm_delete_provider_key", [](Invocation& inv) -> Result<Json> {
        QCHECK(keyring_delete_api_key(inv.arg<std::string>("providerId")));
        return Json(nullptr);
    });

    registry.async("llm_has_provider_key", [](Invocation& inv) -> Result<Json> {
        auto key = keyring_get_api_key(inv.arg<std::string>("providerId"));
        // A keychain error also reads as false here, so the answer says whether a key can be
        // fetched now, not why it cannot. The key itself is not returned.
        return Json(key && key->has_value());
    });

    registry.async("llm_set_provider_base_url", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("providerId");
        auto base = inv.arg<std::string>("baseUrl");
        auto& db = inv.state<db::DbState>("state");
        auto conn = QTRY(db.conn.lock());
        // The address is stored as JSON text, so abc is saved with its quotes as "abc";
        // llm_get_provider_base_url parses it back. A second save for the same provider replaces
        // the first.
        QCHECK(conn->execute("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))",
                             base_url_setting_key(provider), dump_json(Json(base))));
        return Json(nullptr);
    });

    registry.async("llm_get_provider_base_url", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("providerId");
        auto& db = inv.state<db::DbState>("state");
        auto conn = QTRY(db.conn.lock());
        auto text = QTRY(conn->query_text("SELECT value FROM app_settings WHERE key = ?1", base_url_setting_key(provider)));
        // No saved row gives null, and so does a value that is valid JSON but not a string. Text
        // that is not JSON at all returns the parse error instead.
        if (!text) return Json(nullptr);
        auto value = QTRY(parse_json(*text));
        return value.is_string() ? value : Json(nullptr);
    });

    registry.async("llm_delete_provider_base_url", [](Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("providerId");
        auto& db = inv.state<db::DbState>("state");
        auto conn = QTRY(db.conn.lock());
        // Deleting an address that was never saved succeeds too. Afterwards
        // llm_get_provider_base_url gives null.
        QCHECK(conn->execute("DELETE FROM app_settings WHERE key = ?1", base_url_setting_key(provider)));
        return Json(nullptr);
    });

    registry.async("llm_list_cloud_providers", [](Invocation& inv) -> Result<Json> {
        auto catalog = QTRY(load_cloud_catalog(inv.app()));
        Json out = Json::array();
        // Providers are listed in catalogue order and without a filter on status, so those marked
        // coming-soon are included.
        for (const auto& p : clone_cloud_providers(catalog->providers)) out.push_back(cloud_provider_to_json(p));
        return out;
    });

    registry.async("llm_validate_provider_key", [](Invocation& inv) -> Result<Json> {
        ValidateKeyArgs args;
        args.providerId = inv.arg<std::string>("providerId");
        // The three overrides are optional; one that is left out stays empty, and
        // validate_provider_key then uses the stored key or the catalogue's value.
        args.keyOverride = inv.opt<std::string>("keyOverride");
        args.baseUrlOverride = inv.opt<std::string>("baseUrlOverride");
        args.validationModelOverride = inv.opt<std::string>("validationModelOverride");
        auto& dispatcher = inv.state<LlmDispatcher>("dispatcher");
        auto validation = QTRY(validate_provider_key(dispatcher, args));
        return provider_validation_to_json(validation);
    });
}

}  // namespace quorlen::llm
