// Provider setup during the first run: the key kept in the credential store, the chosen provider
// and model, a one-request key check, the local Ollama model list and the waitlist sign-up.
#include <chrono>
#include <cstdlib>

#include "core/log.h"
#include "core/utf8.h"
#include "keyring_store/api_keys.h"
#include "lib/command.h"
#include "llm/adapters/gemini.h"
#include "net/http_client.h"
#include "onboarding/onboarding.h"

namespace quorlen::onboarding {
namespace {

// Stores provider keys and the active model, checks a key with one request, lists Ollama models
// and signs up for the waitlist. The network functions build a request, pass it to send_once and
// judge the status themselves. Base addresses come from Endpoints or from the caller and lose
// their trailing slashes first, so that a base ending in "//" joined with "/api/tags" has a single
// slash between them. The command handlers at the end unpack arguments, log, and either call these
// functions or write to the credential store or the settings row.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// One client per call, dropped with it: these checks share nothing with the adapters' pools.
Result<net::Response> send_once(std::chrono::seconds timeout, net::Request request) {
    // The caller picks the limit: ten seconds for the key check and the waitlist, five for the
    // model list.
    net::ClientOptions options;
    options.total_timeout = timeout;
    auto client = net::HttpClient::create(options);
    if (!client) return fail(client.error().text());
    auto response = (*client)->send(std::move(request));
    // An error here means that no usable answer came. A response with an error status is still
    // returned as a response, so each caller has to test status().
    if (!response) return fail(response.error().text());
    return std::move(*response);
}


}  // namespace

Endpoints Endpoints::from_environment() {
    Endpoints e;
    // An empty variable is treated like an unset one; submit_waitlist then reports that the
    // service is not configured.
    if (const char* url = std::getenv("QUORLEN_WAITLIST_URL"); url && *url) e.waitlist = url;
    return e;
}

Result<bool> validate_key(const Endpoints& endpoints, const std::string& provider, const std::string& key,
                          const std::optional<std::string>& base_url) {
    net::Request request;
    // By default any 2xx status accepts the key. A lambda without captures converts to a function
    // pointer, which lets the anthropic branch put its own rule in place.
    bool (*accepted)(int) = [](int status) { return status >= 200 && status < 300; };
    if (provider == "anthropic") {
        // The check sends a real message, so the reply is limited to one token.
        nlohmann::ordered_json body = {{"model", "claude-haiku-4-5-20251001"},
                                       {"max_tokens", 1},
                                       {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
        request = {"POST", without_trailing_slashes(endpoints.anthropic) + "/v1/messages",
                   {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
                   body.dump()};
        // Only a refusal of the key itself counts: an overloaded or rate-limited service still took it.
        accepted = [](int status) { return status != 401 && status != 403; };
    } else if (provider == "openai") {
        request = {"GET", without_trailing_slashes(endpoints.openai) + "/v1/models", {{"Authorization", "Bearer " + key}}, ""};
    } else if (provider == "google") {
        // The key travels in the address here and not in a header. It is encoded so that a
        // character such as & cannot change the query, and the address must stay out of logs and
        // error texts.
        request = {"GET",
                   without_trailing_slashes(endpoints.google) + "/v1beta/models?key=" + llm::adapters::gemini_encode_key(key),
                   {},
                   ""};
    } else if (provider == "ollama") {
        // The caller's base URL takes precedence over the configured one, and the key is not used.
        request = {"GET", without_trailing_slashes(base_url.value_or(endpoints.ollama)) + "/api/tags", {}, ""};
    } else {
        return fail("Unknown provider '" + provider + "'");
    }
    auto response = QTRY(send_once(std::chrono::seconds(10), std::move(request)));
    // The same status can be judged differently: 429 gives true for anthropic and false for the
    // other providers. A transport failure has already left through QTRY, so false means that the
    // service did answer.
    return accepted(response.status());
}

Result<std::vector<std::string>> list_ollama_models(const std::string& base_url) {
    auto response =
        QTRY(send_once(std::chrono::seconds(5), {"GET", without_trailing_slashes(base_url) + "/api/tags", {}, ""}));
    if (response.status() < 200 || response.status() >= 300)
        return fail("Ollama returned " + net::status_text(response.status()));
    auto text = response.read_text();
    if (!text) return fail(text.error().text());
    // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
    // an error.
    auto body = nlohmann::json::parse(*text, nullptr, false);
    if (body.is_discarded()) return fail("error decoding response body: expected a JSON value");
    std::vector<std::string> names;
    // Read leniently: a body without a models array gives an empty list, and an entry without a
    // string name is skipped. Two entries of which one has the name a and the other only a size
    // give just a.
    if (body.is_object() && body.contains("models") && body["models"].is_array())
        for (const auto& m : body["models"])
            if (m.is_object() && m.contains("name") && m["name"].is_string()) names.push_back(m["name"].get<std::string>());
    return names;
}

Status submit_waitlist(const Endpoints& endpoints, const std::string& email) {
    if (!endpoints.waitlist) return fail("The waitlist service is not configured (set QUORLEN_WAITLIST_URL)");
    nlohmann::json body = {{"email", email}};
    auto response = QTRY(send_once(std::chrono::seconds(10), {"POST", without_trailing_slashes(*endpoints.waitlist) + "/v1/waitlist",
                                                               {{"content-type", "application/json"}}, body.dump()}));
    // Any 2xx status counts as signed up; the response body is not read.
    if (response.status() < 200 || response.status() >= 300)
        return fail("Waitlist submission failed: " + net::status_text(response.status()));
    return {};
}

namespace {
Endpoints endpoints_of(lib::Invocation& inv) {
    // A registered Endpoints replaces the defaults as a whole. The environment is then not
    // consulted, so its waitlist stays empty unless it was set there.
    if (auto* e = inv.app().states().get<Endpoints>()) return *e;
    return Endpoints::from_environment();
}
}  // namespace

void register_provider_commands(lib::CommandRegistry& registry) {
    registry.sync("llm_store_api_key", [](lib::Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        auto key = inv.arg<std::string>("key");
        log::info(kLogTarget, "llm_store_api_key: entry provider={}", provider);
        // The key goes to the credential store and not into the settings table. It is not tried
        // out here; that is the separate command llm_validate_key.
        QCHECK(keyring_store::keyring_store_api_key(provider, key));
        log::info(kLogTarget, "llm_store_api_key: success provider={}", provider);
        return Json(nullptr);
    });

    registry.sync("llm_set_active", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto provider = inv.arg<std::string>("providerId");
        auto model = inv.arg<std::string>("modelId");
        // Tested before the lock, so blank values are refused without touching the database.
        if (is_blank(provider) || is_blank(model)) return fail("provider_id and model_id must both be non-empty");
        auto conn = QTRY(state.conn.lock());
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            // Provider and model change in one statement, so the row cannot pair the new provider
            // with the old model.
            QCHECK(c.execute("UPDATE settings SET llm_provider = ?1, llm_model = ?2 WHERE id = 'default'", provider, model));
            return {};
        }));
        return Json(nullptr);
    });

    registry.async("llm_validate_key", [](lib::Invocation& inv) -> Result<Json> {
        auto provider = inv.arg<std::string>("provider");
        auto key = inv.arg<std::string>("key");
        auto base_url = inv.opt<std::string>("baseUrl");
        // The log names the provider but leaves out the key and the base URL; keep it that way
        // when adding lines.
        log::info(kLogTarget, "llm_validate_key: entry provider={}", provider);
        bool valid = QTRY(validate_key(endpoints_of(inv), provider, key, base_url));
        log::info(kLogTarget, "llm_validate_key: result provider={} valid={}", provider, valid);
        return Json(valid);
    });

    registry.async("llm_list_ollama_models", [](lib::Invocation& inv) -> Result<Json> {
        auto base_url = inv.arg<std::string>("baseUrl");
        log::info(kLogTarget, "llm_list_ollama_models: entry");
        auto names = QTRY(list_ollama_models(base_url));
        log::info(kLogTarget, "llm_list_ollama_models: success count={}", names.size());
        return Json(names);
    });

    registry.async("waitlist_submit", [](lib::Invocation& inv) -> Result<Json> {
        auto email = inv.arg<std::string>("email");
        // The email address is left out of the log on purpose of privacy alone, as in
        // waitlist_queue_offline below.
        log::info(kLogTarget, "waitlist_submit: entry");
        QCHECK(submit_waitlist(endpoints_of(inv), email));
        log::info(kLogTarget, "waitlist_submit: success");
        return Json(nullptr);
    });

    registry.sync("waitlist_queue_offline", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto email = inv.arg<std::string>("email");
        log::info(kLogTarget, "waitlist_queue_offline: entry");
        auto conn = QTRY(state.conn.lock());
        // There is one column for the waiting address, so a second call replaces the first. A
        // single UPDATE needs no explicit transaction, as SQLite commits it by itself.
        if (auto r = conn->execute("UPDATE settings SET pending_waitlist_email = ?1 WHERE id = 'default'", email); !r) {
            log::error(kLogTarget, "waitlist_queue_offline: UPDATE failed: {}", r.error());
            return fail(r.error());
        }
        log::info(kLogTarget, "waitlist_queue_offline: success");
        return Json(nullptr);
    });
}

}  // namespace quorlen::onboarding
