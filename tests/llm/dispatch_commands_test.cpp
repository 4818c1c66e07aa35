/*
 * Exercises the layer above the adapters: choosing an adapter and base URL by provider id, and the
 * commands that store keys and base URLs, check keys and list providers. Commands are called by
 * name with JSON arguments through a real dispatcher, backed by a temporary database and an
 * in-memory credential store, while a scripted peer plays the provider. Tests of the dispatch
 * functions build their own set of HTTP clients and a catalogue that points at the peer. Keys,
 * settings and log lines carry over between the calls of one test, so the order of calls matters.
 */
#include <future>
#include <thread>

#include "core/log.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "keyring_store/credential_store.h"
#include "lib/command.h"
#include "llm/adapters/anthropic.h"
#include "llm/adapters/gemini.h"
#include "llm/adapters/ollama.h"
#include "llm/adapters/openai.h"
#include "llm/commands.h"
#include "llm/provider_keys.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using namespace quorlen::llm::testing;
using quorlen::Json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<LlmDispatcher> short_dispatcher() {
    // All four clients get the same limits, kept to a few seconds so that a request that hangs
    // fails the test soon.
    quorlen::net::ClientOptions o{3s, 500ms, 5s};
    return *build_adapter_http_clients(AdapterClientOptions{o, o, o, o});
}

CloudProviderCatalog catalogue_for(const std::string& base_url) {
    auto c = *decode_cloud_catalog(*quorlen::read_file(std::filesystem::path(QUORLEN_SOURCE_DIR) / "resources/cloud_providers.json"));
    // Every provider is redirected to the peer, so whichever id a test picks, the request stays on
    // this machine. Adapters and the other fields remain as shipped.
    for (auto& p : c.providers) p.baseUrl = base_url;
    return c;
}

// Gives each test its own command registry, managed state and database. Members are built in the
// order they are declared, not in the order of the initialiser list: states, events, runtime and
// host must stay above app, and app and registry above dispatcher, because each constructor takes
// the earlier ones.
class LlmCommands : public quorlen::testing::TempHomeTest {
protected:
    LlmCommands() : app(states, events, runtime, host), dispatcher(registry, app) {
        // Tests run side by side: each keeps its keys to itself instead of sharing the session's keyring.
        quorlen::keyring_store::install_credential_store(std::make_shared<quorlen::keyring_store::MemoryCredentialStore>());
        // Lets code that looks up the shipped catalogue through the application find it in the
        // source tree.
        set_resource_root(std::filesystem::path(QUORLEN_SOURCE_DIR));
        register_commands(registry);
        auto conn = *quorlen::db::Connection::open(temp_home_.root() / "quorlen.db");
        // The fixture makes the settings table itself; the base URL commands read and write their
        // rows there.
        EXPECT_TRUE(conn.exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL)"));
        // db only borrows the object that states owns, so it must not be used once states is gone.
        db = &states.emplace<quorlen::db::DbState>(std::move(conn));
        states.manage<LlmDispatcher>(short_dispatcher());
    }
    // The installed store is shared by the whole process, so it is taken out again and does not
    // leak this test's keys into the next.
    ~LlmCommands() override { quorlen::keyring_store::install_credential_store(nullptr); }
    quorlen::Result<Json> call(const std::string& name, Json args) { return dispatcher.invoke(name, std::move(args)); }

    quorlen::lib::ManagedStates states;
    quorlen::EventBus events;
    quorlen::Runtime runtime{2};
    quorlen::lib::HostServices host;
    quorlen::lib::AppHandle app;
    quorlen::lib::CommandRegistry registry;
    quorlen::lib::Dispatcher dispatcher;
    quorlen::db::DbState* db = nullptr;
    HttpPeer peer;
};

}  // namespace

TEST_F(LlmCommands, DispatchFindsTheProviderAndItsBaseUrl) {
    auto d = short_dispatcher();
    peer.on("POST", "/chat/completions", ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    auto catalog = catalogue_for(peer.base_url());
    // With an empty base URL in the request the catalogue's one is used, which here is the peer.
    auto req = basic_request("");
    req.apiKey = "";
    auto r = dispatcher_complete(*d, catalog, "groq", req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "ok");
    EXPECT_FALSE(peer.last().header("authorization"));  // an empty key is still sent, without the header
    // Ids are compared with exact case, so "OpenAI" is unknown although "openai" exists.
    auto unknown = dispatcher_complete(*d, catalog, "OpenAI", req);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown provider id: OpenAI");
    EXPECT_EQ(dispatcher_complete(*d, CloudProviderCatalog{}, "openai", req).error(), "Unknown provider id: openai");
    // The shipped catalogue through the application handle, with the request's own base URL.
    EXPECT_EQ(dispatcher_complete(*d, app, "openai", basic_request(peer.base_url()))->content, "ok");
}

TEST_F(LlmCommands, ConcurrentStreamsKeepTheirOwnItems) {
    // The answer is computed from each request and repeats the model name in every line, so an
    // item that strays into the other stream can be recognised.
    peer.on("POST", "/api/chat", [](const RecordedRequest& r) {
        std::string who = body_json(r)["model"];
        std::vector<std::string> lines;
        for (int i = 0; i < 20; ++i) lines.push_back(R"({"message":{"content":")" + who + R"("}})" "\n");
        lines.push_back(R"({"done":true})" "\n");
        auto s = ScriptedResponse::ndjson(lines);
        s.piece_delay = 2ms;
        return s;
    });
    auto d = short_dispatcher();
    auto catalog = catalogue_for(peer.base_url());
    auto run = [&](const std::string& model) {
        auto rx = dispatcher_stream(runtime, *d, catalog, "ollama", basic_request("", model));
        EXPECT_TRUE(rx);
        return collect(*rx);
    };
    // The async policy forces a thread for each run. Under the default policy a run could be put
    // off until get(), and the two streams would follow each other instead of overlapping.
    auto a = std::async(std::launch::async, run, "a");
    auto b = std::async(std::launch::async, run, "b");
    for (auto [items, who] : {std::pair{a.get(), std::string("a")}, std::pair{b.get(), std::string("b")}}) {
        // Twenty deltas and the closing item. The done line gives no reason, so the finish reason
        // is "other".
        ASSERT_EQ(items.size(), 21u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(items[i], "D:" + who);
        EXPECT_EQ(items[20], "DONE:" + std::string(20, who[0]) + "|9|0|other");
    }
}

TEST_F(LlmCommands, KeysLiveInTheCredentialStoreAndNeverInLogs) {
    // The blanks show whether the key is trimmed on its way to the store, and the fixed prefix is
    // what the log lines are searched for later.
    const std::string key = "  sk-live-" + quorlen::uuid_v4() + "  ";
    // Drops lines logged earlier in this process, so that the count of deletions below covers this
    // test alone.
    quorlen::log::clear_recent_lines();
    // A key made only of blanks is refused as empty, although blanks around a real key are kept.
    EXPECT_EQ(call("llm_set_provider_key", {{"providerId", "ollama"}, {"apiKey", "   "}}).error(), "API key cannot be empty");
    EXPECT_EQ(call("llm_set_provider_key", {{"providerId", "nope"}, {"apiKey", "k"}}).error(),
              "Unknown provider 'nope'. Valid providers: anthropic, openai, google, mistral, deepseek, zai, qwen, groq, "
              "openrouter, ollama, openai-compat-custom");
    ASSERT_TRUE(call("llm_set_provider_key", {{"providerId", "ollama"}, {"apiKey", key}}));
    EXPECT_EQ(*keyring_get_api_key("ollama"), key);  // stored with its blanks
    EXPECT_EQ(*call("llm_has_provider_key", {{"providerId", "ollama"}}), true);
    // Asking about an unknown provider answers false, while setting a key for one is an error.
    EXPECT_EQ(*call("llm_has_provider_key", {{"providerId", "nope"}}), false);

    peer.on("GET", "/api/tags", ScriptedResponse::json(200, R"({"models":[{"name":"phi3"}]})"));
    // No key is passed, so the stored one is used. Both trailing slashes must go, or the request
    // would miss the scripted /api/tags.
    auto v = call("llm_validate_provider_key", {{"providerId", "ollama"}, {"baseUrlOverride", peer.base_url() + "//"}});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["valid"], true);
    EXPECT_EQ((*v)["modelsReachable"], Json::array({"phi3"}));
    EXPECT_FALSE(v->contains("errorDetail"));

    EXPECT_EQ(*call("llm_delete_provider_key", {{"providerId", "ollama"}}), nullptr);
    // Deleting a key that is already gone succeeds as well, but only the first deletion writes a
    // log line, hence the count of 1 below.
    EXPECT_EQ(*call("llm_delete_provider_key", {{"providerId", "ollama"}}), nullptr);
    EXPECT_EQ(*call("llm_has_provider_key", {{"providerId", "ollama"}}), false);
    int deleted_lines = 0;
    for (const auto& line : quorlen::log::recent_lines()) {
        EXPECT_EQ(line.find("sk-live-"), std::string::npos) << line;
        deleted_lines += line.find("keyring: API key deleted") != std::string::npos;
    }
    EXPECT_EQ(deleted_lines, 1);

    EXPECT_EQ(call("llm_validate_provider_key", {{"providerId", "ollama"}}).error(),
              "No API key in keychain for provider 'ollama'");
    EXPECT_TRUE(call("llm_validate_provider_key", {{"providerId", "nope"}}).error().starts_with("Unknown provider 'nope'. Valid"));
    // A key override, even an empty one, skips the lookup of the stored key. The unknown id is
    // then noticed at the catalogue, which explains the different wording from the line before.
    EXPECT_EQ(call("llm_validate_provider_key", {{"providerId", "nope"}, {"keyOverride", ""}}).error(), "Unknown provider id: nope");
    // Nothing is scripted for the path this check requests, so the peer replies 404. That is
    // reported in errorDetail, and the command itself succeeds.
    EXPECT_EQ(call("llm_validate_provider_key", {{"providerId", "openrouter"}, {"keyOverride", "k"}, {"baseUrlOverride", peer.base_url()},
                                                  {"validationModelOverride", ""}})
                  ->at("errorDetail"),
              "OpenRouter rejected key: HTTP 404 Not Found");
    EXPECT_EQ(call("llm_validate_provider_key", {{"providerId", "openai-compat-custom"}, {"keyOverride", ""}}).value()["errorDetail"],
              "Network error: builder error: invalid URL");
}

TEST_F(LlmCommands, BaseUrlSettings) {
    EXPECT_EQ(*call("llm_get_provider_base_url", {{"providerId", "ollama"}}), nullptr);
    // The address is stored exactly as given, with its blanks and trailing slash; nothing is
    // normalised on writing.
    ASSERT_TRUE(call("llm_set_provider_base_url", {{"providerId", "ollama"}, {"baseUrl", " http://h:1/ "}}));
    ASSERT_TRUE(call("llm_set_provider_base_url", {{"providerId", "openai"}, {"baseUrl", "http://o"}}));
    ASSERT_TRUE(call("llm_set_provider_base_url", {{"providerId", "openai-compat-custom"}, {"baseUrl", ""}}));
    EXPECT_EQ(*call("llm_get_provider_base_url", {{"providerId", "ollama"}}), " http://h:1/ ");
    EXPECT_EQ(*call("llm_get_provider_base_url", {{"providerId", "openai-compat-custom"}}), "");
    EXPECT_EQ(*read_provider_base_url("ollama", *db), " http://h:1/ ");
    // The command accepts a URL for openai, but read_provider_base_url does not return it. An
    // empty stored string likewise reads as no override there, while the get command still returns
    // it as "".
    EXPECT_EQ(*read_provider_base_url("openai", *db), std::nullopt);
    EXPECT_EQ(*read_provider_base_url("openai-compat-custom", *db), std::nullopt);
    {
        // The braces release the connection before the next command, which needs it as well.
        auto conn = *db->conn.lock();
        // Puts in a bare number where a JSON string belongs. Both readers treat it as not set and
        // do not fail or return "42".
        ASSERT_TRUE(conn->execute("UPDATE app_settings SET value = '42' WHERE key = ?1", "provider.ollama.base_url"));
    }
    EXPECT_EQ(*call("llm_get_provider_base_url", {{"providerId", "ollama"}}), nullptr);
    EXPECT_EQ(*read_provider_base_url("ollama", *db), std::nullopt);
    EXPECT_EQ(*call("llm_delete_provider_base_url", {{"providerId", "ollama"}}), nullptr);
    // Deleting succeeds for a setting that never existed, even under an id that is no provider.
    EXPECT_EQ(*call("llm_delete_provider_base_url", {{"providerId", "never"}}), nullptr);
    EXPECT_EQ(*call("llm_get_provider_base_url", {{"providerId", "ollama"}}), nullptr);
}

TEST_F(LlmCommands, ProviderListingFollowsTheFile) {
    auto listed = call("llm_list_cloud_providers", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 11u);
    EXPECT_EQ((*listed)[0]["id"], "anthropic");
    const auto& ollama = listed->back();
    EXPECT_EQ(ollama["keyFormat"], nullptr);
    EXPECT_EQ(ollama["validationModel"], nullptr);
    // Sixteen keys include the two nulls checked above, so a listing that dropped empty fields
    // would fail here.
    EXPECT_EQ(keys_of(ollama).size(), 16u);
}

TEST_F(LlmCommands, ControlCharactersInKeysAndAddressesAreRefusedBeforeAnyRequest) {
    auto d = short_dispatcher();
    using namespace quorlen::llm::adapters;
    auto with_key = [&](const std::string& key, const std::string& base) {
        auto r = basic_request(base);
        r.apiKey = key;
        return r;
    };
    // Written into a header unchanged, the line break would end the key's header and begin a
    // second one.
    const std::string evil = "sk-1\r\nX-Injected: yes";
    // Covers the four adapters, a streaming call and two key checks, with the control character in
    // the key or in the address. The OpenAI call must stay first, since errors[0] is checked for
    // its wording.
    std::vector<std::string> errors = {
        openai_chat(*d->openai, with_key(evil, peer.base_url()), OpenAiFlavour::OpenAi).error(),
        anthropic_chat(*d->anthropic, with_key(evil, peer.base_url())).error(),
        gemini_chat(*d->gemini, with_key(evil, peer.base_url())).error(),
        ollama_chat(*d->ollama, with_key("", peer.base_url() + "\n/x")).error(),
        openai_chat_stream(runtime, *d->openai, with_key("k", peer.base_url() + "\r"), OpenAiFlavour::Groq).error(),
        *gemini_validate_key(*d->gemini, evil, peer.base_url(), std::nullopt).errorDetail,
        *anthropic_validate_key(*d->anthropic, evil, peer.base_url(), std::string("m"))->errorDetail,
    };
    for (const auto& e : errors) {
        EXPECT_NE(e.find("builder error"), std::string::npos) << e;
        // The message must not repeat the key either, because error text may be shown or logged.
        EXPECT_EQ(e.find("X-Injected"), std::string::npos) << e;
    }
    EXPECT_TRUE(errors[0].starts_with("Failed to send request to OpenAI-compatible endpoint: "));
    // Proves that each call failed while the request was being built: not one of the seven reached
    // the peer.
    EXPECT_EQ(peer.request_count(), 0u);
}
