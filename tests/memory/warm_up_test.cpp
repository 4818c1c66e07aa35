// The memory's warm-up after a start: it loads the sentence model and fills what the first
// question would read, only once the window's first call has been answered, and loads nothing
// where no model is installed.
#include "keyring_store/credential_store.h"
#include "lib/command_activity.h"
#include "llm/catalog_reader.h"
#include "llm/routes.h"
#include "memory/profile/vectors.h"
#include "memory/retrieval.h"
#include "memory/setup.h"
#include "memory/warm_up.h"
#include "memory_test_util.h"
#include "support/counting_credential_store.h"

namespace quorlen::memory {
namespace {

using testing::axis_vector;

// Runs warm_up_memory over a few seeded rows and compares its report with what it leaves behind:
// the model state, the scan cache and the number of credential lookups. The expected counts come
// from seed_memory, so it runs before the warm-up. WarmUpWithLoader hooks the loader to the app's
// own model state, while the plain fixture lets a test bring another state. A CommandActivity
// plays the window's calls, and tests that pass null have no call to wait for. The stop flag is
// shared by reference with the run.
class WarmUpTest : public testing::MemoryTest {
protected:
    // Two tags (one with a vector), a cluster with a vector and a passage tagged with both tags.
    void seed_memory() {
        // Only t1 has a vector, so the tag table gives one vector to decode while both tags count
        // as active.
        add_tag("t1", "One", axis_vector(0));
        add_tag("t2", "Two");
        exec("INSERT INTO mem_clusters (id, name, display_name, description, source) VALUES ('c1', 'c1', 'C1', '', 'user_declared')");
        {
            auto conn = db_.lock();
            ASSERT_TRUE(insert_embedding(*conn, "mem_cluster", "c1", vector_to_bytes(axis_vector(1))));
        }
        const auto chunk = add_chunk(add_card({"x"}), 0, "passage");
        // One chunk carries both tags, which is what makes tags_read come out as 2 in the tests
        // below.
        exec("INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) VALUES ('" + chunk + "', 't1', 0.8, 'ai_auto'), ('" +
             chunk + "', 't2', 0.5, 'ai_auto')");
    }
    // The question's cache holds the current vectors of `kind`.
    bool cached(const std::string& kind) {
        auto conn = db_.lock();
        // SUM over no rows is NULL, so COALESCE turns an empty kind into 0 bytes.
        auto stats = conn->prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(vector)), 0) FROM embeddings WHERE parent_kind = ?1");
        if (!stats) return false;
        stats->bind(1, kind);
        if (!stats->step().value_or(false)) return false;
        // The lookup passes the row count, byte total and generation as they are now, so a hit
        // speaks for the current rows and not for an earlier set.
        return embedding_scan_cache(app).find(kind, stats->get_int(0), stats->get_int(1), profile::embedding_generation()) != nullptr;
    }
    void expect_waits_for_the_first_answer(bool under_way);
    std::atomic<bool> stop{false};
};

class WarmUpWithLoader : public WarmUpTest {
protected:
    // The loader gets the same EmbeddingState that the app's states hold, so a load it makes shows
    // up in states.get in the tests.
    WarmUpWithLoader() { set_background_model_loader(runtime, states.get_shared<EmbeddingState>()); }
};

TEST_F(WarmUpWithLoader, LoadsAndRunsTheModelAndFillsWhatTheFirstQuestionReads) {
    seed_memory();
    auto store = std::make_shared<quorlen::testing::CountingCredentialStore>();
    // Installed before the warm-up, so that its lookups are counted too.
    keyring_store::install_credential_store(store);
    llm::set_resource_root(std::filesystem::path(QUORLEN_SOURCE_DIR));
    // A failed ASSERT returns from the test at once, so the global store and resource root are put
    // back by a destructor and not by closing lines.
    struct PutBack {  // however the test ends
        ~PutBack() {
            keyring_store::install_credential_store(nullptr);
            llm::set_resource_root(std::nullopt);
        }
    } put_back;
    auto report = warm_up_memory(app, nullptr, stop);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->model);
    // Two layers: the outer optional tells whether a load was tried, the inner result whether it
    // succeeded.
    auto loaded = states.get<EmbeddingState>()->loaded();
    ASSERT_TRUE(loaded.has_value()) << "the model was not loaded";
    EXPECT_TRUE(loaded->has_value()) << loaded->error();
    EXPECT_EQ(report->vectors, 2u) << "the tag's and the cluster's vector";
    EXPECT_TRUE(cached("mem_tag") && cached("mem_cluster")) << "the question would decode the vectors again";
    EXPECT_EQ(report->tags_read, 2u) << "the chunk tags of both active tags";

    // The question's route finds every provider's key already looked up.
    EXPECT_GT(report->providers_asked, 0u);
    // The count after the warm-up is the baseline. An equal count after resolving the route means
    // the route caused no further lookup.
    const int asked = store->gets.load();
    EXPECT_GT(asked, 0) << "the credential store was not asked";
    auto route = llm::resolve_task_route(app, llm::RouterTask::Qna);
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(store->gets.load(), asked) << "the question's route asked the store again";
}

// Before the window has called, or while its first call is under way, nothing is loaded or read.
void WarmUpTest::expect_waits_for_the_first_answer(bool under_way) {
    seed_memory();
    // With no quiet time the run may go on right after the answer, and with limits of an hour no
    // timeout can end the wait within the test.
    const WarmUpOptions options{.quiet = std::chrono::milliseconds(0), .no_calls = std::chrono::hours(1),
                                .give_up = std::chrono::hours(1)};
    lib::CommandActivity activity;
    if (under_way) activity.taken();
    // Starts as an error, so the later ASSERT fails if the warm-up never assigned its result.
    Result<WarmUpReport> report = fail("not run");
    // The first callback is the one that must block. The second runs meanwhile, checks that
    // nothing was loaded or read, and then lets it go by answering the call.
    const bool waited = testing::blocks_until_released(
        [&] { report = warm_up_memory(app, &activity, stop, options); },
        [&] {
            EXPECT_FALSE(states.get<EmbeddingState>()->loaded().has_value()) << "the model loaded before the answer";
            EXPECT_FALSE(cached("mem_tag")) << "the tables were read before the answer";
            if (!under_way) activity.taken();
            activity.answered();
        });
    EXPECT_TRUE(waited) << "the warm-up did not wait for the call";
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->model);
    EXPECT_EQ(report->tags_read, 2u);
}

TEST_F(WarmUpWithLoader, WaitsForTheWindowsFirstCall) { expect_waits_for_the_first_answer(false); }
TEST_F(WarmUpWithLoader, WaitsWhileTheWindowsFirstCallIsUnderWay) { expect_waits_for_the_first_answer(true); }

TEST_F(WarmUpTest, WithoutAModelLoadsNothingAndStillFillsTheCache) {
    seed_memory();
    auto state = std::make_shared<EmbeddingState>(testing::model_dir("missing"));
    set_background_model_loader(runtime, state);
    // A second set of states swaps in the model state without files but shares the database, so
    // the seeded rows are still the ones read.
    lib::ManagedStates own;
    own.manage(state);
    own.manage(states.get_shared<db::DbState>());
    lib::AppHandle without(own, events, runtime, host);
    auto report = warm_up_memory(without, nullptr, stop);
    ASSERT_TRUE(report) << report.error();
    EXPECT_FALSE(report->model);
    EXPECT_FALSE(state->loaded().has_value()) << "a load was tried (its failure is kept for the first question)";
    // Reading chunk tags needs no model, so the count equals that of a run with one.
    EXPECT_EQ(report->tags_read, 2u);
}

TEST_F(WarmUpWithLoader, AStopEndsItBeforeItsFirstStep) {
    seed_memory();
    lib::CommandActivity activity;
    // This call is never answered, so only the stop flag, set before the run begins, can end the
    // wait.
    activity.taken();
    stop = true;
    auto report = warm_up_memory(app, &activity, stop);
    // A stopped run is a success with an empty report, not an error.
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->model);
    EXPECT_EQ(report->tags_read, 0u);
    EXPECT_FALSE(states.get<EmbeddingState>()->loaded().has_value());
}

}  // namespace
}  // namespace quorlen::memory
