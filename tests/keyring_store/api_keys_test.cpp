#include <gtest/gtest.h>

#include "core/log.h"
#include "core/uuid.h"
#include "keyring_store/api_keys.h"
#include "keyring_store/credential_store.h"
#include "lib/command.h"
#include "support/in_process_app.h"

using quorlen::Json;
using namespace quorlen::keyring_store;

// These tests run against the real Secret Service daemon that scripts/test.sh starts. Each test
// uses providers of its own, since CTest runs them in parallel on one keyring.

namespace {

const char* kUnknownTail =
    "'. Valid providers: anthropic, openai, google, mistral, deepseek, zai, qwen, groq, openrouter, ollama, "
    "openai-compat-custom";

std::vector<std::string> keyring_lines() {
    std::vector<std::string> out;
    for (auto& line : quorlen::log::recent_lines())
        if (line.find("keyring") != std::string::npos) out.push_back(line);
    return out;
}

class SecretsCommandsTest : public ::testing::Test, public quorlen::testing::InProcessApp {
protected:
    SecretsCommandsTest() : quorlen::testing::InProcessApp(1) { register_commands(registry); }
};

}  // namespace

TEST(ProviderKeys, OnlyTheElevenExactIdsAreAccepted) {
    for (const char* id : kProviderIds) EXPECT_TRUE(validate_provider_id(id)) << id;
    quorlen::log::clear_recent_lines();
    for (const char* id : {"Anthropic", " anthropic", "anthropic ", "", "openai-compat", "OLLAMA"}) {
        auto v = validate_provider_id(id);
        ASSERT_FALSE(v) << id;
        EXPECT_EQ(v.error(), std::string("Unknown provider '") + id + kUnknownTail);
        // Every operation refuses it the same way, before touching the store or the log.
        EXPECT_EQ(keyring_get_api_key(id).error(), v.error());
        EXPECT_EQ(keyring_store_api_key(id, "k").error(), v.error());
        EXPECT_EQ(keyring_delete_api_key(id).error(), v.error());
    }
    EXPECT_TRUE(keyring_lines().empty());
    EXPECT_FALSE(credential_store().get(kService, "quorlen.Anthropic.api_key")->has_value());
}

TEST(ProviderKeys, StoreGetDeleteWithEventsThatNeverHoldTheKey) {
    const std::string key = "sk-ant-" + quorlen::uuid_v4();
    quorlen::log::clear_recent_lines();
    ASSERT_TRUE(keyring_store_api_key("anthropic", key));
    auto got = keyring_get_api_key("anthropic");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->value_or(""), key);
    // The entry is the one other programs find by service and account.
    EXPECT_EQ(credential_store().get("quorlen", "quorlen.anthropic.api_key")->value_or(""), key);

    ASSERT_TRUE(keyring_store_api_key("anthropic", "replaced-" + key));
    EXPECT_EQ(keyring_get_api_key("anthropic")->value_or(""), "replaced-" + key);
    ASSERT_TRUE(keyring_delete_api_key("anthropic"));
    EXPECT_FALSE(keyring_get_api_key("anthropic")->has_value());

    std::vector<std::string> expected = {
        "INFO quorlen_desktop_lib::keyring_store: keyring: API key stored provider=anthropic",
        "INFO quorlen_desktop_lib::keyring_store: keyring: API key retrieved provider=anthropic",
        "INFO quorlen_desktop_lib::keyring_store: keyring: API key stored provider=anthropic",
        "INFO quorlen_desktop_lib::keyring_store: keyring: API key retrieved provider=anthropic",
        "INFO quorlen_desktop_lib::keyring_store: keyring: API key deleted provider=anthropic",
    };
    auto lines = keyring_lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find(key), std::string::npos) << lines[i];
    }
}

TEST(ProviderKeys, MissingKeysAreNotFailuresAndLogNothing) {
    quorlen::log::clear_recent_lines();
    auto got = keyring_get_api_key("mistral");
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(keyring_delete_api_key("groq"));
    EXPECT_TRUE(keyring_lines().empty());
}

TEST(ProviderKeys, AnEmptyKeyIsHandedToTheStoreUnchanged) {
    auto stored = keyring_store_api_key("openai-compat-custom", "");
    if (stored) {
        EXPECT_EQ(keyring_get_api_key("openai-compat-custom")->value_or("absent"), "");
        EXPECT_TRUE(keyring_delete_api_key("openai-compat-custom"));
    } else {
        EXPECT_FALSE(stored.error().empty());
    }
}

TEST(ProviderKeys, StoreFailuresAreLoggedWithTheProviderAndReturned) {
    class BrokenStore final : public CredentialStore {
    public:
        quorlen::Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
            return quorlen::fail("bus closed");
        }
        quorlen::Status set(std::string_view, std::string_view, std::string_view) override {
            return quorlen::fail("bus closed");
        }
        quorlen::Result<bool> remove(std::string_view, std::string_view) override { return quorlen::fail("bus closed"); }
    };
    install_credential_store(std::make_shared<BrokenStore>());
    quorlen::log::clear_recent_lines();
    EXPECT_EQ(keyring_store_api_key("qwen", "secret-value").error(), "bus closed");
    EXPECT_EQ(keyring_get_api_key("qwen").error(), "bus closed");
    EXPECT_EQ(keyring_delete_api_key("qwen").error(), "bus closed");
    install_credential_store(nullptr);
    auto lines = keyring_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("ERROR quorlen_desktop_lib::keyring_store: keyring: failed to set password: bus closed provider=qwen"),
              std::string::npos);
    EXPECT_NE(lines[1].find("keyring: get_password error: bus closed provider=qwen"), std::string::npos);
    EXPECT_NE(lines[2].find("keyring: delete_credential error: bus closed provider=qwen"), std::string::npos);
    for (const auto& line : lines) EXPECT_EQ(line.find("secret-value"), std::string::npos);
}

TEST_F(SecretsCommandsTest, SetThenGetAndNullForMissing) {
    const std::string key = "frontend-secret-" + quorlen::uuid_v4();
    quorlen::log::clear_recent_lines();
    EXPECT_EQ(*dispatcher.invoke("secrets_get", {{"key", key}}), nullptr);
    EXPECT_EQ(*dispatcher.invoke("secrets_set", {{"key", key}, {"value", "v\xC3\xA9 1"}}), nullptr);
    EXPECT_EQ(*dispatcher.invoke("secrets_get", {{"key", key}}), "v\xC3\xA9 1");
    EXPECT_EQ(credential_store().get(kService, key)->value_or(""), "v\xC3\xA9 1");
    EXPECT_TRUE(keyring_lines().empty());
    EXPECT_TRUE(*credential_store().remove(kService, key));

    EXPECT_EQ(dispatcher.invoke("secrets_set", {{"key", key}}).error(),
              "invalid args `value` for command `secrets_set`: command secrets_set missing required key value");
}

TEST_F(SecretsCommandsTest, TheProgramsOwnAccountsAreRefused) {
    ASSERT_TRUE(keyring_store_api_key("deepseek", "ds-key"));
    // The settings record keeps its secret-bearing keys here too: neither readable nor
    // replaceable from the front end.
    for (const char* key : {"quorlen.deepseek.api_key", "quorlen.anything.api_key", "quorlen-google-access_token",
                            "quorlen-microsoft-email", "cloud_openai", "cloud_", "settings.obsidianApiKey",
                            "settings.googleClientSecret", "settings.anyLaterSecret"}) {
        auto get = dispatcher.invoke("secrets_get", {{"key", key}});
        ASSERT_FALSE(get) << key;
        EXPECT_NE(get.error().find("reserved"), std::string::npos) << get.error();
        EXPECT_EQ(get.error().find("ds-key"), std::string::npos);
        auto set = dispatcher.invoke("secrets_set", {{"key", key}, {"value", "overwritten"}});
        ASSERT_FALSE(set) << key;
        EXPECT_NE(set.error().find("reserved"), std::string::npos) << set.error();
    }
    // A NUL would cut the account short at the store and reach the provider key.
    const std::string cut = std::string("quorlen.deepseek.api_key") + '\0' + "tail";
    auto sneaky = dispatcher.invoke("secrets_get", {{"key", cut}});
    ASSERT_FALSE(sneaky);
    EXPECT_EQ(sneaky.error().find("ds-key"), std::string::npos);
    EXPECT_FALSE(dispatcher.invoke("secrets_set", {{"key", cut}, {"value", "overwritten"}}));
    EXPECT_FALSE(dispatcher.invoke("secrets_set", {{"key", "nul-value"}, {"value", std::string("a\0b", 3)}}));
    EXPECT_FALSE(credential_store().get(kService, "nul-value")->has_value());
    EXPECT_EQ(keyring_get_api_key("deepseek")->value_or(""), "ds-key");
    // The memory's cloud key test owns this entry in the shared keyring and may hold a key in it
    // now: what matters is that the refused set above did not write it.
    EXPECT_NE(credential_store().get(kService, "cloud_openai")->value_or(""), "overwritten");
    ASSERT_TRUE(keyring_delete_api_key("deepseek"));

    // Look-alikes that are not the program's accounts are ordinary keys.
    for (const char* key : {"quorlen.deepseek.api_keys", "cloud-openai", "Quorlen-google-email", "Settings.obsidianApiKey",
                            "settings", "my.settings.googleClientSecret"}) {
        EXPECT_TRUE(dispatcher.invoke("secrets_set", {{"key", key}, {"value", "x"}})) << key;
        EXPECT_EQ(*dispatcher.invoke("secrets_get", {{"key", key}}), "x") << key;
        EXPECT_TRUE(*credential_store().remove(kService, key));
    }
}
