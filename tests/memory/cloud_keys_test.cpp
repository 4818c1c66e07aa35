// The memory's cloud key commands against the real Secret Service daemon of the test session
// (scripts/run_tests_in_session.sh). Only this test touches the "cloud_openai" entry.
#include <gtest/gtest.h>

#include "keyring_store/credential_store.h"
#include "memory/cloud_llm.h"
#include "support/http_peer.h"
#include "support/in_process_app.h"

namespace quorlen::memory {
void register_commands(lib::CommandRegistry& registry);

namespace {

using quorlen::testing::HttpPeer;
using quorlen::testing::ScriptedResponse;

TEST(MemoryCloudKeys, SetTestAndDeleteThroughTheCredentialStore) {
    quorlen::testing::InProcessApp app;
    register_commands(app.registry);
    HttpPeer peer;
    peer.on("POST", "/v1/chat/completions", ScriptedResponse::json(200, "{}"));
    ::setenv(kCloudBaseVariable, peer.base_url().c_str(), 1);

    // Names are matched exactly, in lower case; nothing is stored or sent for any other.
    for (const char* name : {"OpenAI", "gemini", ""}) {
        EXPECT_EQ(app.err("mem_cloud_api_key_set", {{"provider", name}, {"key", "k"}}), std::string("unknown provider: ") + name);
        EXPECT_EQ(app.err("mem_cloud_api_key_delete", {{"provider", name}}), std::string("unknown provider: ") + name);
        EXPECT_EQ(app.err("mem_cloud_api_key_test", {{"provider", name}}), std::string("unknown provider: ") + name);
    }
    EXPECT_EQ(peer.request_count(), 0u);

    // Stored exactly as given, and a second set replaces the first.
    EXPECT_EQ(app.ok("mem_cloud_api_key_set", {{"provider", "openai"}, {"key", "  first key  "}}), Json(nullptr));
    EXPECT_EQ(read_cloud_api_key("cloud_openai").value(), "  first key  ");
    EXPECT_EQ(app.ok("mem_cloud_api_key_set", {{"provider", "openai"}, {"key", "sk-second"}}), Json(nullptr));
    EXPECT_EQ(read_cloud_api_key("cloud_openai").value(), "sk-second");

    // The test sends a one-token request with the stored key; its answer body is not read.
    EXPECT_EQ(app.ok("mem_cloud_api_key_test", {{"provider", "openai"}}), Json(nullptr));
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(peer.last().header("authorization"), "Bearer sk-second");
    EXPECT_EQ(parse_json(peer.last().body)->at("messages"), (Json::array({Json{{"role", "user"}, {"content", "hi"}}})));
    peer.on("POST", "/v1/chat/completions", ScriptedResponse::json(401, R"({"error":"invalid key"})"));
    EXPECT_EQ(app.err("mem_cloud_api_key_test", {{"provider", "openai"}}), R"(HTTP 401: {"error":"invalid key"})");

    EXPECT_EQ(app.ok("mem_cloud_api_key_delete", {{"provider", "openai"}}), Json(nullptr));
    EXPECT_TRUE(read_cloud_api_key("cloud_openai").error().starts_with("get_password: "));
    EXPECT_TRUE(app.err("mem_cloud_api_key_delete", {{"provider", "openai"}}).starts_with("delete_credential: "));
    EXPECT_EQ(app.err("mem_cloud_api_key_test", {{"provider", "openai"}}), "no API key stored for openai; set it first");
    EXPECT_EQ(peer.request_count(), 2u);
    ::unsetenv(kCloudBaseVariable);
}

}  // namespace
}  // namespace quorlen::memory
