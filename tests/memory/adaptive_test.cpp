// The adaptive pass: its seven-day gate, the content sample, the prompt blocks, the model's
// answer, the kind filter, the 30-day dedup against rejections, the stored suggestions and
// stamp, and the hourly loop, with the llama.cpp stand-in as the local model.
#include <cmath>
#include <set>

#include "local_model_util.h"
#include "memory/adaptive.h"

using namespace quorlen;
using namespace quorlen::memory;
using namespace quorlen::memory::testing;
using namespace std::chrono_literals;

namespace {

// A fixed time for the gate cases, which pass the clock in; tests that run a whole pass use now()
// instead.
const SysTime kNow = *parse_rfc3339("2026-06-10T12:00:00+00:00");

// The stamp is stored as a JSON string, quotes included. Bare date text counts as unreadable and
// leaves the gate open.
std::string stamp_at(SysTime t) { return dump_json(Json(format_rfc3339(t))); }

// Tests seed chunks, script the model's output with answer, run a pass, and then read the pending
// suggestions and the stamp. The card made at construction gives the pass nothing to sample by
// itself; text comes in only through chunk.
class Adaptive : public LocalModelMemoryTest {
protected:
    Adaptive() { element_ = add_card({"seed"}); }

    // The running number gives each chunk of the shared element its own sequence position.
    void chunk(const std::string& text) { add_chunk(element_, next_seq_++, text); }
    // Writes the value exactly as given, so that unreadable stamps can be stored too; callers
    // wanting a valid one go through stamp_at.
    void set_stamp(const std::string& value) {
        auto conn = db_.lock();
        ASSERT_TRUE(conn->execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
                                  "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                                  kLastAdaptiveRunKey, value));
    }
    // Empty when the setting has no row, which is how tests tell that a pass wrote no stamp.
    std::optional<std::string> stamp() {
        return text(std::string("SELECT value FROM app_settings WHERE key = '") + kLastAdaptiveRunKey + "'");
    }
    void answer(const std::string& json) { model_prints({json}); }
    // reviewed_at_sql is inserted as an SQL expression, not as quoted text, so callers can give
    // ages relative to the database's clock. proposed_at is the same in each row, which leaves
    // reviewed_at as the only sign of how old a rejection is.
    void reject(const std::string& kind, const std::string& data, const std::string& reviewed_at_sql) {
        exec("INSERT INTO mem_suggestions (id, kind, data_json, rationale, status, proposed_at, reviewed_at) VALUES ('" + uuid_v4() +
             "', '" + kind + "', '" + data + "', 'r', 'rejected', '2026-01-01T00:00:00+00:00', " + reviewed_at_sql + ")");
    }
    // Rows come in insertion order, so the expected lists also check the order in which
    // suggestions were stored. The column name is pasted into the SQL.
    std::vector<std::string> pending(const std::string& column = "data_json") {
        std::vector<std::string> out;
        auto conn = db_.lock();
        auto stmt = conn->prepare("SELECT " + column + " FROM mem_suggestions WHERE status = 'pending' ORDER BY rowid");
        while (*stmt->step()) out.push_back(stmt->get_text(0));
        return out;
    }
    // Inserts the profile under the fixed id 1, so it can be called once per test; a later change
    // needs an UPDATE.
    void set_stability(double s) {
        exec("INSERT INTO mem_user_profile (id, identity_descriptor, primary_domains, stability, setup_mode) VALUES (1, 'me', 'work', " +
             std::to_string(s) + ", 'manual')");
    }

    std::string element_;
    int next_seq_ = 0;
};

}  // namespace

// An empty skip means the gate is open. Unreadable stamps open it as well, so a damaged setting
// cannot stop the periodic pass for good.
TEST(AdaptiveGate, SevenFullDaysOpenTheGateAndAnythingUnreadableNeverBlocks) {
    struct Case {
        const char* why;
        std::optional<std::string> stored;
        std::optional<std::string> skip;
    };
    // Ages are cut to whole seconds and then to whole days: 604799 s is 6 days, leaving 7 - 6 = 1,
    // while 604800 s is exactly 7 and opens the gate. The extra 999 ms must not be rounded up to
    // that limit. Division truncates toward zero, so a stamp 2 days and 5 seconds ahead gives -2,
    // not -3, and 7 - (-2) = 9 days to wait.
    const std::vector<Case> cases = {
        {"never run", std::nullopt, std::nullopt},
        {"three days ago", stamp_at(kNow - 3 * 24h), "last run was 3 day(s) ago \u2014 next run in 4 day(s)"},
        {"one second short of seven days", stamp_at(kNow - 604799s), "last run was 6 day(s) ago \u2014 next run in 1 day(s)"},
        {"exactly seven days", stamp_at(kNow - 604800s), std::nullopt},
        {"a fraction short of the second still counts whole seconds only", stamp_at(kNow - 604799s - 999ms),
         "last run was 6 day(s) ago \u2014 next run in 1 day(s)"},
        {"in the future", stamp_at(kNow + 2 * 24h + 5s), "last run was -2 day(s) ago \u2014 next run in 9 day(s)"},
        {"bare text without JSON quotes", format_rfc3339(kNow - 24h), std::nullopt},
        {"a JSON string that is no date", R"("garbage")", std::nullopt},
        {"a JSON number", "12345", std::nullopt},
        {"JSON null", "null", std::nullopt},
        {"an object", R"({"at":"2026-06-09T12:00:00+00:00"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(adaptive_gate_skip_reason(c.stored, kNow), c.skip) << c.why;
}

TEST_F(Adaptive, TheGateHoldsThePeriodicPassButNotTheCommand) {
    chunk("We planned the quarterly budget review.");
    // The pass measures against the running clock, so the stamp is built from now(); the moments
    // that pass before the check still leave three whole days.
    set_stamp(stamp_at(now() - 3 * 24h));
    answer(R"({"suggestions":[{"kind":"add_tag","data":{"name":"budgeting"},"rationale":"seen often"}]})");
    // The false argument asks for the periodic pass, which respects the gate.
    auto gated = run_adaptive_update(app, false);
    ASSERT_TRUE(gated) << gated.error();
    EXPECT_EQ(gated->suggestions_proposed, 0u);
    EXPECT_EQ(gated->suggestions_deduped, 0u);
    EXPECT_EQ(gated->skipped_reason.value_or(""), "last run was 3 day(s) ago \u2014 next run in 4 day(s)");
    EXPECT_TRUE(events_named(kAdaptiveTokenEvent).empty()) << "a gated pass runs no model";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_suggestions"), 0);

    // The three-day-old stamp is still in place, so only the command's own way past the gate lets
    // this run.
    auto forced = ok("mem_adaptive_run_now");
    EXPECT_EQ(dump_json(forced), R"({"suggestionsProposed":1,"suggestionsDeduped":0,"skippedReason":null})");
    EXPECT_EQ(pending(), std::vector<std::string>{R"({"name":"budgeting"})"});
    auto written = parse_json(stamp().value_or(""));
    ASSERT_TRUE(written && written->is_string());
    auto at = parse_rfc3339(written->get<std::string>());
    ASSERT_TRUE(at);
    EXPECT_LT(std::chrono::abs(now() - *at), 60s) << "the stamp is the time of the pass";
    EXPECT_TRUE(written->get<std::string>().ends_with("+00:00"));
    // The stream ends with an event that has done set and an empty token; how many events come
    // before it is left open.
    auto tokens = events_named(kAdaptiveTokenEvent);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(dump_json(tokens.back()), R"({"done":true,"token":""})");
}

TEST_F(Adaptive, NothingToSampleEndsThePassWithoutAStamp) {
    // The table does hold a chunk here, but its element is excluded, so the sample is empty and
    // the reason still speaks of no chunks.
    auto excluded = add_card({"x"});
    add_chunk(excluded, 0, "left out of the memory");
    exec("UPDATE elements SET exclude_from_memory = 1 WHERE id = '" + excluded + "'");
    auto r = ok("mem_adaptive_run_now");
    EXPECT_EQ(dump_json(r), R"({"suggestionsProposed":0,"suggestionsDeduped":0,"skippedReason":"no chunks in database yet"})");
    // Without a stamp the gate stays open, so the periodic pass can run as soon as there is text
    // instead of waiting seven days.
    EXPECT_FALSE(stamp());

    // Without a local model the empty sample still ends the pass first.
    remove_model();
    EXPECT_EQ(dump_json(ok("mem_adaptive_run_now")),
              R"({"suggestionsProposed":0,"suggestionsDeduped":0,"skippedReason":"no chunks in database yet"})");
    EXPECT_FALSE(stamp());
}

TEST_F(Adaptive, TheSampleTakesTheNewestChunksOnceAndKeepsEqualNewestTexts) {
    chunk("same words");
    chunk("same words");
    chunk("other words");
    auto excluded = add_card({"x"});
    add_chunk(excluded, 0, "excluded words");
    exec("UPDATE elements SET exclude_from_memory = 1 WHERE id = '" + excluded + "'");
    auto conn = db_.lock();
    auto sample = read_adaptive_sample(*conn);
    ASSERT_TRUE(sample) << sample.error();
    // A multiset keeps the number of equal texts; a plain set would hide the loss of one "same
    // words" chunk.
    std::multiset<std::string> texts;
    for (const auto& [t, kind] : *sample) {
        texts.insert(t);
        EXPECT_EQ(kind, "unknown") << "a chunk without a source kind";
    }
    EXPECT_EQ(texts, (std::multiset<std::string>{"same words", "same words", "other words"}))
        << "both newest copies stay; the random and untagged draws add nothing already taken";
}

TEST_F(Adaptive, PromptBlocksAndTheirFilling) {
    MemUserProfile profile;
    profile.identity_descriptor = "A planner";
    profile.primary_domains = "finance";
    std::vector<MemCluster> clusters(2);
    clusters[0].id = "c1";
    clusters[0].display_name = "Money";
    clusters[1].id = "c2";
    clusters[1].display_name = "Time";
    std::vector<MemInterest> interests;
    // Sixteen interests are one more than the block shows: I0 to I14 appear and I15 must not.
    for (int i = 0; i < 16; ++i) {
        MemInterest in;
        in.id = "i" + std::to_string(i);
        in.display_name = "I" + std::to_string(i);
        interests.push_back(in);
    }
    std::vector<MemTag> tags;
    // All seven tags belong to i0, so its line stops after five, t0 to t4, and the other interests
    // show "(none)".
    for (int i = 0; i < 7; ++i) {
        MemTag t;
        t.interest_id = "i0";
        t.display_name = "t" + std::to_string(i);
        tags.push_back(t);
    }
    std::string long_text = std::string(299, 'a') + "\u00e9tail";  // the two-byte letter straddles byte 300
    auto b = adaptive_prompt_blocks(profile, clusters, interests, tags,
                                    {{"says {stability_hint} here", "note_card"}, {long_text, "meeting"}}, 0.95f);
    EXPECT_EQ(b.profile_summary, "Identity: A planner\nDomains: finance");
    EXPECT_EQ(b.current_clusters, "- id: c1  name: \"Money\"\n- id: c2  name: \"Time\"");
    EXPECT_TRUE(b.interests_and_tags.starts_with("Interest: I0 (id: i0)\n  Tags: t0, t1, t2, t3, t4\n\nInterest: I1 (id: i1)\n  Tags: (none)"))
        << b.interests_and_tags;
    EXPECT_EQ(b.interests_and_tags.find("I15"), std::string::npos) << "fifteen interests at most";
    // The accented letter takes bytes 300 and 301, so a cut after 300 bytes would split it. The
    // cut moves back to 299, and the letter is dropped whole to keep the text valid UTF-8.
    EXPECT_EQ(b.recent_chunks, "[0] (note_card) says {stability_hint} here\n\n[1] (meeting) " + std::string(299, 'a'));
    EXPECT_EQ(b.stability_hint, "conservative");

    auto empty = adaptive_prompt_blocks(std::nullopt, {}, {}, {}, {}, 0.5f);
    EXPECT_EQ(empty.profile_summary, "No profile set up yet.");
    EXPECT_EQ(empty.current_clusters, "(no active clusters)");
    EXPECT_EQ(empty.interests_and_tags, "");
    EXPECT_EQ(empty.stability_hint, "moderate");
    // 0.39 falls in the lowest band, while 0.5 is already moderate. NaN compares false with any
    // threshold, so it gets the same hint as the lowest band.
    EXPECT_EQ(adaptive_prompt_blocks(std::nullopt, {}, {}, {}, {}, 0.39f).stability_hint, "open");
    EXPECT_EQ(adaptive_prompt_blocks(std::nullopt, {}, {}, {}, {}, std::nanf("")).stability_hint, "open");

    // Placeholders are filled one after another over the growing text, and the chunks go in before
    // the stability hint. So "says {stability_hint} here" inside a chunk turns into "says
    // conservative here". Changing the filling order would change this result.
    auto filled = fill_adaptive_prompt("P={profile_summary} C={current_clusters} R={recent_chunks} H={stability_hint} {x} {}", b);
    EXPECT_NE(filled.find("says conservative here"), std::string::npos) << "a chunk quoting a later placeholder gets it filled";
    EXPECT_NE(filled.find("H=conservative {x} {}"), std::string::npos) << "other braces stay as they are";
}

TEST(AdaptiveAnswer, TheModelsAnswerIsReadStrictly) {
    struct Case {
        const char* why;
        const char* json;
        std::optional<std::size_t> suggestions;  // none: an error
    };
    // Unknown keys are ignored, but a repeated key, a missing field or a wrong type fails the
    // answer instead of dropping the entry. The array form goes by position and needs all three
    // values. The data may have any shape, since it is not checked at this stage.
    const std::vector<Case> cases = {
        {"objects, extra keys ignored", R"({"suggestions":[{"kind":"add_tag","data":{"name":"x"},"rationale":"r","extra":1}],"note":2})", 1},
        {"the array form", R"({"suggestions":[["rename_tag",{"existing_id":"t"},"r"]]})", 1},
        {"data of any shape", R"({"suggestions":[{"kind":"add_tag","data":[1,{"a":null}],"rationale":"r"}]})", 1},
        {"an empty list", R"({"suggestions":[]})", 0},
        {"an array of two values", R"({"suggestions":[["add_tag",{}]]})", std::nullopt},
        {"a missing rationale", R"({"suggestions":[{"kind":"add_tag","data":{}}]})", std::nullopt},
        {"a repeated key", R"({"suggestions":[{"kind":"add_tag","kind":"add_tag","data":{},"rationale":"r"}]})", std::nullopt},
        {"a kind that is no text", R"({"suggestions":[{"kind":7,"data":{},"rationale":"r"}]})", std::nullopt},
        {"no list", R"({"suggestions":{}})", std::nullopt},
        {"no suggestions key", R"({"other":[]})", std::nullopt},
        {"deeply nested data", R"({"suggestions":[{"kind":"add_tag","data":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]],"rationale":"r"}]})", 1},
    };
    for (const auto& c : cases) {
        auto r = parse_adaptive_response(c.json);
        if (c.suggestions) {
            ASSERT_TRUE(r) << c.why << ": " << r.error();
            EXPECT_EQ(r->size(), *c.suggestions) << c.why;
        } else {
            EXPECT_FALSE(r) << c.why;
        }
    }
    // The table only counts entries, so this reads the array form again to check that the first
    // value becomes the kind and the third the rationale.
    auto array_form = parse_adaptive_response(R"({"suggestions":[["rename_tag",{"existing_id":"t"},"why"]]})");
    ASSERT_TRUE(array_form);
    EXPECT_EQ((*array_form)[0].kind, "rename_tag");
    EXPECT_EQ((*array_form)[0].rationale, "why");
}

TEST_F(Adaptive, FiveAcceptedKindsAreKeptAndRecentRejectionsAreNotProposedAgain) {
    chunk("Budget talk");
    reject("add_tag", R"({"name":"budgeting"})", "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-10 days')");
    reject("rename_tag", R"({"existing_id":"t9","new_display_name":"Old idea"})", "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-2 days')");
    reject("add_cluster", R"({"name":"stale"})", "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-31 days')");
    // The 30-day limit is a calendar date, not an exact hour. With a pass on 10 June at 12:00, a
    // rejection on 11 May at 00:00:01 still blocks although it is over 30 days old, while one on
    // 10 May at 23:59:59 no longer does.
    reject("add_interest", R"({"name":"boundary"})", "strftime('%Y-%m-%dT00:00:01+00:00', 'now', '-30 days')");
    reject("add_interest", R"({"name":"daybefore"})", "strftime('%Y-%m-%dT23:59:59+00:00', 'now', '-31 days')");
    // A stored rejection whose data cannot be read must neither fail the pass nor block other
    // add_tag suggestions.
    reject("add_tag", "not json", "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 days')");

    // The limit of five applies to accepted kinds before the dedup. merge_tags takes no place, so
    // the five are budgeting, the rename, Budgeting, daybefore and boundary. Three of them match
    // recent rejections, which leaves two. Were the dedup first, stale and the deprecation would
    // move up and four would be stored. A rename matches by its existing_id, whatever the new
    // name; an addition matches by its exact name.
    answer(R"({"suggestions":[)"
           R"({"kind":"add_tag","data":{"name":"budgeting"},"rationale":"dup of a rejection 10 days ago"},)"
           R"({"kind":"merge_tags","data":{},"rationale":"unknown kind, skipped uncounted"},)"
           R"({"kind":"rename_tag","data":{"existing_id":"t9","new_display_name":"New idea"},"rationale":"same target"},)"
           R"({"kind":"add_tag","data":{"name":"Budgeting"},"rationale":"case counts"},)"
           R"({"kind":"add_interest","data":{"name":"daybefore"},"rationale":"rejected the day before the limit"},)"
           R"({"kind":"add_interest","data":{"name":"boundary"},"rationale":"rejected on the date 30 days back"},)"
           R"({"kind":"add_cluster","data":{"name":"stale"},"rationale":"sixth accepted: not kept"},)"
           R"({"kind":"deprecate_tag","data":{"existing_id":"t1"},"rationale":"seventh accepted: not kept"})"
           R"(]})");
    auto r = ok("mem_adaptive_run_now");
    EXPECT_EQ(dump_json(r), R"({"suggestionsProposed":2,"suggestionsDeduped":3,"skippedReason":null})");
    EXPECT_EQ(pending(), (std::vector<std::string>{R"({"name":"Budgeting"})", R"({"name":"daybefore"})"}));
    EXPECT_EQ(pending("rationale"), (std::vector<std::string>{"case counts", "rejected the day before the limit"}));
    auto proposed = pending("proposed_at");
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_TRUE(parse_rfc3339(proposed[0]) && proposed[0].ends_with("+00:00")) << proposed[0];
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_suggestions WHERE status = 'pending' AND length(id) = 36"), 2);
}

TEST_F(Adaptive, StabilityOneKeepsOnlyAdditionsAndJustBelowKeepsAll) {
    chunk("Budget talk");
    const std::string answer_text =
        R"({"suggestions":[{"kind":"rename_tag","data":{"existing_id":"t1","new_display_name":"N"},"rationale":"r"},)"
        R"({"kind":"deprecate_cluster","data":{"existing_id":"c1"},"rationale":"r"},)"
        R"({"kind":"add_tag","data":{"name":"fresh"},"rationale":"r"}]})";
    // At 1.0 the rename and the deprecation are dropped by kind, and they are not counted as
    // deduped.
    set_stability(1.0);
    answer(answer_text);
    EXPECT_EQ(dump_json(ok("mem_adaptive_run_now")), R"({"suggestionsProposed":1,"suggestionsDeduped":0,"skippedReason":null})");
    EXPECT_EQ(pending("kind"), std::vector<std::string>{"add_tag"});

    exec("DELETE FROM mem_suggestions");
    // The model's scripted answer is unchanged, so only the stability differs between the two
    // runs. At 0.95 the prompt hint is still "conservative", but the wording is all it affects: no
    // kind is filtered out.
    exec("UPDATE mem_user_profile SET stability = 0.95");
    EXPECT_EQ(dump_json(ok("mem_adaptive_run_now")), R"({"suggestionsProposed":3,"suggestionsDeduped":0,"skippedReason":null})");
}

TEST_F(Adaptive, FailuresAndWhatTheyLeaveBehind) {
    chunk("Budget talk");
    struct Case {
        const char* why;
        std::vector<std::string> prints;
        std::string error_prefix;
    };
    // Only the start of the error is compared, so for the repeated key the parser's own wording
    // after the prefix is left open.
    const std::vector<Case> cases = {
        {"prose only", {"I would rather not."}, "no JSON in adaptive LLM output"},
        {"an answer of the wrong shape", {R"({"suggestions":[{"kind":"add_tag"}]})"}, "parse adaptive JSON: missing field `data`"},
        {"a repeated key", {R"({"suggestions":[],"suggestions":[]})"}, "parse adaptive JSON: "},
    };
    for (const auto& c : cases) {
        model_prints(c.prints);
        auto e = err("mem_adaptive_run_now");
        EXPECT_TRUE(e.starts_with(c.error_prefix)) << c.why << ": " << e;
    }
    EXPECT_FALSE(stamp()) << "a failed pass leaves the stamp alone";

    // The third insert fails: the two before it stay pending, and no stamp is written.
    exec("CREATE TRIGGER third_fails BEFORE INSERT ON mem_suggestions WHEN (SELECT COUNT(*) FROM mem_suggestions) >= 2 "
         "BEGIN SELECT RAISE(ABORT, 'full'); END");
    // The failed passes stored nothing, so the trigger sees 0, 1 and then 2 rows, and refuses "c".
    answer(R"({"suggestions":[{"kind":"add_tag","data":{"name":"a"},"rationale":"r"},{"kind":"add_tag","data":{"name":"b"},"rationale":"r"},)"
           R"({"kind":"add_tag","data":{"name":"c"},"rationale":"r"}]})");
    // The answer names only the failed step; the trigger's text "full" is not passed on.
    // Suggestions stored earlier in the pass are not rolled back with the failed one.
    EXPECT_EQ(err("mem_adaptive_run_now"), "insert_suggestion");
    EXPECT_EQ(pending().size(), 2u);
    EXPECT_FALSE(stamp());
    exec("DROP TRIGGER third_fails");

    // An empty list still completes the pass.
    answer(R"({"suggestions": []})");
    // A model with nothing to suggest has still done its pass, so the stamp is written, unlike
    // after an empty sample.
    EXPECT_EQ(dump_json(ok("mem_adaptive_run_now")), R"({"suggestionsProposed":0,"suggestionsDeduped":0,"skippedReason":null})");
    EXPECT_TRUE(stamp());

    // A chunk is present this time, so the pass gets beyond the sample and the missing model
    // becomes an error rather than a skip reason.
    remove_model();
    EXPECT_EQ(err("mem_adaptive_run_now"), "adaptive LLM: Local model not found");
    // The pass fails again for lack of a model and its result is ignored; what matters is that the
    // waiting ingest job keeps its status.
    exec("INSERT INTO mem_tagging_jobs (id, element_id, status, job_type) VALUES ('j1', '" + element_ + "', 'pending', 'ingest')");
    (void)call("mem_adaptive_run_now");
    EXPECT_EQ(text("SELECT status FROM mem_tagging_jobs WHERE id = 'j1'").value_or(""), "pending") << "the pass leaves the queue alone";
}

TEST_F(Adaptive, TheLoopRunsAPassAtOnceOnItsOwnThread) {
    chunk("Budget talk");
    answer(R"({"suggestions":[{"kind":"add_cluster","data":{"name":"money"},"rationale":"r"}]})");
    // No stamp exists yet, so the gate is open for the first tick.
    start_adaptive_loop(app);
    // The stamp is written after the suggestions are stored, so once it appears the pending list
    // can be read without a further wait.
    EXPECT_TRUE(wait_for([&] { return stamp().has_value(); })) << "the first tick comes at start";
    EXPECT_EQ(pending(), std::vector<std::string>{R"({"name":"money"})"});
}
