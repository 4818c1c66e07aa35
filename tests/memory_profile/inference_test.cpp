// Personality inference (extraction, checks, retry, fallback, prompt) and accepting a proposal.
#include <fstream>

#include "core/fs.h"
#include "memory/profile/inference.h"
#include "memory/profile/prompts.h"
#include "platform/paths.h"
#include "profile_fixture.h"
#include "scripted_model.h"

namespace quorlen::memory::profile::testing {
namespace {

// Braces count only outside strings: the `}` within `"a": "}"` does not end the object. In the
// last case the text stops inside its only value, so no finished member can be kept and the result
// is empty, just as for text without any brace.
TEST(ProfileExtraction, SalvageAndRefusals) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Sure! ```json\n{\"a\": 1}\n``` done", R"({"a": 1})"},
        // Cut off inside the second interest: the first is kept whole, the open list and object closed.
        {R"({"identityDescriptor": "x", "interests": [{"name": "a", "tags": ["t"]}, {"name": "b", "tags": ["u)",
         R"({"identityDescriptor": "x", "interests": [{"name": "a", "tags": ["t"]}]})"},
        {R"({"a": "}"})", R"({"a": "}"})"},
        {R"(no braces here)", std::nullopt},
        {R"({"a": "only } inside a string)", std::nullopt},
    };
    // The raw text is added to the failure message because all cases share this one assertion
    // line.
    for (const auto& [raw, expected] : cases) EXPECT_EQ(extract_json_object(raw), expected) << raw;
    // The parentheses matter: with braces the initializer-list constructor would be chosen, and
    // the string would not be 200 copies of one character. Together with the outer object the
    // brackets reach a depth of 201.
    std::string deep(200, '[');
    EXPECT_EQ(extract_json_object("{\"a\": " + deep), std::nullopt) << "nesting past 128 levels is refused";
}

TEST(ProfileInferenceCheck, DefaultsBudgetAndErrors) {
    Bounds bounds;
    // Keys are accepted in snake_case and camelCase alike. An entry with only a display name gets
    // its name by normalizing that text, so "Deep Work" becomes `deep_work`, and its description
    // falls back to the display name. The second interest has a blank name and goes, together with
    // its tag.
    auto p = validate_inference_proposal(
        R"({"primary_domains": ["Finance", "Technology"], "interests": [
             {"display_name": "Deep Work", "tags": ["return_to_office", {"name": " "}, {"displayName": "Focus Time"}]},
             {"name": "  ", "tags": ["x"]}]})",
        bounds);
    ASSERT_TRUE(p) << p.error();
    // Without a descriptor in the proposal, one is composed from the primary domains, joined by a
    // comma.
    EXPECT_EQ(p->identity_descriptor, "Professional focused on Finance, Technology");
    ASSERT_EQ(p->interests.size(), 1u);
    EXPECT_EQ(p->interests[0].name, "deep_work");
    EXPECT_EQ(p->interests[0].description, "Deep Work");
    // Three tag entries went in; the one whose name is a single space is dropped. A plain string
    // and an object are both valid tag forms and may be mixed in one list.
    ASSERT_EQ(p->interests[0].tags.size(), 2u);
    EXPECT_EQ(p->interests[0].tags[0].display_name, "Return To Office");
    EXPECT_EQ(p->interests[0].tags[0].description, "Return To Office");
    EXPECT_EQ(p->interests[0].tags[1].name, "focus_time");

    // The tag budget is spent in list order: `a` takes 3 of the 5, `b` takes the 2 that are left
    // and loses "6", and `c` finds nothing.
    Bounds tight;
    tight.max_total_tags = 5;
    auto budget = validate_inference_proposal(
        R"({"interests": [{"name": "a", "tags": ["1", "2", "3"]}, {"name": "b", "tags": ["4", "5", "6"]}, {"name": "c", "tags": ["7", "8", "9"]}]})",
        tight);
    ASSERT_TRUE(budget);
    ASSERT_EQ(budget->interests.size(), 2u) << "3, 2 and 0 tags: the third interest is removed";
    EXPECT_EQ(budget->interests[1].tags.size(), 2u);
    // Neither a descriptor nor domains were given, so the fixed default text is used.
    EXPECT_EQ(budget->identity_descriptor, "Knowledge worker");

    // A target of zero interests cuts away even a good list. The message expected for it below is
    // the one about missing tags, not the one for an empty list, so the empty-list test looks at
    // the input before the cut.
    Bounds none;
    none.target_interests = 0;
    // A missing descriptor is filled in, as above, but an explicit null is a type error. The two
    // spellings of a key count as one field, so giving both is a duplicate, reported under the
    // camelCase name.
    const std::pair<std::string, std::string> errors[] = {
        {R"({"interests": []})", "proposal has no interests"},
        {R"({"interests": [{"name": "a", "tags": []}]})", "proposal has no interests with tags"},
        {R"({"interests": [{"name": "a", "tags": [3]}]})", "JSON parse error: data did not match any variant of untagged enum TagRepr"},
        {R"({"identityDescriptor": null})", "JSON parse error: invalid type: null, expected a string"},
        {R"({"displayName": "x", "identity_descriptor": "a", "identityDescriptor": "b"})", "JSON parse error: duplicate field `identityDescriptor`"},
    };
    // The ASSERT ends the test at the first text that is wrongly accepted, so `error()` is read
    // only from a failed result.
    for (const auto& [text, message] : errors) {
        auto r = validate_inference_proposal(text, bounds);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message);
    }
    EXPECT_EQ(validate_inference_proposal(R"({"interests": [{"name": "a", "tags": ["t"]}]})", none).error(),
              "proposal has no interests with tags");
    auto dup = validate_inference_proposal(R"({"interests": [], "interests": []})", bounds);
    // `rfind` with position 0 can match only at the very start, which makes this a prefix test.
    // The rest of the message is left open.
    EXPECT_EQ(dup.error().rfind("JSON parse error: ", 0), 0u);
}

TEST(ProfileInferenceFallback, CountsWords) {
    // Case is folded before counting, so "kubernetes" scores 3 over the two samples. Word forms
    // are not merged: "cluster" and "clusters" score 1 each and become separate tags. "about" and
    // "data" yield no tag.
    const std::vector<std::string> samples{"Kubernetes kubernetes about data cluster", "KUBERNETES clusters"};
    // The last argument is not a plain limit on the tags: with 2, three tags still come back, and
    // with 10 the twelve words below give only eight.
    auto p = keyword_fallback_proposal(samples, std::nullopt, 2);
    ASSERT_EQ(p.interests.size(), 1u);
    EXPECT_EQ(p.identity_descriptor, "Knowledge worker");
    EXPECT_EQ(p.interests[0].name, "key_topics");
    std::vector<std::string> names;
    for (const auto& t : p.interests[0].tags) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"kubernetes", "cluster", "clusters"}));
    EXPECT_EQ(p.interests[0].tags[0].description, "Content related to Kubernetes.");
    std::string many;
    // Builds twelve distinct words, `worda` to `wordl`, each occurring once, so that only the cap
    // decides how many become tags.
    for (int i = 0; i < 12; ++i) many += "word" + std::string(1, static_cast<char>('a' + i)) + " ";
    EXPECT_EQ(keyword_fallback_proposal({many}, std::nullopt, 10).interests[0].tags.size(), 8u);
    // With no samples the fallback still returns an interest with a tag, so a caller gets
    // something to show. Guidance, when given, is used as the descriptor.
    auto empty = keyword_fallback_proposal({}, std::string("I write"), 5);
    EXPECT_EQ(empty.identity_descriptor, "I write");
    EXPECT_EQ(empty.interests[0].tags[0].name, "general");
}

TEST(ProfileInferencePrompt, ClampsGuidanceAndSamples) {
    // The sample is 1001 bytes long. A cut after 300 bytes would split the é, so the expected text
    // further down stops after the 299 x's: the whole character is dropped rather than half of it.
    std::string long_sample(299, 'x');
    long_sample += "é" + std::string(700, 'y');  // the two-byte é takes bytes 300 and 301 (counted from 1)
    // The counts passed in are 12 interests and 10 tags, but the prompt asks for at most 5 and 3.
    // The total it names follows from the reduced values: 5 × 3 = 15.
    const std::string prompt = build_inference_prompt(default_prompt_template("personality_inference"), 12, 10,
                                                      {long_sample, "short"}, std::string("I am a nurse"));
    // The guidance block has to come before the template text, set off by triple quotes and a
    // blank line.
    EXPECT_EQ(prompt.rfind("The user describes themselves as:\n\"\"\"\nI am a nurse\n\"\"\"\n\n", 0), 0u);
    EXPECT_NE(prompt.find("up to 5 broad topic areas"), std::string::npos);
    EXPECT_NE(prompt.find("up to 3 specific"), std::string::npos);
    EXPECT_NE(prompt.find("must not exceed 15."), std::string::npos);
    EXPECT_NE(prompt.find("Content samples:\n\n\nSample 1:\n\"\"\"\n" + std::string(299, 'x') + "\n\"\"\"\n\nSample 2:\n\"\"\"\nshort\n\"\"\""),
              std::string::npos);
    // With no guidance, no samples and a template without placeholders, the template comes back
    // unchanged, so no empty headings are added.
    const std::string bare = build_inference_prompt("T", 1, 1, {}, std::nullopt);
    EXPECT_EQ(bare, "T");
}

// Runs the inference directly on the test database, with a scripted model in place of a real one.
// The model records the calls it gets, which lets the tests check how often it was asked and with
// what text.
class Inference : public ProfileTest {
protected:
    // n chunks of growing length, each of its own element on note n0 unless an element is given.
    void chunks(int n, const std::string& element = "") {
        // A test may call this helper several times, and the note must exist just once; a plain
        // INSERT would fail on the second call.
        exec("INSERT OR IGNORE INTO notes (id, workspace_id, title) VALUES ('n0', 'unclassified', 'Zero')");
        for (int i = 0; i < n; ++i) {
            const std::string serial = std::to_string(serial_++);
            std::string owner = element;
            // Without a given element a new one is made for this chunk alone. With one, the caller
            // must have inserted it first, and that element decides which note the chunk counts
            // for.
            if (owner.empty()) {
                owner = "ex" + serial;
                exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('" + owner +
                     "', 'n0', 'note_card', 's" + serial + "')");
            }
            exec("INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, "
                 "content_hash) VALUES ('c" + serial + "', '" + owner + "', " + serial + ", 'kubernetes cluster text " +
                 std::string(static_cast<std::size_t>(i), 'z') + "', 0, 1, 'h')");
        }
    }
    Result<InferenceProposal> run(ScriptedModel& model, std::optional<std::string> guidance = std::nullopt,
                                  std::optional<std::vector<std::string>> notes = std::nullopt) {
        return run_personality_inference(db_.state(), model.completer(), std::move(guidance), std::move(notes));
    }
    // Runs on across calls within a test, so chunk ids, element ids and sequence numbers do not
    // collide when `chunks` is called again.
    int serial_ = 0;
};

TEST_F(Inference, RefusesTooLittleContent) {
    ScriptedModel model;
    // Four chunks are one short of the minimum of five.
    chunks(4);
    // Guidance made only of white space counts as none. Real guidance lifts the minimum, as the
    // bakery test below shows: it gets through with a single chunk.
    EXPECT_EQ(run(model, std::string(" \t ")).error(),
              "InsufficientContent: only 4 chunks available (need at least 5). Ingest some notes or meetings first, or "
              "describe yourself to set up manually.");
    // The four chunks belong to `n0`, so choosing only `n1` leaves zero. The advice in the message
    // changes too, since the user can now pick other notes.
    EXPECT_EQ(run(model, std::nullopt, std::vector<std::string>{"n1"}).error(),
              "InsufficientContent: only 0 chunks available (need at least 5). The selected notes have little text — "
              "pick more notes, or describe yourself to set up manually.");
    // The refusal comes before any prompt is sent, so too little content costs no model run.
    EXPECT_TRUE(model.calls.empty());
}

TEST_F(Inference, RetryThenSalvageThenFallback) {
    chunks(5);
    const std::string good = R"({"identityDescriptor": "Ops lead", "interests": [{"name": "infra", "tags": ["k8s"]}]})";
    // An empty reply stands for a run that failed, as opposed to one that answered with useless
    // text. No guidance is passed in these cases, so `identity` tells whose proposal was taken:
    // the model's own descriptor or the default.
    struct Case {
        std::vector<std::optional<std::string>> replies;
        std::size_t calls;
        std::string identity;
    };
    // Only an answer without a usable object leads to a second call. In the third case the second
    // answer breaks off inside interest `b`, and the finished `infra` is enough to accept it. In
    // the last case 1e39 lies beyond the float range (about 3.4e38), but the reply holds a
    // complete JSON object, so the model is not asked again.
    const Case cases[] = {
        {{good}, 1, "Ops lead"},
        {{"I think you like servers.", "```" + good + "```"}, 2, "Ops lead"},
        {{"prose", R"({"identityDescriptor": "Cut", "interests": [{"name": "infra", "tags": ["k8s"]}, {"name": "b)"}, 2, "Cut"},
        {{"prose", "still prose"}, 2, "Knowledge worker"},
        {{std::nullopt}, 1, "Knowledge worker"},  // a failed first run skips the retry
        {{R"({"interests": [{"name": "a", "tags": [{"name": "t", "weight": 1e39}]}]})"}, 1, "Knowledge worker"},
    };
    for (const auto& c : cases) {
        // A fresh model for each case, so replies left over and calls recorded earlier cannot
        // affect the counts.
        ScriptedModel model;
        for (const auto& r : c.replies) model.replies.push_back(r);
        auto p = run(model);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(model.calls.size(), c.calls);
        EXPECT_EQ(p->identity_descriptor, c.identity);
        EXPECT_EQ(model.calls[0].event, "mem_personality_token");
        EXPECT_EQ(model.calls[0].max_tokens, 1200u);
        // The retry is not a plain repeat: it swaps in a much stricter system prompt and puts the
        // retry prefix and a blank line ahead of the user text.
        if (c.calls == 2) {
            EXPECT_EQ(model.calls[1].system, "You are a JSON generator. Output ONLY a JSON object. Nothing else.");
            EXPECT_EQ(model.calls[1].user.rfind(std::string(kRetryPrefix) + "\n\n", 0), 0u);
        }
    }
    // The fallback counted the chunks' words.
    ScriptedModel failing;
    failing.replies = {std::nullopt};
    // "kubernetes" and "cluster" both occur once in each of the five chunks, a tie at 5. "cluster"
    // is expected first although it comes later in the text, so equal counts are not ordered by
    // first appearance.
    EXPECT_EQ(run(failing)->interests[0].tags[0].name, "cluster");
}

TEST_F(Inference, GuidanceOverridesAndSamplesFollowTheNotes) {
    // Four elements get one chunk each and only `n1` is selected. `e1` belongs to `n2` but is
    // placed on a page of `n1`, so it counts; `e2` has no link to `n1`; `e3` and `e4` belong to
    // `n1`, but one is deleted and the other excluded.
    exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'unclassified', 'A'), ('n2', 'unclassified', 'B')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('e1', 'n2', 'note_card', 'x1'), "
         "('e2', 'n2', 'note_card', 'x2'), ('e3', 'n1', 'note_card', 'x3')");
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id, exclude_from_memory) VALUES ('e4', 'n1', 'note_card', 'x4', 1)");
    exec("INSERT INTO page_positions (id, element_id, note_id, column_index, order_in_column) VALUES ('p1', 'e1', 'n1', 0, 0)");
    chunks(1, "e1");
    chunks(1, "e2");
    chunks(1, "e3");
    chunks(1, "e4");
    // Deletion is a mark on the element, set here after its chunk was stored. The selection
    // therefore has to look at the element, not just at the chunk.
    exec("UPDATE elements SET deleted_at = '2026-01-01' WHERE id = 'e3'");
    ScriptedModel model;
    model.replies = {R"({"identityDescriptor": "Model says", "interests": [{"name": "a", "tags": ["t"]}]})"};
    auto p = run(model, std::string("  I run a bakery  "), std::vector<std::string>{"n1"});
    ASSERT_TRUE(p) << p.error();
    // The user's own words win over the model's "Model says", with the outer spaces trimmed. The
    // interests still come from the model.
    EXPECT_EQ(p->identity_descriptor, "I run a bakery");
    const auto& prompt = model.calls[0].user;
    EXPECT_NE(prompt.find("Sample 1:"), std::string::npos) << "the chunk placed on n1 through a page position";
    EXPECT_EQ(prompt.find("Sample 2:"), std::string::npos) << "deleted, excluded and foreign chunks are left out";
}

TEST_F(Inference, CommandFallsBackWithoutALocalModel) {
    chunks(5);
    // An empty `noteIds` list means no restriction, not an empty selection; otherwise the run
    // would be refused for having 0 chunks.
    Json p = ok("mem_personality_run_inference", Json{{"guidance", nullptr}, {"noteIds", Json::array()}});
    EXPECT_EQ(p["identityDescriptor"], "Knowledge worker");
    EXPECT_EQ(p["interests"][0]["name"], "key_topics");
    // Both searches must hit the same place, so the first `tags` key is directly followed by an
    // object. If no tag were written that way, the first search would find nothing and the
    // positions would differ.
    EXPECT_EQ(dump_json(p).find("\"tags\":[{\"name\""), dump_json(p).find("\"tags\"")) << "tags are written as objects";
}

class AcceptInference : public ProfileTest {};

TEST_F(AcceptInference, WritesProfileNewRowsAndVectors) {
    // The seeded hints and stability differ from what accepting writes, so the checks below can
    // tell a replaced profile from one that was merely left alone.
    exec("INSERT INTO mem_user_profile (id, working_style_hints, stability) VALUES (1, 'calm', 0.8)");
    const std::string retired = add_interest("old_topic");
    ok("mem_interest_deprecate", Json{{"id", retired}});
    add_tag(retired, "taken");
    // Installed only after the setup, so `old_topic` and `taken` have no vectors. That is why the
    // counts at the end are 1 interest and 4 tags rather than 2 and 5.
    use_test_embedder();
    embedded.clear();
    // Names are compared in normalized form. "Plot!" and "plot" are one tag; "taken" exists and
    // stays with its interest; the second `story_craft` adds "voice" to the first; "---"
    // normalizes to nothing, so its tag is skipped as well; "old topic" finds the retired interest
    // instead of making a new one.
    Json proposal = js(R"({"identityDescriptor": "Writer", "primaryDomains": ["Arts", "Books"], "interests": [
        {"name": "Story Craft", "displayName": "Story Craft", "description": "Writing stories", "tags": [
            {"name": "Plot!", "displayName": "Plot", "description": "Plots"}, "taken", "dialogue", "plot"]},
        {"name": "story_craft", "tags": [{"name": "voice", "description": "Voice"}]},
        {"name": "---", "tags": ["orphan"]},
        {"name": "old topic", "description": "", "tags": ["revival"]}]})");
    EXPECT_TRUE(ok("mem_personality_accept_proposal", Json{{"proposal", proposal}}).is_null());

    Json profile = ok("mem_profile_get");
    // The domains are stored and returned as JSON text, so the comparison is with a string, not an
    // array.
    EXPECT_EQ(profile["primaryDomains"], R"(["Arts","Books"])");
    EXPECT_TRUE(profile["workingStyleHints"].is_null());
    EXPECT_EQ(dump_json(profile["stability"]), "0.5");
    EXPECT_EQ(profile["setupMode"], "done");
    EXPECT_EQ(column("SELECT name FROM mem_interests ORDER BY name"), (std::vector<std::string>{"old_topic", "story_craft"}));
    // COALESCE keeps two cases apart: a tag inserted without a description gets an empty string,
    // while the existing `taken` still has NULL.
    EXPECT_EQ(column("SELECT name || ':' || COALESCE(description, 'NULL') FROM mem_tags ORDER BY name"),
              (std::vector<std::string>{"dialogue:", "plot:Plots", "revival:", "taken:NULL", "voice:Voice"}));
    EXPECT_EQ(text("SELECT interest_id FROM mem_tags WHERE name = 'revival'"), retired) << "under the retired interest";
    // An interest comes before its own tags: `story_craft`, `plot`, `dialogue`, `voice`, then
    // `revival`. The two empty strings are tags without a description, which are embedded all the
    // same.
    EXPECT_EQ(embedded, (std::vector<std::string>{"Writing stories", "Plots", "", "Voice", ""}))
        << "descriptions of the new rows only, in insertion order";
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_interest'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_tag'"), 4);

    embedded.clear();
    EXPECT_TRUE(ok("mem_personality_accept_proposal", Json{{"proposal", proposal}}).is_null());
    EXPECT_TRUE(embedded.empty()) << "nothing new: the embedder is not asked";
}

TEST_F(AcceptInference, MissingEmbedderKeepsTheRows) {
    Json proposal = js(R"({"interests": [{"name": "a", "tags": ["t"]}]})");
    // The rows are written before the vectors are asked for, so the command reports an error
    // although its rows stay. Repeating it succeeds, because nothing is new and no embedder is
    // needed.
    EXPECT_EQ(err("mem_personality_accept_proposal", Json{{"proposal", proposal}}),
              "embedding service unavailable: embedding model not available");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tags"), 1);
    EXPECT_TRUE(ok("mem_personality_accept_proposal", Json{{"proposal", proposal}}).is_null());
    // A proposal without any fields is valid: it adds no interests and leaves the profile with an
    // empty domain list.
    EXPECT_TRUE(ok("mem_personality_accept_proposal", Json{{"proposal", Json::object()}}).is_null());
    EXPECT_EQ(ok("mem_profile_get")["primaryDomains"], "[]");
    EXPECT_EQ(err("mem_personality_accept_proposal", Json{{"proposal", js(R"({"interests": 3})")}}),
              "invalid args `proposal` for command `mem_personality_accept_proposal`: invalid type: integer `3`, expected a sequence");
}

}  // namespace
}  // namespace quorlen::memory::profile::testing

namespace quorlen::memory::profile::testing {
namespace {

// The proposing commands through the local-model runner and the llama.cpp stand-in, whose
// output streams to the front end as token events.
class StandInModel : public ProfileTest {
protected:
    StandInModel() {
        // The value is copied into a string because the pointer from `getenv` may become invalid
        // once `setenv` changes the variable.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const auto bin = temp_home_.root() / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(quorlen::testing::fixtures_dir() / "llama" / "llama-cli", bin / "llama-cli");
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        const auto models = quorlen::platform::home_dir().value() / "Hesmara" / "native" / "models";
        std::filesystem::create_directories(models);
        EXPECT_TRUE(write_file_atomic(models / "phi3-mini.gguf", "GGUF"));
        // The listener keeps a raw `this`, so no event may be emitted after this object is gone.
        // The lock allows events to arrive on another thread while a test reads the list.
        events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.emplace_back(name, payload);
        });
    }
    // Environment variables belong to the whole process, so both are put back or removed to keep
    // later tests from seeing this fixture's settings.
    ~StandInModel() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("LLAMA_STANDIN_SCRIPT");
    }
    // Has to be called before the command that starts the model. A failed write ends only this
    // helper, not the test that called it.
    void script(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        const auto path = temp_home_.root() / "script.txt";
        ASSERT_TRUE(write_file_atomic(path, text));
        ::setenv("LLAMA_STANDIN_SCRIPT", path.c_str(), 1);
    }
    // Returns copies made under the lock, so the caller can go through them without holding it.
    std::vector<Json> events_named(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Json> out;
        for (const auto& [n, p] : seen_)
            if (n == name) out.push_back(p);
        return out;
    }
    std::string old_path_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> seen_;
};

TEST_F(StandInModel, InferenceStreamsAndTakesTheModelsProposal) {
    // The object starts after some prose and is spread over two output lines, so it has to be put
    // together from the stream before it can be read.
    script({R"(Here you are: {"identityDescriptor": "Engineer", )", R"("interests": [{"name": "bridges", "tags": ["steel"]}]})",
            "@exec-sleep 30"});
    Json p = ok("mem_personality_run_inference", Json{{"guidance", "I build bridges"}});
    EXPECT_EQ(p["identityDescriptor"], "I build bridges") << "the guidance replaces the model's descriptor";
    EXPECT_EQ(p["interests"][0]["name"], "bridges");
    // The bare string "steel" is filled out to a full tag. Comparing whole objects also shows that
    // no further key, such as a weight, is written.
    EXPECT_EQ(p["interests"][0]["tags"][0], Json({{"name", "steel"}, {"displayName", "Steel"}, {"description", "Steel"}}));
    auto tokens = events_named("mem_personality_token");
    // One token event with text and one closing event are the least to expect; how the output is
    // split up is left open. Stopping here also keeps `back()` from being called on an empty list.
    ASSERT_GE(tokens.size(), 2u);
    EXPECT_EQ(tokens.back()["done"], true);
    EXPECT_EQ(tokens.back()["token"], "");
}

TEST_F(StandInModel, ClusterProposalSalvagesACutOffAnswer) {
    // The tags named in the model's answer must exist in the vocabulary, under an interest, before
    // the proposal is requested.
    const std::string interest = add_interest("work", "Work");
    add_tag(interest, "focus", "Focus");
    add_tag(interest, "email", "Email");
    // The run ends inside the second cluster: the first one is taken whole.
    script({R"({"clusters": [{"name": "Attention", "memberTags": ["focus", "email"]}, {"name": "oth)"});
    Json p = ok("mem_cluster_propose_from_vocabulary");
    ASSERT_EQ(p["clusters"].size(), 1u) << dump_json(p);
    EXPECT_EQ(p["clusters"][0]["name"], "attention");
    // Members listed by name alone carry no weight, so both get 0.7. Comparing the dumped text
    // also fixes the order of the keys.
    EXPECT_EQ(dump_json(p["clusters"][0]["memberships"]), R"([{"tagName":"focus","weight":0.7},{"tagName":"email","weight":0.7}])");
    EXPECT_FALSE(events_named("mem_cluster_token").empty());
}

}  // namespace
}  // namespace quorlen::memory::profile::testing
