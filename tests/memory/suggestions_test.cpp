// Vocabulary suggestions: applying each kind, the approval's failures and rollback, a reject
// racing an approve, and the review commands.
#include <atomic>
#include <thread>

#include "memory/profile/vectors.h"
#include "memory/suggestions.h"
#include "memory_test_util.h"

using namespace quorlen;
using namespace quorlen::memory;
using namespace quorlen::memory::testing;

namespace {

// Plants suggestion rows straight in the database, runs the review commands on them, and reads the
// outcome back as short text or counts. The tests follow one path: a suggestion starts as pending,
// an approve applies its change and marks it, a reject marks it alone. Tables, status and review
// time are then checked together, so a half-done approval shows up. Several tests build on rows
// left by their own earlier steps, so the order of steps inside a test matters.
class Suggestions : public MemoryTest {
protected:
    // Writes the row directly rather than through a command, so a test can start from a reviewed
    // status or from data that is not JSON. The review time is left out, and status_of then shows
    // it as a dash.
    std::string suggest(const std::string& kind, const std::string& data_json, const std::string& status = "pending",
                        const std::string& proposed_at = "2026-05-01T10:00:00+00:00") {
        auto id = uuid_v4();
        auto conn = db_.lock();
        // The values are bound, not pasted into the SQL, so the JSON can hold quotes of either
        // sort.
        EXPECT_TRUE(conn->execute("INSERT INTO mem_suggestions (id, kind, data_json, rationale, status, proposed_at) "
                                  "VALUES (?1, ?2, ?3, 'because', ?4, ?5)",
                                  id, kind, data_json, status, proposed_at));
        return id;
    }
    // Joins status and review time so one comparison covers both, as in "pending|-". COALESCE is
    // needed because in SQLite joining text with NULL gives NULL, which would hide the status too.
    // An id without a row gives an empty string.
    std::string status_of(const std::string& id) {
        return text("SELECT status || '|' || COALESCE(reviewed_at, '-') FROM mem_suggestions WHERE id = '" + id + "'").value_or("");
    }
    // The second argument is pasted in as a subquery. It can look ids up by name, or be a bare
    // literal such as SELECT 'budget' when the id is known.
    std::int64_t vectors(const std::string& kind, const std::string& parent_sql) {
        return count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = '" + kind + "' AND parent_id IN (" + parent_sql + ")");
    }
    // The id doubles as the name, and the strings are pasted into the SQL, so they must not
    // contain a single quote.
    void add_cluster(const std::string& id, const std::string& display, int active = 1) {
        exec("INSERT INTO mem_clusters (id, name, display_name, description, source, is_active) VALUES ('" + id + "', '" + id + "', '" + display +
             "', '', 'user_declared', " + std::to_string(active) + ")");
    }
};

}  // namespace

// The cases share one database and run in list order. Each approves a fresh suggestion and then
// asks a single query for the result, and the vectors are counted after the last case.
TEST_F(Suggestions, EachKindChangesTheVocabularyAndIsMarkedApproved) {
    add_interest("i1", "Work");
    add_interest("i_old", "Old topic", 0);
    add_tag("t_live", "Live");
    // This tag and the next start inactive. They are the 2 that the deprecation without an id
    // expects to find unchanged.
    add_tag("t_sleep", "Sleeping", std::nullopt, 0);
    add_tag("budget", "Budget", std::nullopt, 0);
    add_cluster("c1", "Cluster one");

    // One row of the table. The query must give a single text value, so several columns are joined
    // with a bar, as in "i1|0|ai_proposed".
    struct Case {
        const char* why;
        const char* kind;
        std::string data;
        std::string check_sql;  // answers the expected text
        std::string expected;
    };
    // Order matters here. The "fees" case makes the general interest that "tax" must then find and
    // reuse, and the count of 2 inactive tags holds only while t_live has not yet been deprecated.
    // The cluster c1 is likewise renamed before it is retired.
    const std::vector<Case> cases = {
        {"a new interest with weight 0.5 and the proposer's source", "add_interest",
         R"({"name":"health","display_name":"Health","description":"Body"})",
         "SELECT display_name || '|' || description || '|' || weight || '|' || source || '|' || is_active FROM mem_interests WHERE name = 'health'",
         "Health|Body|0.5|ai_proposed|1"},
        {"a new cluster", "add_cluster", R"({"name":"money","display_name":"Money"})",
         "SELECT display_name || '|' || description || '|' || weight FROM mem_clusters WHERE name = 'money'", "Money||0.5"},
        {"a tag under the active interest its id names", "add_tag",
         R"({"name":"q3","display_name":"Q3","interest_id":"i1"})",
         "SELECT interest_id || '|' || use_count || '|' || source FROM mem_tags WHERE name = 'q3'", "i1|0|ai_proposed"},
        {"an interest found by display name, whatever the case", "add_tag",
         R"({"name":"rent","display_name":"Rent","interest_name":"WORK"})", "SELECT interest_id FROM mem_tags WHERE name = 'rent'",
         "i1"},
        {"an id of an inactive interest is tried as a name, then the general interest is made", "add_tag",
         R"({"name":"fees","display_name":"Fees","interest_id":"i_old"})",
         "SELECT i.name || '|' || i.display_name || '|' || i.is_active FROM mem_tags t JOIN mem_interests i ON i.id = t.interest_id "
         "WHERE t.name = 'fees'",
         "general|General|1"},
        {"without interest keys the existing general interest is used", "add_tag", R"({"name":"tax","display_name":"Tax"})",
         "SELECT COUNT(*) || '|' || ((SELECT interest_id FROM mem_tags WHERE name = 'tax') = (SELECT id FROM mem_interests "
         "WHERE name = 'general')) FROM mem_interests WHERE name = 'general'",
         "1|1"},
        {"without a display name the name stands in", "add_tag", R"({"name":"plain"})",
         "SELECT display_name FROM mem_tags WHERE name = 'plain'", "plain"},
        {"data that is no object gives every key its default", "add_tag", R"([1,2])",
         "SELECT display_name FROM mem_tags WHERE name = 'new_tag'", "new_tag"},
        {"a name that exists (inactive) is left alone: not reactivated, not moved", "add_tag",
         R"({"name":"budget","display_name":"Budget","interest_id":"i1"})",
         "SELECT COUNT(*) || '|' || MAX(is_active) FROM mem_tags WHERE name = 'budget'", "1|0"},
        {"a rename of an inactive tag renames it", "rename_tag", R"({"existing_id":"t_sleep","new_display_name":"Dozing"})",
         "SELECT display_name || '|' || is_active FROM mem_tags WHERE id = 't_sleep'", "Dozing|0"},
        {"a cluster rename", "rename_cluster", R"({"existing_id":"c1","new_display_name":"Renamed"})",
         "SELECT display_name FROM mem_clusters WHERE id = 'c1'", "Renamed"},
        {"a rename naming no row changes nothing", "rename_tag", R"({"existing_id":"nobody","new_display_name":"X"})",
         "SELECT COUNT(*) FROM mem_tags WHERE display_name = 'X'", "0"},
        {"a deprecation without an id changes nothing", "deprecate_tag", R"({})",
         "SELECT COUNT(*) FROM mem_tags WHERE is_active = 0", "2"},
        {"a tag deprecation", "deprecate_tag", R"({"existing_id":"t_live"})", "SELECT is_active FROM mem_tags WHERE id = 't_live'",
         "0"},
        {"a cluster deprecation", "deprecate_cluster", R"({"existing_id":"c1"})", "SELECT is_active FROM mem_clusters WHERE id = 'c1'",
         "0"},
    };
    for (const auto& c : cases) {
        // Read before the approval, so the comparison below sees only what this case moved.
        auto before = profile::embedding_generation();
        auto id = suggest(c.kind, c.data);
        auto r = call("mem_suggestion_approve", {{"id", id}});
        // An assertion that stops the test, because later cases rely on the rows of earlier ones.
        ASSERT_TRUE(r) << c.why << ": " << r.error();
        EXPECT_EQ(*r, Json(nullptr));
        // A missing row becomes "<null>", which no case expects, so it fails with a readable
        // message.
        EXPECT_EQ(text(c.check_sql).value_or("<null>"), c.expected) << c.why;
        auto status = status_of(id);
        // The clock is real, so only the century and the UTC offset of the review time are
        // checked.
        EXPECT_TRUE(status.starts_with("approved|20") && status.ends_with("+00:00")) << c.why << ": " << status;
        // The deprecation with empty data names no row and retires nothing, so no new generation
        // is asked of it.
        if (std::string(c.kind).starts_with("deprecate_") && c.data != "{}") {
            EXPECT_GT(profile::embedding_generation(), before) << c.why << ": caches of scanned vectors must see the retirement";
        }
    }

    // Vectors: the new rows with a display name of their own get one each, under their own id.
    EXPECT_EQ(vectors("mem_interest", "SELECT id FROM mem_interests WHERE name = 'health'"), 1);
    EXPECT_EQ(vectors("mem_cluster", "SELECT id FROM mem_clusters WHERE name = 'money'"), 1);
    // These four took their interest by different roads: by id, by display name, and twice through
    // the general one. The road must make no difference to the vector.
    EXPECT_EQ(vectors("mem_tag", "SELECT id FROM mem_tags WHERE name IN ('q3', 'rent', 'fees', 'tax')"), 4);
    EXPECT_EQ(vectors("mem_tag", "SELECT id FROM mem_tags WHERE name IN ('plain', 'new_tag')"), 0)
        << "no display name of its own, no vector";
    // The seeded tag budget had no vector, and approving an add with the same name and display
    // name must not give it one.
    EXPECT_EQ(vectors("mem_tag", "SELECT 'budget'"), 0) << "the ignored insert embeds no existing row found by its display name";
    EXPECT_EQ(vectors("mem_interest", "SELECT id FROM mem_interests WHERE name = 'general'"), 0);
    // Of the cases above, "fees" made it, and the later adds without interest keys went to the
    // same row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_interests WHERE name = 'general'"), 1) << "made once, then reused";
}

// Two tags show the name "Planning". If the row to embed were looked up by display name, the older
// tag could receive the vector, so the test checks both rows.
TEST_F(Suggestions, AnAddWhoseDisplayNameAnOlderTagSharesEmbedsOnlyTheNewRow) {
    add_tag("older", "Planning");
    auto id = suggest("add_tag", R"({"name":"planning2","display_name":"Planning","description":"Plans","interest_id":"i1"})");
    ASSERT_TRUE(call("mem_suggestion_approve", {{"id", id}}));
    EXPECT_EQ(vectors("mem_tag", "SELECT 'older'"), 0);
    // The new tag's id is not known to the test, so its vector is reached through the tag's name.
    // No vector gives no row, and the empty string then fails against "384".
    auto stored = text("SELECT e.dim FROM embeddings e JOIN mem_tags t ON t.id = e.parent_id WHERE t.name = 'planning2'");
    EXPECT_EQ(stored.value_or(""), "384");
}

// Each refusal stops at a different point: the lookup, the status check, the reading of the data,
// and last the insert itself, where work already done has to be undone.
TEST_F(Suggestions, FailuresLeaveTheSuggestionPendingAndTheVocabularyUnchanged) {
    auto approved = suggest("add_cluster", R"({"name":"a"})", "approved");
    auto rejected = suggest("add_cluster", R"({"name":"b"})", "rejected");
    auto garbage = suggest("add_interest", "{not json");
    // Only the start of the message is compared, since the end of a parse error is the parser's
    // own wording.
    struct Case {
        std::string id;
        std::string error_prefix;
    };
    for (const auto& c : std::vector<Case>{{"no-such-id", "suggestion not found: no-such-id"},
                                           {approved, "suggestion " + approved + " is not pending (status = approved)"},
                                           {rejected, "suggestion " + rejected + " is not pending (status = rejected)"},
                                           {garbage, "parse suggestion data: "}}) {
        auto e = err("mem_suggestion_approve", {{"id", c.id}});
        EXPECT_TRUE(e.starts_with(c.error_prefix)) << e;
    }
    EXPECT_TRUE(status_of(garbage).starts_with("pending|-"));

    // The tag insert fails after the fallback interest was made: both go.
    exec("CREATE TRIGGER refuse_tags BEFORE INSERT ON mem_tags BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // No interest is named and none exists, so the approval has to make the general one before it
    // reaches the refused tag insert.
    auto tag = suggest("add_tag", R"({"name":"x","display_name":"X"})");
    EXPECT_EQ(err("mem_suggestion_approve", {{"id", tag}}), "add_tag");
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_interests"), 0) << "the General interest is rolled back with the tag";
    // The status goes back with the rest, so the same suggestion can still be reviewed later.
    EXPECT_EQ(status_of(tag), "pending|-");

    // Approving twice: the second is refused and changes nothing.
    exec("DROP TRIGGER refuse_tags");
    auto twice = suggest("add_interest", R"({"name":"once","display_name":"Once"})");
    ASSERT_TRUE(call("mem_suggestion_approve", {{"id", twice}}));
    // Keeps the status with its review time, so a second approval that rewrote either would be
    // seen.
    auto first = status_of(twice);
    EXPECT_EQ(err("mem_suggestion_approve", {{"id", twice}}), "suggestion " + twice + " is not pending (status = approved)");
    EXPECT_EQ(status_of(twice), first);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_interests WHERE name = 'once'"), 1);
}

// Which side wins is left open. What must agree is the tag's state, the stored status and the
// loser's error text, whichever call came first.
TEST_F(Suggestions, ARejectRacingAnApproveHasOneWinnerAndTheVocabularyFollowsIt) {
    // Each round deprecates its own tag while a reject of the same suggestion runs beside it.
    // Exactly one call wins; a rejected suggestion never leaves its change behind.
    constexpr int kRounds = 200;
    std::vector<std::string> ids;
    for (int i = 0; i < kRounds; ++i) {
        add_tag("race" + std::to_string(i), "Race " + std::to_string(i));
        // The id is spliced into raw strings: for i = 7 the pieces join to
        // {"existing_id":"race7"}.
        ids.push_back(suggest("deprecate_tag", R"({"existing_id":"race)" + std::to_string(i) + R"("})"));
    }
    int approvals = 0, rejections = 0;
    for (int i = 0; i < kRounds; ++i) {
        // A new counter for each round works as a starting gate: each thread adds one and waits
        // until it reads 2.
        std::atomic<int> ready{0};
        // Each thread writes its own result, and both are read only after the joins, so the
        // results need no lock.
        Result<Json> approve = Json(), reject = Json();
        std::thread a([&] {
            ++ready;
            // Without this wait the thread started first could often finish before the other
            // began, and the calls would seldom overlap.
            while (ready < 2) {
            }
            approve = call("mem_suggestion_approve", {{"id", ids[i]}});
        });
        std::thread r([&] {
            ++ready;
            while (ready < 2) {
            }
            reject = call("mem_suggestion_reject", {{"id", ids[i]}});
        });
        a.join();
        r.join();
        // Two successes fail here, and so do two failures. Stopping also keeps the code below from
        // asking a successful result for its error.
        ASSERT_NE(approve.has_value(), reject.has_value()) << "round " << i << ": exactly one call wins";
        auto active = count("SELECT is_active FROM mem_tags WHERE id = 'race" + std::to_string(i) + "'");
        auto status = status_of(ids[i]);
        if (approve) {
            ++approvals;
            EXPECT_TRUE(status.starts_with("approved|")) << status;
            EXPECT_EQ(active, 0);
            // A losing reject does not say which status it met, while a losing approve names it.
            EXPECT_EQ(reject.error(), "suggestion not found or not pending: " + ids[i]);
        } else {
            ++rejections;
            EXPECT_TRUE(status.starts_with("rejected|")) << status;
            EXPECT_EQ(active, 1) << "round " << i << ": a rejected suggestion's change is rolled back";
            EXPECT_EQ(approve.error(), "suggestion " + ids[i] + " is not pending (status = rejected)");
        }
    }
    EXPECT_EQ(approvals + rejections, kRounds);
}

// Walks through listing, counting and rejecting on one set of four rows, then takes away the table
// and last the lock.
TEST_F(Suggestions, ListingCountingAndRejecting) {
    // The rows are inserted oldest first, so a list in insertion order would fail the newest-first
    // check.
    auto old_pending = suggest("add_tag", R"({"name":"a"})", "pending", "2026-05-01T10:00:00+00:00");
    auto new_pending = suggest("add_tag", R"({"name":"b"})", "pending", "2026-05-02T10:00:00+00:00");
    auto approved = suggest("add_tag", R"({"name":"c"})", "approved", "2026-05-03T10:00:00+00:00");
    (void)suggest("add_tag", R"({"name":"d"})", "rejected", "2026-05-04T10:00:00+00:00");

    auto all = ok("mem_suggestions_list");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["proposedAt"], "2026-05-04T10:00:00+00:00") << "newest first";
    auto pending = ok("mem_suggestions_list", {{"status", "pending"}});
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0]["id"], new_pending);
    // Comparing the written-out JSON pins the key names, shows that dataJson stays a string
    // instead of a parsed object, and requires reviewedAt to be present as null.
    EXPECT_EQ(dump_json(pending[1]), dump_json(Json{{"id", old_pending},
                                                    {"kind", "add_tag"},
                                                    {"dataJson", R"({"name":"a"})"},
                                                    {"rationale", "because"},
                                                    {"status", "pending"},
                                                    {"proposedAt", "2026-05-01T10:00:00+00:00"},
                                                    {"reviewedAt", nullptr}}));
    // A status that no row has gives an empty list, not an error.
    EXPECT_EQ(ok("mem_suggestions_list", {{"status", "expired"}}), Json::array());
    EXPECT_EQ(ok("mem_suggestions_pending_count"), 2);

    // Rejecting: pending only, and the first rejection's time stays.
    ASSERT_TRUE(call("mem_suggestion_reject", {{"id", old_pending}}));
    auto first = status_of(old_pending);
    EXPECT_TRUE(first.starts_with("rejected|20")) << first;
    EXPECT_EQ(err("mem_suggestion_reject", {{"id", old_pending}}), "suggestion not found or not pending: " + old_pending);
    EXPECT_EQ(status_of(old_pending), first);
    // An approved suggestion cannot be turned into a rejected one afterwards, since its change is
    // already in the vocabulary.
    EXPECT_EQ(err("mem_suggestion_reject", {{"id", approved}}), "suggestion not found or not pending: " + approved);
    EXPECT_TRUE(status_of(approved).starts_with("approved|"));
    EXPECT_EQ(ok("mem_suggestions_pending_count"), 1);

    // Left until the row checks are done, because nothing can be listed or rejected after it.
    exec("DROP TABLE mem_suggestions");
    EXPECT_EQ(ok("mem_suggestions_pending_count"), 0) << "a database without the table has nothing to review";
    // Comes last, since each command after it fails at the lock. The table is already gone, so the
    // lock message also shows that the lock is taken before the table is touched.
    db_.lock().poison();
    EXPECT_EQ(err("mem_suggestions_list"), "db lock: poisoned lock: another task failed inside");
    EXPECT_EQ(err("mem_suggestion_reject", {{"id", "x"}}), "db lock: poisoned lock: another task failed inside");
    // The count passes the lock error on without the "db lock: " prefix that the other three
    // commands add.
    EXPECT_EQ(err("mem_suggestions_pending_count"), "poisoned lock: another task failed inside");
    EXPECT_EQ(err("mem_suggestion_approve", {{"id", "x"}}), "db lock: poisoned lock: another task failed inside");
}
