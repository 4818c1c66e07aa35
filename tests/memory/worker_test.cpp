// The tagging worker on a real thread: events, retries, recovery, wake-ups, and an exclusion that
// lands while a pass waits for the model.
#include <chrono>
#include <condition_variable>

#include "memory/job_queue.h"
#include "memory_test_util.h"

namespace quorlen::memory {
namespace {

using namespace std::chrono_literals;

// Runs the tagging worker on its own thread and follows it through its events. The constructor's
// listener appends each event to seen under mutex and signals cv, and wait_complete sleeps on the
// same pair until enough completions are in. A test first sets up rows, model answers and hooks,
// then calls start, and compares the events with the tables afterwards. The destructor stops and
// joins the thread, so a failed assertion leaves no worker running.
class WorkerTest : public testing::MemoryTest {
protected:
    WorkerTest() {
        // Events can arrive on the worker's thread while the test reads the list, hence the lock
        // around every append.
        events.add_listener([this](const std::string& name, const Json& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(name, payload);
            cv.notify_all();
        });
    }
    ~WorkerTest() override {
        // The hook may refer to locals of the test body, which are gone by now, so it is removed
        // before the thread is told to stop.
        set_before_wait_hook(nullptr);
        // Not joinable when the test never started a worker or the spawn failed. Destroying a
        // thread that is still joinable would end the whole process.
        if (thread.joinable()) {
            stop_tagger_worker(*worker_state->wake_signal);
            thread.join();
        }
    }
    void start() {
        auto t = spawn_tagger_worker(app, worker_state->wake_signal);
        ASSERT_TRUE(t) << t.error();
        thread = std::move(*t);
    }
    // Waits (generously) until `n` "mem:tagging_complete" events have arrived.
    std::vector<std::pair<std::string, Json>> wait_complete(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping, so events that came earlier count. After 30 s
        // the list is returned as it is, so callers check what they got.
        cv.wait_for(lock, 30s, [&] {
            return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(),
                                                          [](auto& e) { return e.first == "mem:tagging_complete"; })) >= n;
        });
        // Copied while the lock is held, so the worker may go on appending to the original.
        return seen;
    }
    std::string job_for(const std::string& element) {
        auto conn = db_.lock();
        return enqueue_tagging_job(*conn, element, "ingest").value();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, Json>> seen;
    std::thread thread;
};

TEST_F(WorkerTest, AJobIsTaggedAndReported) {
    // The tag and both chunks use the same axis vector, which makes the tag a perfect match for
    // each chunk.
    add_tag("t", "Budget", testing::axis_vector(0));
    auto e = add_card({"x"});
    add_chunk(e, 0, "budget", testing::axis_vector(0));
    add_chunk(e, 1, "more budget", testing::axis_vector(0));
    // One scripted answer per chunk, two in all.
    model.push(std::string(R"({"tags": [{"id": "t", "strength": 0.8, "rationale": "fits"}]})"));
    model.push(std::string(R"({"tags": [{"id": "t", "strength": 0.9, "rationale": "fits"}]})"));
    job_for(e);
    start();
    notify_tagger_worker(*worker_state->wake_signal);
    auto events_seen = wait_complete(1);
    // Checked before indexing, since a wait that timed out may return fewer events.
    ASSERT_GE(events_seen.size(), 2u);
    EXPECT_EQ(events_seen[0].first, "mem:tagging_progress");
    // The job being worked on is itself part of pendingCount: one job queued gives 1.
    EXPECT_EQ(events_seen[0].second, (Json{{"elementId", e}, {"pendingCount", 1}}));
    EXPECT_EQ(events_seen[1].second, (Json{{"elementId", e}, {"chunksProcessed", 2}, {"tagsApplied", 2}, {"proposalsCreated", 0}}));
    EXPECT_EQ(text("SELECT status FROM mem_tagging_jobs"), "done");
    // The count rises once for each chunk tagged, so two chunks give 2.
    EXPECT_EQ(count("SELECT use_count FROM mem_tags WHERE id = 't'"), 2);
    auto progress = worker_state->current_progress->lock();
    EXPECT_FALSE(progress->get().has_value()) << "the slot is cleared after the pass";
}

TEST_F(WorkerTest, AFailingJobIsTriedThreeTimesThenRecorded) {
    add_tag("t", "Budget", testing::axis_vector(0));
    auto e = add_card({"x"});
    auto c = add_chunk(e, 0, "budget", testing::axis_vector(0));
    // Five bytes cannot be split into 4-byte floats, so reading this vector fails the same way on
    // each attempt.
    exec("UPDATE embeddings SET vector = x'0102030405' WHERE parent_id = '" + c + "'");
    job_for(e);
    start();
    // One wake is all the test sends; the second and third attempts come from the worker itself.
    notify_tagger_worker(*worker_state->wake_signal);
    auto events_seen = wait_complete(1);
    std::vector<std::string> names;
    for (auto& ev : events_seen) names.push_back(ev.first);
    // Each attempt reports progress, but the completion comes once, after the third failure, and
    // carries the error.
    EXPECT_EQ(names, (std::vector<std::string>{"mem:tagging_progress", "mem:tagging_progress", "mem:tagging_progress",
                                                "mem:tagging_complete"}));
    EXPECT_EQ(events_seen.back().second, (Json{{"elementId", e}, {"error", "blob length 5 is not a multiple of 4"}}));
    EXPECT_EQ(text("SELECT status || ':' || error_msg FROM mem_tagging_jobs"), "error:blob length 5 is not a multiple of 4");
}

TEST_F(WorkerTest, JobsLeftRunningAreResumedAndAWakeBeforeTheWaitIsKept) {
    // Cards without a body: their jobs have nothing to cut or embed, so only the wake-up is timed.
    auto a = add_card_body(std::nullopt);
    auto b = add_card_body(std::nullopt);
    // A row left as running stands for a pass cut short by an earlier stop. No wake is sent for
    // it, so the worker has to find it by itself after the start.
    exec("INSERT INTO mem_tagging_jobs (id, element_id, status, created_at, updated_at) VALUES ('stale', '" + a +
         "', 'running', '2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00')");
    // The second time the worker is about to wait, a producer queues a job and wakes it: the
    // wake lands before the wait begins and must still end that wait at once.
    std::atomic<int> waits{0};
    // Written by the hook on the worker's thread and read by the test, hence atomic.
    std::atomic<std::int64_t> woke_at{0};
    // Set before start, or the worker's first wait could go uncounted.
    set_before_wait_hook([&] {
        // The hook acts on the second wait only; the first and any later ones pass through, so b
        // is queued once.
        if (++waits != 2) return;
        // Queued before the wake, so a worker that wakes at once already finds the job.
        job_for(b);
        notify_tagger_worker(*worker_state->wake_signal);
        woke_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    start();
    auto events_seen = wait_complete(2);
    auto done_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_EQ(std::count_if(events_seen.begin(), events_seen.end(), [](auto& ev) { return ev.first == "mem:tagging_complete"; }), 2);
    // Each job gives a progress and then a completion event, so index 1 is the completion of the
    // first job run.
    EXPECT_EQ(events_seen[1].second["elementId"], a) << "the interrupted job runs first";
    // A lost wake would cost about 2000 ms, well over the limit of 1500 ms.
    EXPECT_LT(std::chrono::nanoseconds(done_at - woke_at.load()), 1500ms) << "the worker did not sit out its 2 s wait";
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_tagging_jobs WHERE status = 'done'"), 2);
}

TEST_F(WorkerTest, ExcludingAnElementWhileItsPassWaitsLeavesNothingBehind) {
    add_tag("t", "Budget", testing::axis_vector(0));
    auto e = add_card({"a paragraph about the quarterly budget review and the plan for next year"});
    // No job_for in this test: ingesting the card queues the job.
    ASSERT_EQ(ok("mem_ingest_element", {{"elementId", e}})["chunksCreated"], 1);
    auto c = text("SELECT id FROM mem_content_chunks").value();
    {
        auto conn = db_.lock();
        ASSERT_TRUE(insert_embedding(*conn, "mem_chunk", c, vector_to_bytes(testing::axis_vector(0))));
    }
    bool excluded = false;
    // The exclusion runs inside the model request, so the pass has already picked its chunk but
    // has not yet stored the answer. The flag is set before the command, which keeps a second
    // request from repeating it.
    model.on_request = [&](const llm::RouterRequest&) {
        if (excluded) return;
        excluded = true;
        auto r = dispatcher.invoke("mem_element_set_exclude_from_memory", Json{{"elementId", e}, {"excluded", true}});
        EXPECT_TRUE(r) << r.error();
    };
    model.push(std::string(R"({"tags": [{"id": "t", "strength": 0.8, "rationale": "fits"}]})"));
    model.push(std::string(R"({"name": "budget_review", "display_name": "Budget Review"})"));
    start();
    auto events_seen = wait_complete(1);
    ASSERT_FALSE(events_seen.empty());
    EXPECT_FALSE(events_seen.back().second.contains("error")) << "a vanished chunk is skipped, not a failure";
    // Counts cannot be negative, so a sum of 0 means that each of the four is 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM mem_chunk_tags") + count("SELECT COUNT(*) FROM mem_content_chunks") +
                  count("SELECT COUNT(*) FROM embeddings WHERE parent_kind = 'mem_chunk'") +
                  count("SELECT COUNT(*) FROM mem_tagging_jobs"),
              0)
        << "no orphan row, and the deleted job is not recreated";
    // The model did answer with this tag, but an answer for a vanished chunk must not count as a
    // use.
    EXPECT_EQ(count("SELECT use_count FROM mem_tags WHERE id = 't'"), 0);
}

}  // namespace
}  // namespace quorlen::memory
