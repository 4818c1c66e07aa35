/*
 * Pins down the JSON forms of the provider catalogue and of the completion request and response.
 * Small catalogues are built as text by a helper and decoded, while other tests read the shipped
 * resource file, so editing that file can fail them. The slot test changes one file on disk
 * between loads, and its steps depend on that order. Output is compared as exact text, which fixes
 * key order and the choice between a null and an absent key.
 */
#include <fstream>

#include "core/fs.h"
#include "llm/cloud_registry.h"
#include "llm/provider_keys.h"
#include "llm_test_util.h"

using namespace quorlen::llm;
using quorlen::Json;
using quorlen::parse_json;

namespace {

std::string shipped() { return *quorlen::read_file(std::filesystem::path(QUORLEN_SOURCE_DIR) / "resources/cloud_providers.json"); }

// A one-provider catalogue with `provider` spliced into the provider object.
std::string catalogue_with(const std::string& provider_extra, const std::string& model = R"({"id":"m","displayName":"M","contextWindow":8,"recommendedFor":["qna"]})") {
    // The base object has no status, which is a required field, so a caller must supply one
    // through provider_extra to get a valid catalogue. That text is appended after docUrl and
    // therefore has to begin with a comma.
    return R"({"schemaVersion":1,"generatedAt":"x","providers":[{"id":"p","name":"P","displayName":"P","tagline":"t","iconUrl":"i",)"
           R"("adapter":"openai-chat","baseUrl":"b","baseUrlEditable":false,"supportsAudio":false,"models":[)" + model +
           R"(],"privacyDisclosure":"d","privacyPolicyUrl":"","docUrl":"u")" + provider_extra + "}]}";
}

}  // namespace

TEST(CloudCatalogue, TheShippedFileDecodesAndListsInFileOrder) {
    auto c = decode_cloud_catalog(shipped());
    ASSERT_TRUE(c) << c.error();
    std::vector<std::string> ids;
    for (const auto& p : c->providers) {
        ids.push_back(p.id);
        EXPECT_TRUE(validate_provider_id(p.id)) << p.id;
        // Task names are plain strings in the decoded catalogue, so a misspelt one would get
        // through decoding; this loop is what catches it.
        for (const auto& m : p.models)
            for (const auto& task : m.recommendedFor) EXPECT_TRUE(router_task_from_id(task)) << task;
    }
    // The count is fixed on purpose to the shipped file: adding or removing a provider means
    // changing it here and in the listing test of the commands.
    EXPECT_EQ(ids.size(), 11u);
    EXPECT_EQ(c->find("google")->adapter, AdapterKind::GoogleGemini);
    EXPECT_EQ(c->find("ollama")->adapter, AdapterKind::Ollama);
    EXPECT_EQ(c->find("anthropic")->adapter, AdapterKind::AnthropicMessages);
}

TEST(CloudCatalogue, StrictDecodingRules) {
    // Unknown keys and explicit nulls for optional fields are accepted. Refused are a status in
    // the wrong case, a repeated key, 8.0 where an integer is due, a negative schema version, a
    // leading byte order mark and text after the closing brace. In the duplicate case the first
    // adapter sits in the base object and the second comes from provider_extra.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {catalogue_with(R"(,"status":"available")"), true},
        {catalogue_with(R"(,"status":"available","keyFormat":null,"validationModel":null,"extra":1)"), true},
        {catalogue_with(R"(,"status":"Available")"), false},
        {catalogue_with(R"(,"status":"beta","adapter":"openai-chat")"), false},  // duplicate key
        {catalogue_with(R"(,"status":"beta")", R"({"id":"m","displayName":"M","contextWindow":8.0,"recommendedFor":[]})"), false},
        {catalogue_with(R"(,"status":"beta")", R"({"id":"m","displayName":"M","contextWindow":8,"pricing":{"input":1,"output":2},"recommendedFor":[]})"), true},
        {catalogue_with(""), false},  // status missing
        {"\xEF\xBB\xBF" + catalogue_with(R"(,"status":"beta")"), false},
        {R"({"schemaVersion":-1,"generatedAt":"x","providers":[]})", false},
        {R"({"schemaVersion":1,"generatedAt":"x","providers":[]} x)", false},
        {R"({"schemaVersion":1,"generatedAt":"x","providers":[]})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_cloud_catalog(c.text).has_value(), c.ok) << c.text;
}

TEST(CloudCatalogue, ListingFormKeepsNullsAndLeavesOutMissingPrices) {
    auto c = decode_cloud_catalog(catalogue_with(R"(,"status":"coming-soon")"));
    ASSERT_TRUE(c) << c.error();
    // The input names neither keyFormat nor validationModel, yet both are written as null, while
    // the model's absent pricing gets no key at all.
    EXPECT_EQ(quorlen::dump_json(cloud_provider_to_json(c->providers[0])),
              R"({"id":"p","name":"P","displayName":"P","tagline":"t","iconUrl":"i","adapter":"openai-chat","baseUrl":"b",)"
              R"("baseUrlEditable":false,"keyFormat":null,"validationModel":null,"supportsAudio":false,)"
              R"("models":[{"id":"m","displayName":"M","contextWindow":8,"recommendedFor":["qna"]}],)"
              R"("privacyDisclosure":"d","privacyPolicyUrl":"","docUrl":"u","status":"coming-soon"})");
}

TEST(CloudCatalogue, AFailedLoadIsRetriedAndASuccessfulOneIsKept) {
    auto dir = quorlen::testing::make_temp_dir();
    // The resources directory does not exist yet, so the first load fails on reading rather than
    // on parsing.
    auto path = dir / "resources" / "cloud_providers.json";
    CloudCatalogSlot slot([&] { return quorlen::Result<std::filesystem::path>(path); });
    auto missing = slot.load();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read " + path.string() + ": ")) << missing.error();
    std::filesystem::create_directories(path.parent_path());
    // Readable but cut-off JSON moves the failure on to the parse step, which also shows that the
    // earlier read error was not remembered.
    ASSERT_TRUE(quorlen::write_file_atomic(path, "{"));
    EXPECT_TRUE(slot.load().error().starts_with("Failed to parse cloud_providers.json: "));
    ASSERT_TRUE(quorlen::write_file_atomic(path, shipped()));
    auto first = slot.load();
    ASSERT_TRUE(first) << first.error();
    // This text is valid too but lists no providers, so a slot that read the file again would hand
    // back a different catalogue from the first.
    ASSERT_TRUE(quorlen::write_file_atomic(path, R"({"schemaVersion":1,"generatedAt":"x","providers":[]})"));
    EXPECT_EQ(slot.load()->get(), first->get());  // edits take effect at the next start only
    std::filesystem::remove_all(dir);
}

TEST(RouterTypes, JsonForms) {
    CompletionRequest r;
    r.model = "m";
    r.messages = {Message{Role::Assistant, "x"}};
    r.maxTokens = 5;
    r.temperature = 0.3f;
    // The key must never appear in the serialised form: it is written as an empty string, so the
    // copy read back below has lost it.
    r.apiKey = "secret";
    EXPECT_EQ(quorlen::dump_json(completion_request_to_json(r)),
              R"({"model":"m","system":null,"messages":[{"role":"assistant","content":"x"}],"maxTokens":5,"temperature":0.3,)"
              R"("responseFormat":null,"apiKey":"","baseUrlOverride":null})");
    auto back = completion_request_from_text(quorlen::dump_json(completion_request_to_json(r)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->apiKey, "");
    EXPECT_FALSE(back->responseFormat);

    // Responses follow another rule than requests: the unset fourth usage field and the unset id
    // are left out, whereas unset request fields are written as null.
    CompletionResponse resp{"hi", TokenUsage{1, 2, 0, std::nullopt}, FinishReason::ToolUse, std::nullopt};
    EXPECT_EQ(quorlen::dump_json(completion_response_to_json(resp)),
              R"({"content":"hi","usage":{"inputTokens":1,"outputTokens":2,"cacheReadTokens":0},"finishReason":"tool_use"})");

    // The reader takes more forms than the writer produces. A role may be an object with a null
    // value, and a request or message may be an array in field order: model, system, messages,
    // maxTokens, temperature, responseFormat, apiKey, baseUrlOverride. Role names are
    // case-sensitive, and a repeated field is an error instead of the last one winning.
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {R"({"model":"m","messages":[{"role":{"assistant":null},"content":"x"}],"maxTokens":1,"temperature":1,"apiKey":""})", ""},
        {R"(["m",null,[["user","x"]],1,0.5,"json","",null])", ""},
        {R"({"model":"m","messages":[{"role":"Assistant","content":"x"}],"maxTokens":1,"temperature":1,"apiKey":""})",
         "unknown variant `Assistant`, expected `system`, `user` or `assistant`"},
        {R"({"model":"m","messages":[{"role":"user","content":["x"]}],"maxTokens":1,"temperature":1,"apiKey":""})",
         "invalid type: a sequence, expected a string"},
        {R"({"model":"m","messages":[],"temperature":1,"apiKey":""})", "missing field `maxTokens`"},
        {R"({"model":"m","messages":[],"maxTokens":1.5,"temperature":1,"apiKey":""})", "invalid type: "},
        {R"({"model":"m","model":"n","messages":[],"maxTokens":1,"temperature":1,"apiKey":""})", "duplicate field `model`"},
    };
    for (const auto& c : cases) {
        auto read = completion_request_from_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            // Only the beginning is compared, because the 1.5 case lists no more than "invalid
            // type: ".
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
        }
    }
    // Ids match by exact case: the all-lowercase spelling is unknown. The display name is a
    // separate form that starts with a capital.
    EXPECT_EQ(router_task_from_id("memoryretrieval"), std::nullopt);
    EXPECT_EQ(router_task_from_id("memoryRetrieval"), RouterTask::MemoryRetrieval);
    EXPECT_EQ(router_task_display(RouterTask::NoteExpansion), "NoteExpansion");
}
