// What the meeting store hands on to the meeting records of the same meeting: edited and
// re-transcribed lines reach the copied lines, and the meeting's memory ingest follows its
// lines and summaries, once per burst of writes.
#include <condition_variable>
#include <set>
#include <mutex>
#include <thread>

#include "db/commands/content/ingest_hook.h"
#include "records_harness.h"

namespace quorlen::storage {
void register_commands(lib::CommandRegistry& registry);
}

using namespace quorlen;
using quorlen::testing::RecordsTest;

namespace {

class StoreHandover : public RecordsTest {
protected:
    StoreHandover() {
        storage::register_commands(registry);
        content::set_background_ingest([this](lib::AppHandle&, const std::string& element_id) {
            std::lock_guard lock(mutex_);
            ingested_.push_back(element_id);
            cv_.notify_all();
        });
    }
    ~StoreHandover() override {
        // Let scheduled ingests that are still waiting run out before the app goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        content::set_background_ingest(nullptr);
    }
    // The element ids ingested so far, after waiting up to two seconds for `n` of them.
    std::vector<std::string> ingested(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return ingested_.size() >= n; });
        return ingested_;
    }
    void clear_ingested() {
        std::lock_guard lock(mutex_);
        ingested_.clear();
    }
    void store_line(const std::string& meeting, const std::string& id, std::int64_t ts, const std::string& text) {
        ok("storage_save_transcript_line", {{"line", {{"id", id}, {"meetingId", meeting}, {"text", text}, {"timestamp", ts},
                                                      {"isFinal", true}, {"audioOffset", nullptr}}}});
    }
    std::string record_lines(const std::string& meeting) {
        return text("SELECT group_concat(start_ms || ':' || COALESCE(speaker_id, '-') || ':' || text, '|') FROM "
                    "(SELECT * FROM transcript_lines WHERE meeting_id = '" + meeting + "' ORDER BY start_ms)")
            .value_or("");
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> ingested_;
};

}  // namespace

TEST_F(StoreHandover, CopiedLinesFollowTheStoreAndTheMemoryFollowsThem) {
    std::string m = new_meeting();
    std::string element = text("SELECT id FROM elements WHERE source_id = '" + m + "'").value();
    store_line(m, "a", 0, "hello");
    store_line(m, "b", 2000, "wrold");
    EXPECT_EQ(record_lines(m), "") << "lines not yet copied are left to the copying on opening";

    // The copying, one command per line (a line ends where the next starts): one ingest for the
    // whole burst.
    for (auto [ts, end, t] : {std::tuple{0, 2000, "hello"}, std::tuple{2000, 3000, "wrold"}})
        ok("add_transcript_line", {{"input", {{"meetingId", m}, {"text", t}, {"startMs", ts}, {"endMs", end}}}});
    EXPECT_EQ(ingested(1), std::vector<std::string>{element});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(ingested(2).size(), 1u) << "a burst of lines is ingested once";
    const std::string first_id = text("SELECT id FROM transcript_lines WHERE start_ms = 0").value();

    // A corrected line and a new speaker reach the copied line in place, and the memory again.
    clear_ingested();
    exec("DELETE FROM sync_oplog");
    ok("storage_update_transcript_line", {{"id", "b"}, {"text", "world"}, {"edited", true}});
    ok("storage_update_transcript_line_speaker", {{"lineId", "a"}, {"speakerId", "s1"}});
    EXPECT_EQ(record_lines(m), "0:s1:hello|2000:-:world");
    EXPECT_EQ(text("SELECT id FROM transcript_lines WHERE start_ms = 0"), first_id) << "lines keep their identifiers";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'transcript_line'"), 2)
        << "each changed line goes to paired devices";
    EXPECT_EQ(ingested(1), std::vector<std::string>{element});

    // A re-transcription with another number of lines: the copy at the same start is updated,
    // the other old copy deleted, the new lines added.
    clear_ingested();
    Json segments = Json::parse(R"([{"start":0,"text":"hi there"},{"start":1500,"text":"new"},{"start":3000,"text":"end"}])");
    ok("storage_replace_transcript", {{"meetingId", m}, {"segments", segments}, {"preserveEdited", false}});
    EXPECT_EQ(record_lines(m), "0:-:hi there|1500:-:new|3000:-:end");
    EXPECT_EQ(ingested(1), std::vector<std::string>{element});

    // Nothing changed, nothing to ingest; a meeting without an element is never ingested.
    clear_ingested();
    ok("storage_bulk_reassign_speaker", {{"meetingId", m}, {"fromSpeaker", "nobody"}, {"toSpeaker", "x"}});
    exec("UPDATE elements SET deleted_at = datetime('now') WHERE id = '" + element + "'");
    ok("create_summary", {{"input", {{"meetingId", m}, {"body", "{}"}}}});
    EXPECT_TRUE(ingested(1).empty());
}

TEST_F(StoreHandover, StoredSummariesAddTheirActionItems) {
    Json summary = {{"meetingId", "m"}, {"tldr", "t"}, {"keyPoints", Json::array()}, {"decisions", nullptr},
                    {"actionItems", Json::parse(R"(["Book", {"action":"Mail","owner":"Ana","dueDate":"Fri"}, 3])")},
                    {"createdAt", 77}};
    ok("storage_save_summary", {{"summary", summary}});
    ok("storage_save_summary", {{"summary", summary}});
    Json actions = ok("db_get_actions_for_meeting", {{"meetingId", "m"}});
    ASSERT_EQ(actions.size(), 2u) << "saved twice, added once";
    std::set<std::string> texts;
    for (const auto& a : actions) {
        texts.insert(a["text"].get<std::string>());
        EXPECT_EQ(a["status"], "open");
        EXPECT_EQ(a["source"], "summary");
        EXPECT_EQ(a["createdAt"], 77);
        if (a["text"] == "Mail") EXPECT_EQ(a["owner"], "Ana");
        if (a["text"] == "Mail") EXPECT_EQ(a["dueDate"], "Fri");
    }
    EXPECT_EQ(texts, (std::set<std::string>{"Book", "Mail"}));
}
