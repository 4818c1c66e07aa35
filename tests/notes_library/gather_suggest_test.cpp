// Gathering a card's texts, and tag suggestions: the reply rule and the fallback words.
#include <mutex>

#include "llm/cloud_registry.h"
#include "llm/dispatcher.h"
#include "llm/tag_completer.h"
#include "notes_library/gather.h"
#include "notes_library/library_fixture.h"
#include "notes_library/suggest.h"
#include "support/http_peer.h"

using namespace quorlen;
using quorlen::testing::LibraryTest;

namespace {

// Each test builds its own fixture object, with the commands registered and the onboarding row
// seeded by the base constructor, so rows inserted by one test do not reach the next.
class LibraryGather : public LibraryTest {};

// Counts whole strings, not bytes: repeat("é", 500) is 500 characters but 1000 bytes in UTF-8. The
// gather test relies on this to tell a limit in characters from one in bytes. A count of zero or
// less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Counts the bytes that start a UTF-8 character by leaving out continuation bytes, whose top two
// bits are 10. For "ü", stored as C3 BC, C3 adds 1 and BC adds 0. The input must be valid UTF-8
// for the result to be a character count.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

TEST_F(LibraryGather, BundleOfASubtreeInPreOrderWithItsCuts) {
    auto ws = workspace();
    // The root is created by a direct call because the node() helper takes no description. The
    // tree is Root with children A and B, and A1 below A.
    auto root = ok("nl_create_node", {{"data", {{"workspaceId", ws}, {"name", "Root"}, {"description", "rd"}}}})["id"].get<std::string>();
    auto a = node(ws, "A", root);
    auto b = node(ws, "B", root);
    auto a1 = node(ws, "A1", a);
    auto def = ok("nl_create_tag_definition", {{"input", {{"workspaceId", ws}, {"name", "x"}}}})["id"];
    // Takes the card by value, so each call fills in its own copy. Every tag uses the one
    // definition "x", which is why the bundle's tag names can only differ in number.
    auto tag = [&](Json card) {
        card["workspaceId"] = ws;
        card["tagId"] = def;
        ok("nl_apply_tag", {{"input", card}});
    };
    const std::string long_tldr = repeat("t", 1000);
    // The four meetings take different branches: m1 has a plain-text summary, m2 a JSON object
    // holding a tldr string, m3 neither title nor summary, and m4 valid JSON that has no tldr.
    exec("INSERT INTO legacy_meetings (id, title) VALUES ('m1', 'M1'), ('m2', 'M2'), ('m3', NULL), ('m4', 'M4');"
         "INSERT INTO legacy_summaries (meeting_id, tldr) VALUES ('m1', '" + repeat("é", 500) + "'), ('m2', '{\"tldr\": \"" +
         long_tldr + "\"}'), ('m4', '[1]');");
    // Timestamps fall from 100 to 66 as i rises, so insertion order is the reverse of time order
    // and l34 is the oldest line. Each line is 39 copies of one digit, which makes the order
    // readable in the excerpt. Joined by single spaces, 30 lines come to 30 * 39 + 29 = 1199
    // characters, enough to reach the 800-character cut.
    for (int i = 0; i < 35; ++i)
        exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, is_final, timestamp) VALUES ('l" + std::to_string(i) +
             "', 'm2', '" + repeat(std::to_string(i % 10), 39) + "', 1, " + std::to_string(100 - i) + ")");
    // This line is not final and has the earliest timestamp, so if it were read it would stand at
    // the front of the excerpt and break the starts_with check below.
    exec("INSERT INTO legacy_transcript_lines (id, meeting_id, text, is_final, timestamp) VALUES ('draft', 'm2', 'draft', 0, 0)");
    // A's meeting is tagged before the root's, so a result in tagging order would list M1 first.
    // The root receives four tags in all, the last without a meeting.
    tag({{"nodeId", a}, {"meetingId", "m1"}});
    tag({{"nodeId", root}, {"meetingId", "m2"}});
    tag({{"nodeId", root}, {"meetingId", "m3"}});
    tag({{"nodeId", root}, {"meetingId", "m4"}});
    tag({{"nodeId", root}});
    auto manual = ok("nl_create_manual_note", {{"data", {{"workspaceId", ws}, {"title", "Man"}, {"body", repeat("ü", 1000)}}}})["id"];
    tag({{"nodeId", b}, {"manualNoteId", manual}});
    const Json rich{{"type", "doc"}, {"content", {{{"type", "p"}, {"content", {{{"text", "Hello"}}, {{"text", "world"}}}}}}}};
    // The documents hang on A1, two levels below the root, so they are found only if the walk goes
    // deeper than the direct children. The explicit std::pair in the first element fixes the
    // list's element type, and the later braces convert to it.
    for (const auto& [doc_type, body] : {std::pair{"note", rich.dump()}, {"file", std::string("file body")}, {"note", std::string("plain")}})
        ok("nl_create_document", {{"input", {{"workspaceId", ws}, {"nodeId", a1}, {"title", "d"}, {"docType", doc_type}, {"body", body}}}});

    auto bundle = ok("nl_gather_card_content", {{"workspaceId", ws}, {"nodeId", root}});
    EXPECT_EQ(bundle["nodeName"], "Root");
    EXPECT_EQ(bundle["nodeDescription"], "rd");
    // The root gives M2 and M4, A gives M1, and m3 adds nothing because its title is NULL.
    EXPECT_EQ(bundle["meetingTitles"].size(), 3u) << dump_json(bundle["meetingTitles"]);
    EXPECT_EQ(bundle["meetingTitles"].back(), "M1") << "the root's meetings before its descendants'";
    ASSERT_EQ(bundle["meetingSummaries"].size(), 2u) << "JSON without a tldr string gives nothing";
    EXPECT_EQ(bundle["meetingSummaries"][0], long_tldr) << "a JSON tldr is kept whole";
    // The expected text is 600 bytes long, so a cut at 300 bytes would fail here.
    EXPECT_EQ(bundle["meetingSummaries"][1], repeat("é", 300)) << "plain text: 300 characters";
    ASSERT_EQ(bundle["transcriptExcerpts"].size(), 1u);
    const std::string excerpt = bundle["transcriptExcerpts"][0];
    EXPECT_EQ(excerpt.size(), 500u);
    EXPECT_TRUE(excerpt.starts_with(repeat("4", 39) + " " + repeat("3", 39))) << "oldest final lines first";
    EXPECT_EQ(bundle["manualNoteBodies"], Json::array({repeat("ü", 300)}));
    EXPECT_EQ(bundle["documentBodies"].size(), 2u) << "file documents are not read";
    // The search leaves the order of the two bodies open. The trailing space belongs to the
    // expected value, because extraction puts a space after each piece of text, the last one
    // included.
    EXPECT_TRUE(std::count(bundle["documentBodies"].begin(), bundle["documentBodies"].end(), Json("Hello world ")));
    EXPECT_EQ(bundle["existingTagNames"], Json::array({"x", "x", "x", "x"})) << "the root's own card tags, duplicates kept";

    // With both ids given, the meeting supplies the name while the description still comes from
    // the node. The meeting's own title and excerpt come after the node's: M2 is now last where M1
    // was, and the 800-character excerpt sits at index 1. Of the root's four tags only one carries
    // m2.
    auto meeting = ok("nl_gather_card_content", {{"workspaceId", ws}, {"nodeId", root}, {"meetingId", "m2"}});
    EXPECT_EQ(meeting["nodeName"], "M2");
    EXPECT_EQ(meeting["nodeDescription"], "rd");
    EXPECT_EQ(meeting["meetingTitles"].back(), "M2");
    EXPECT_EQ(meeting["transcriptExcerpts"][1].get<std::string>().size(), 800u) << "30 lines, 800 characters";
    EXPECT_EQ(meeting["existingTagNames"], Json::array({"x"}));

    auto note = ok("nl_gather_card_content", {{"workspaceId", ws}, {"manualNoteId", manual}});
    // A note asked for directly keeps 800 characters, against 300 when it is reached through a
    // node. Those are 1600 bytes, hence the count by code points.
    EXPECT_EQ(code_points(note["manualNoteBodies"][0]), 800u);
    EXPECT_EQ(note["nodeName"], "Man");

    // Without any card id the command still succeeds. Comparing the serialised text also fixes the
    // field order and the difference between an empty name and a null description.
    auto empty = ok("nl_gather_card_content", {{"workspaceId", ws}});
    EXPECT_EQ(dump_json(empty), R"({"nodeName":"","nodeDescription":null,"meetingTitles":[],"meetingSummaries":[],)"
                                R"("transcriptExcerpts":[],"manualNoteBodies":[],"documentBodies":[],"existingTagNames":[]})");
    // A document can be stored under a node id that has no node row, and this one is the only
    // content the gather call can find for "ghost".
    ok("nl_create_document", {{"input", {{"workspaceId", ws}, {"nodeId", "ghost"}, {"title", "d"}, {"docType", "note"}, {"body", "g"}}}});
    auto ghost = ok("nl_gather_card_content", {{"workspaceId", ws}, {"nodeId", "ghost"}});
    EXPECT_EQ(ghost["nodeName"], "");
    EXPECT_EQ(ghost["documentBodies"], Json::array({"g"})) << "a missing node still heads its own list";
}

// An object's own text comes first, then its content in order and depth first, each piece followed
// by a space. The bare 7 is skipped, and a top-level array yields nothing even though its element
// has text.
TEST(LibraryRichText, Extraction) {
    EXPECT_EQ(notes_library::extract_rich_text(Json::parse(R"({"text":"a","content":[{"text":"b"},7,{"content":[{"text":"c"}]}]})")), "a b c ");
    EXPECT_EQ(notes_library::extract_rich_text(Json::array({Json{{"text", "x"}}})), "");
}

TEST(LibrarySuggest, ReplyRule) {
    // A reply is first read as a JSON array of strings, taken from inside any surrounding prose,
    // and at most six tags are kept. Otherwise it is split at commas, with spaces and quotes
    // trimmed. The 45-character tag survives in an array, while a 40-character piece of a comma
    // list is dropped. A blank reply takes the title's words: "Q3" is left out and "planning:"
    // keeps its colon.
    struct Case {
        std::string reply;
        std::vector<std::string> tags;
    } cases[] = {
        {R"(["a","b","c","d","e","f","g"])", {"a", "b", "c", "d", "e", "f"}},
        {R"(Sure! Here: ["x", "y"] hope that helps)", {"x", "y"}},
        {R"(alpha, "beta" , gamma)", {"alpha", "beta", "gamma"}},
        {"'q', \"\"p\"\"", {"q", "p"}},
        {"[\"" + std::string(45, 'l') + "\"]", {std::string(45, 'l')}},
        {"short, " + std::string(40, 'l'), {"short"}},
        {"[]", {"[]"}},
        {"] backwards [", {"] backwards ["}},
        {"[1, 2]", {"[1", "2]"}},
        {"", {"planning:", "roadmap"}},
        {" \n\t ", {"planning:", "roadmap"}},
    };
    for (const auto& c : cases) EXPECT_EQ(notes_library::tags_from_reply(c.reply, "Q3 planning: roadmap"), c.tags) << c.reply;
}

TEST(LibrarySuggest, MessageAndFallback) {
    notes_library::SuggestTagsInput input{"Q3 planning: roadmap", "node", {}, std::nullopt};
    // Without parents or content, their lines are left out of the message altogether instead of
    // appearing empty.
    EXPECT_EQ(notes_library::build_tag_user_message(input),
              "Card: \"Q3 planning: roadmap\" (type: node)\nGenerate concise, specific tags for this card:");
    input.parent_names = {"Product strategy", "ab"};
    // The é takes bytes 800 and 801, so a cut after 800 bytes would keep half of it. The expected
    // content therefore ends after 799 bytes.
    input.content = std::string(799, 'c') + "é" + "tail";
    auto message = notes_library::build_tag_user_message(input);
    EXPECT_NE(message.find("Parent nodes: Product strategy > ab\nContent:\n" + std::string(799, 'c') + "\nGenerate"),
              std::string::npos)
        << "the 800-byte cut moves back to the start of a split character";
    input.content = std::string(1000, 'c');
    EXPECT_NE(notes_library::build_tag_user_message(input).find(std::string(800, 'c') + "\nGenerate"), std::string::npos);

    // Title words come before parent words, and "Q3" and "ab" are too short to count. The colon is
    // stripped here, unlike in the words tags_from_reply takes for a blank reply.
    EXPECT_EQ(notes_library::fallback_tags(input), (std::vector<std::string>{"planning", "roadmap", "Product", "strategy"}));
    EXPECT_EQ(notes_library::fallback_tags({"a bc", "t", {"de"}, std::nullopt}), std::vector<std::string>{});
    // Seven words give six tags. Three-letter words must count for this: without "one", "two" and
    // "six" only four would remain.
    EXPECT_EQ(notes_library::fallback_tags({"one two three four five six seven", "t", {}, std::nullopt}).size(), 6u);
    // Pins the prompt's length in bytes, so an edit that changes it has to update this number too.
    EXPECT_EQ(std::string(notes_library::kTagSystemPrompt).size(), 202u);
}

TEST_F(LibraryGather, SuggestCommandAsksTheCompleterAndFallsBackOnEveryFailure) {
    const Json input{{"cardTitle", "Q3 planning: roadmap"}, {"cardType", "node"}, {"parentNames", {"Product strategy"}}};
    // No TagCompleter has been put into the states yet, so this call must come before the manage()
    // call below.
    EXPECT_EQ(ok("nl_suggest_tags", {{"input", input}}), Json::array({"planning", "roadmap", "Product", "strategy"}))
        << "without a routed model the words stand in";
    // These inputs fail while the arguments are decoded, so the caller gets an error and not the
    // fallback words. parentNames has to be present, though it may be an empty array.
    struct Case {
        Json input;
        const char* error;
    } refused[] = {
        {{{"cardType", "node"}, {"parentNames", Json::array()}}, "missing field `cardTitle`"},
        {{{"cardTitle", "x"}, {"cardType", "node"}}, "missing field `parentNames`"},
        {{{"cardTitle", "x"}, {"cardType", "node"}, {"parentNames", {1}}}, "invalid type: integer `1`, expected a string"},
        {"text", "invalid type: string \"text\", expected struct SuggestTagsInput"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(err("nl_suggest_tags", {{"input", c.input}}),
                  std::string("invalid args `input` for command `nl_suggest_tags`: ") + c.error);

    std::mutex mutex;
    notes_library::TagCompletionRequest seen;
    Result<std::string> answer = std::string("[\"a\"]");
    // The completer captures the locals above by reference and reads answer at each call, so
    // changing answer later changes what the same completer returns. It must not be called once
    // this test body has ended, although the states still hold it.
    states.manage(std::make_shared<notes_library::TagCompleter>(notes_library::TagCompleter{
        [&](const notes_library::TagCompletionRequest& r) -> Result<std::string> {
            std::lock_guard<std::mutex> lock(mutex);
            seen = r;
            return answer;
        }}));
    EXPECT_EQ(ok("nl_suggest_tags", {{"input", input}}), Json::array({"a"}));
    EXPECT_EQ(seen.max_tokens, 120);
    EXPECT_TRUE(seen.json_format);
    EXPECT_EQ(seen.system_prompt, notes_library::kTagSystemPrompt);
    // Whatever the error text, the command answers successfully with the four fallback words, and
    // the error itself does not reach the caller.
    for (const char* error : {"BUDGET_WARN: over 80%\nmore", "BUDGET_BLOCKED: no", "OFFLINE_FAILURE:{}", "HTTP 429"}) {
        answer = fail(error);
        EXPECT_EQ(ok("nl_suggest_tags", {{"input", input}}).size(), 4u) << error;
    }
}

TEST_F(LibraryGather, RoutedTagCompleterAsksTheTaggingRoute) {
    // The shipped catalogue, with the custom OpenAI-compatible provider pointed at a loopback peer
    // and pinned for tagging.
    llm::set_resource_root(std::filesystem::path(QUORLEN_SOURCE_DIR));
    quorlen::testing::HttpPeer peer;
    // The setting's value is stored as JSON, so the address needs its own double quotes inside the
    // SQL string. OR REPLACE makes the insert work whether or not the key already has a row.
    exec("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES ('provider.openai-compat-custom.base_url', '\"" +
         peer.base_url() + "\"', '')");
    exec("INSERT INTO task_routing (task_id, provider_id, model_id, use_recommendation) VALUES "
         "('tagging', 'openai-compat-custom', 'tagger', 0)");
    states.manage(*llm::build_adapter_http_clients());
    llm::register_tag_completer(app);
    // The completer is fetched after registration has put it into the states. It is checked with
    // ASSERT because the end of the test dereferences it.
    auto completer = states.get_shared<notes_library::TagCompleter>();
    ASSERT_TRUE(completer);
    // Wraps the content in a chat-completion reply. A JSON array passed in here travels as an
    // escaped string inside the message, as a model would send it.
    auto answer = [](const std::string& content) {
        return quorlen::testing::ScriptedResponse::json(
            200, dump_json(Json{{"choices", Json::array({Json{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}},
                                                               {"finish_reason", "stop"}}})},
                                {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}}));
    };
    const Json input{{"cardTitle", "Q3 planning: roadmap"}, {"cardType", "node"}, {"parentNames", {"Product strategy"}}};
    // An empty reply and a failed call take different paths. The empty one is a successful answer,
    // so the reply rule uses the title alone and keeps "planning:", while 429 and 500 lead to the
    // fallback words, which drop the colon and add the parent's words.
    struct Case {
        const char* what;
        quorlen::testing::ScriptedResponse response;
        Json tags;
    } cases[] = {
        {"JSON array", answer(R"(["pricing", "launch"])"), Json::array({"pricing", "launch"})},
        {"prose", answer("pricing, launch plan"), Json::array({"pricing", "launch plan"})},
        {"empty reply (the library's reply rule takes the title's words)", answer(""), Json::array({"planning:", "roadmap"})},
        {"429", quorlen::testing::ScriptedResponse::json(429, R"({"error":{"message":"slow"}})"),
         Json::array({"planning", "roadmap", "Product", "strategy"})},
        {"500", quorlen::testing::ScriptedResponse::json(500, R"({"error":{"message":"down"}})"),
         Json::array({"planning", "roadmap", "Product", "strategy"})},
    };
    for (auto& c : cases) {
        peer.on("POST", "/chat/completions", c.response);
        EXPECT_EQ(ok("nl_suggest_tags", {{"input", input}}), c.tags) << c.what;
    }
    // The last recorded request is the one from the 500 case. The pinned model and the 120-token
    // limit must have reached the wire, and the prompt check allows for text added after it.
    auto body = *parse_json(peer.last().body);
    EXPECT_EQ(body["model"], "tagger");
    EXPECT_EQ(body["max_tokens"], 120);
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(notes_library::kTagSystemPrompt));
    // The router's own error text reaches the completer unchanged.
    peer.on("POST", "/chat/completions", quorlen::testing::ScriptedResponse::json(429, R"({"error":{"message":"slow"}})"));
    // Calls the completer directly, because nl_suggest_tags would replace this error with fallback
    // words.
    EXPECT_EQ(completer->complete({"s", "u"}).error(), "Provider returned 429 Too Many Requests: slow");
    // The provider has answered 429 twice by now, once in the loop and once directly, and neither
    // left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pending_cloud_calls"), 1) << "the 500 was queued by the router";
    // The resource root is set through a free function and not through the fixture, so it is put
    // back by hand for tests that run later in the same process.
    llm::set_resource_root(std::nullopt);
}
