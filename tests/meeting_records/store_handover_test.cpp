// What the meeting store hands on to the meeting records of the same meeting: edited and
// re-transcribed lines reach the copied lines, and the meeting's memory ingest follows its
// lines and summaries, once per burst of writes.
#include <set>
#include <mutex>
#include <utility>

#include "db/commands/content/ingest_hook.h"
#include "records_harness.h"
#include "storage/record_mirror.h"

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
        });
    }
    ~StoreHandover() override {
        // Every ingest scheduled so far has run: nothing is left to call into this fixture.
        settle();
        runtime.shutdown();
        content::set_background_ingest(nullptr);
    }
    // The element ids ingested since the last call, in order, once every ingest the writes so
    // far scheduled has been handed over.
    std::vector<std::string> settle() {
        EXPECT_TRUE(content::wait_for_scheduled_meeting_ingests(std::chrono::seconds(30)))
            << "a scheduled meeting ingest never came";
        std::lock_guard lock(mutex_);
        return std::exchange(ingested_, {});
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
    std::vector<std::string> ingested_;
};

}  // namespace

TEST_F(StoreHandover, CopiedLinesFollowTheStoreAndTheMemoryFollowsThem) {
    std::string m = new_meeting();
    std::string element = text("SELECT id FROM elements WHERE source_id = '" + m + "'").value();
    store_line(m, "a", 0, "hello");
    store_line(m, "b", 2000, "wrold");
    EXPECT_EQ(record_lines(m), "") << "lines not yet copied are left to the copying on opening";

    // The copying, one command per line, each under its store line's identifier: one ingest
    // for the whole burst.
    for (auto [id, ts, end, t] : {std::tuple{"a", 0, 2000, "hello"}, std::tuple{"b", 2000, 3000, "wrold"}})
        ok("add_transcript_line",
           {{"input", {{"meetingId", m}, {"text", t}, {"startMs", ts}, {"endMs", end}}}, {"sourceLineId", id}});
    EXPECT_EQ(settle(), std::vector<std::string>{element}) << "a burst of lines is ingested once";
    const std::string first_id = text("SELECT id FROM transcript_lines WHERE start_ms = 0").value();

    // A corrected line and a new speaker reach the copied line in place, and the memory again.
    exec("DELETE FROM sync_oplog");
    ok("storage_update_transcript_line", {{"id", "b"}, {"text", "world"}, {"edited", true}});
    ok("storage_update_transcript_line_speaker", {{"lineId", "a"}, {"speakerId", "s1"}});
    EXPECT_EQ(record_lines(m), "0:s1:hello|2000:-:world");
    EXPECT_EQ(text("SELECT id FROM transcript_lines WHERE start_ms = 0"), first_id) << "lines keep their identifiers";
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_oplog WHERE entity_type = 'transcript_line'"), 2)
        << "each changed line goes to paired devices";
    EXPECT_EQ(settle(), std::vector<std::string>{element});

    // A re-transcription with another number of lines: the old copies deleted, the new lines
    // added.
    Json segments = Json::parse(R"([{"start":0,"text":"hi there"},{"start":1500,"text":"new"},{"start":3000,"text":"end"}])");
    ok("storage_replace_transcript", {{"meetingId", m}, {"segments", segments}, {"preserveEdited", false}});
    EXPECT_EQ(record_lines(m), "0:-:hi there|1500:-:new|3000:-:end");
    EXPECT_EQ(settle(), std::vector<std::string>{element});

    // Nothing changed, nothing to ingest; a meeting without an element is never ingested.
    ok("storage_bulk_reassign_speaker", {{"meetingId", m}, {"fromSpeaker", "nobody"}, {"toSpeaker", "x"}});
    exec("UPDATE elements SET deleted_at = datetime('now') WHERE id = '" + element + "'");
    ok("create_summary", {{"input", {{"meetingId", m}, {"body", "{}"}}}});
    EXPECT_TRUE(settle().empty());
}

// The window copies a meeting's lines when the records hold none; the program may transcribe the
// meeting anew between the window's reading of the store and its copying.
TEST_F(StoreHandover, ACopyOfALineIsMadeOnceAndOnlyWhileTheStoreHoldsIt) {
    std::string m = new_meeting();
    store_line(m, "a", 0, "old one");
    store_line(m, "b", 2000, "old two");
    auto copy = [&](const char* id, std::int64_t ts, const char* t) {
        return call("add_transcript_line",
                    {{"input", {{"meetingId", m}, {"text", t}, {"startMs", ts}, {"endMs", ts + 1000}}}, {"sourceLineId", id}});
    };
    // The window read "a" and "b"; then the new transcription replaced them, and its lines
    // reached the records.
    Json segments = Json::parse(R"([{"start":0,"text":"new one"},{"start":2000,"text":"new two"}])");
    ok("storage_replace_transcript", {{"meetingId", m}, {"segments", segments}, {"preserveEdited", false}});
    ASSERT_EQ(record_lines(m), "0:-:new one|2000:-:new two");
    EXPECT_FALSE(copy("a", 0, "old one")) << "a line the store no longer holds is not copied";
    EXPECT_FALSE(copy("b", 2000, "old two"));
    EXPECT_EQ(record_lines(m), "0:-:new one|2000:-:new two") << "one set of lines";

    // A line copied twice (two copyings at once) is one copy, answered as it stands.
    const std::string id = text("SELECT id FROM legacy_transcript_lines WHERE meeting_id = '" + m + "' AND timestamp = 0").value();
    auto again = copy(id.c_str(), 0, "new one");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["id"], id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_lines WHERE meeting_id = '" + m + "'"), 2);
    settle();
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
        if (a["text"] == "Mail") {
            EXPECT_EQ(a["owner"], "Ana");
            EXPECT_EQ(a["dueDate"], storage::due_date_from_words("Fri", 77).value_or("?")) << "the date the words mean";
        }
    }
    EXPECT_EQ(texts, (std::set<std::string>{"Book", "Mail"}));
}

TEST_F(StoreHandover, RecordSpeakersBecomeTheStoresSpeakers) {
    std::string m = new_meeting();
    // The store's two speakers; the records hold a copy made under another id (no line names it),
    // one that a line names, and the store's first speaker under its own id with an old name.
    exec("INSERT INTO legacy_speakers (id, meeting_id, name, color) VALUES ('s1', '" + m + "', 'Alice', '#111'), ('s2', '" +
         m + "', 'Bob', '#222')");
    exec("INSERT INTO speakers (id, meeting_id, label, name) VALUES ('s1', '" + m + "', 'Speaker 1', 'Speaker 1'), "
         "('copy', '" + m + "', 'Bob', 'Bob'), ('kept', '" + m + "', 'Eve', 'Eve')");
    ok("add_transcript_line", {{"input", {{"meetingId", m}, {"speakerId", "kept"}, {"text", "hi"}, {"startMs", 0}, {"endMs", 1}}}});
    auto speakers = [&] {
        return text("SELECT group_concat(id || '=' || label || '/' || name || '/' || COALESCE(color, '-'), ' ') FROM "
                    "(SELECT * FROM speakers WHERE meeting_id = '" + m + "' ORDER BY id)")
            .value_or("");
    };
    auto refresh = [&](const std::string& meeting) {
        auto conn = db_.lock();
        return storage::refresh_record_speakers(*conn, meeting).value();
    };
    EXPECT_TRUE(refresh(m));
    EXPECT_EQ(speakers(), "kept=Eve/Eve/- s1=Speaker 1/Alice/#111 s2=Bob/Bob/#222");
    EXPECT_FALSE(refresh(m)) << "nothing left to change";
    exec("INSERT INTO legacy_speakers (id, meeting_id, name) VALUES ('x', 'unknown', 'Zed')");
    EXPECT_FALSE(refresh("unknown")) << "a meeting the records do not know";
    EXPECT_EQ(count("SELECT COUNT(*) FROM speakers WHERE id = 'x'"), 0);
}
