// Confirmation of speaker names and the two queries.
#include "db/commands/content/ingest_hook.h"
#include "diarization_fixture.h"

namespace quorlen::testing {
namespace {

// The meeting starts in the older store alone, with no participants and no speakers. Line l1 has
// the window 0 to 3000 and falls to A; l2 has 5000 to 8000 and falls to B's first segment. The
// assignments carry labels and names but no line ids, so a confirmation has to work out the lines
// from the stored segments.
class ConfirmTest : public DiarizationTest {
protected:
    void SetUp() override {
        exec("INSERT INTO legacy_meetings (id, participants) VALUES ('m', NULL)");
        add_legacy_line("m", "l1", 0, "hello");
        add_legacy_line("m", "l2", 5000, "world");
        exec("INSERT INTO legacy_diarization_segments (id, meeting_id, start_ms, end_ms, speaker_label) VALUES "
             "('s1', 'm', 0, 4000, 'A'), ('s2', 'm', 5000, 9000, 'B'), ('s3', 'm', 9000, 9500, 'B')");
    }
    Json confirm(Json assignments, const std::string& meeting = "m") {
        return ok("diarization_confirm", {{"meetingId", meeting}, {"assignments", std::move(assignments)}});
    }
};

// Four elements go in and two are applied. The 7 is not an object and the last name is blank, so
// both are skipped, and the blank one neither overwrites Bob nor creates its participant id. Names
// are trimmed, the no-break space after Alice included. Colour goes by position in the array:
// Alice is at 0 and Bob at 2, not 1.
TEST_F(ConfirmTest, AppliesNamesColoursAndParticipants) {
    auto r = confirm(Json::array({{{"label", "A"}, {"newName", "  Alice\u00a0"}, {"participantId", "p-alice"}},
                                  7,
                                  {{"label", "B"}, {"newName", "Bob"}},
                                  {{"label", "B"}, {"newName", "   "}, {"participantId", "ignored"}}}));
    EXPECT_EQ(dump_json(r), R"({"success":true,"updated":2})");
    EXPECT_EQ(text("SELECT name || ' ' || color FROM legacy_speakers WHERE id = 'p-alice'"), "Alice #705278");
    EXPECT_EQ(text("SELECT color FROM legacy_speakers WHERE name = 'Bob'"), "#AD97B1")
        << "a skipped element still uses up its colour position";
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE id = 'ignored'"), 0);
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'"), "p-alice");
    auto participants = parse_json(*text("SELECT participants FROM legacy_meetings WHERE id = 'm'")).value();
    ASSERT_EQ(participants.size(), 2u);
    EXPECT_EQ(dump_json(participants[0]), R"({"color":"#705278","id":"p-alice","name":"Alice"})");
    EXPECT_TRUE(ok("diarization_has_run", {{"meetingId", "m"}}).get<bool>());
    // totalLines counts stored segments here, not transcript lines: B has one line but two
    // segments.
    EXPECT_EQ(dump_json(ok("diarization_get_segments", {{"meetingId", "m"}})),
              R"([{"label":"A","totalLines":1},{"label":"B","totalLines":2}])");
}

// A confirmation without assignments still sets the flag, and it writes the participants back as
// compact JSON with sorted keys, their content unchanged.
TEST_F(ConfirmTest, EmptyAssignmentsStillNormaliseAndFlag) {
    exec(R"(UPDATE legacy_meetings SET participants = '[ {"name":"X", "id":"x", "color":"#000"} ]')");
    EXPECT_EQ(confirm(Json::array())["updated"], 0);
    EXPECT_EQ(text("SELECT participants FROM legacy_meetings"), R"([{"color":"#000","id":"x","name":"X"}])");
    EXPECT_EQ(count("SELECT confirmed FROM legacy_meetings_diarization_confirmed WHERE meeting_id = 'm'"), 1);
}

// One value is not JSON, the other is JSON but an object. Both must stay as they are, because
// there is no list to add to, while the speaker is still named and linked to l1.
TEST_F(ConfirmTest, ParticipantsThatAreNotAnArrayAreLeftAlone) {
    for (const char* stored : {"not json", R"({"a":1})"}) {
        exec(std::string("UPDATE legacy_meetings SET participants = '") + stored + "'");
        confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}}}));
        EXPECT_EQ(text("SELECT participants FROM legacy_meetings"), stored);
        EXPECT_EQ(text("SELECT name FROM legacy_speakers l JOIN legacy_transcript_lines t ON t.speaker_id = l.id "
                       "WHERE t.id = 'l1'"),
                  "Alice")
            << "the rest of the confirmation goes on";
    }
}

// A participant id that already belongs to another meeting's speaker is not used: Olga's row stays
// as it is, and Alice gets a new id, which l1 points at.
TEST_F(ConfirmTest, AnotherMeetingsSpeakerIdIsNeverTakenOver) {
    exec("INSERT INTO legacy_speakers (id, meeting_id, name, color) VALUES ('shared', 'other', 'Olga', '#111')");
    confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}, {"participantId", "shared"}}}));
    EXPECT_EQ(text("SELECT name || '/' || meeting_id FROM legacy_speakers WHERE id = 'shared'"), "Olga/other");
    auto id = text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'").value();
    EXPECT_NE(id, "shared");
    EXPECT_EQ(text("SELECT name FROM legacy_speakers WHERE id = '" + id + "' AND meeting_id = 'm'"), "Alice");
    // The same meeting's own speaker (the auto-assigned one) is renamed in place.
    exec("INSERT INTO legacy_speakers (id, meeting_id, name, color) VALUES ('mine', 'm', 'Speaker 2', '#222')");
    // This id belongs to the same meeting, so its row takes the new name. The meeting ends with
    // two speakers, Alice and Bob, not three.
    confirm(Json::array({{{"label", "B"}, {"newName", "Bob"}, {"participantId", "mine"}}}));
    EXPECT_EQ(text("SELECT name FROM legacy_speakers WHERE id = 'mine'"), "Bob");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = 'm'"), 2);
}

// The road's order: the records hold the meeting and copies of its lines (other ids) before the
// automatic assignment, so the run's clusters name record lines, which the window cannot match
// to a speaker and sends no participant id.
TEST_F(ConfirmTest, NamingRenamesTheAssignedSpeakersInBothStoresAndTheMemoryReadsAgain) {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> ingested;
    // The hook may be called from another thread, so the list is filled under the mutex and the
    // waiting test is woken. It captures locals by reference and must be unset before they go out
    // of scope.
    content::set_background_ingest([&](lib::AppHandle&, const std::string& element) {
        std::lock_guard lock(mutex);
        ingested.push_back(element);
        cv.notify_all();
    });
    exec("INSERT INTO meetings (id, title) VALUES ('m', 'Launch')");
    exec("INSERT INTO workspaces (id, name) VALUES ('w1', 'Work')");
    exec("INSERT INTO notes (id, workspace_id, title) VALUES ('n1', 'w1', 'Note')");
    // The element ties the meeting to a note. Its id, em, is what the hook should receive, not the
    // meeting's id.
    exec("INSERT INTO elements (id, owner_note_id, element_type, source_id) VALUES ('em', 'n1', 'meeting', 'm')");
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES "
         "('r1', 'm', 'hello', 0, 1000), ('r2', 'm', 'world', 5000, 6000)");
    std::vector<diarization::SpeakerLine> current, legacy;
    {
        auto conn = db_.lock();
        current = diarization::read_current_lines(*conn, "m").value();
        legacy = diarization::read_legacy_lines(*conn, "m").value();
    }
    const std::vector<diarization::DiarizationSegment> segments = {{"A", 0, 4000}, {"B", 5000, 9000}};
    // Built from the records' lines, so these clusters hold the ids r1 and r2, while the
    // confirmation below also has to reach l1 and l2.
    auto clusters = diarization::build_cluster_summaries({"A", "B"}, diarization::assign_lines_to_labels(current, segments), current);
    diarization::auto_assign_speakers(app, "m", clusters, current, legacy, segments);
    const auto first = text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'").value();

    // No participant id is sent, so the confirmation must find the assigned speakers by itself;
    // otherwise it would add two more beside them.
    confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}}, {{"label", "B"}, {"newName", "Bob"}}}));
    EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM legacy_speakers WHERE meeting_id = 'm' ORDER BY name)"),
              "Alice,Bob")
        << "as many speakers as voices";
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'"), first) << "renamed, not replaced";
    EXPECT_EQ(text("SELECT group_concat(s.name, ',') FROM (SELECT * FROM transcript_lines ORDER BY start_ms) t "
                   "JOIN speakers s ON s.id = t.speaker_id"),
              "Alice,Bob")
        << "the records' speakers carry the names their lines point at";
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a call that came before the wait began. The list is compared
        // under the same lock and must hold one entry.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !ingested.empty(); }));
        EXPECT_EQ(ingested, std::vector<std::string>{"em"}) << "the memory takes the meeting in again with the names";
    }
    content::set_background_ingest(nullptr);

    // Both voices' lines on one speaker (moved by hand): naming them apart renames it once.
    exec("UPDATE legacy_transcript_lines SET speaker_id = '" + first + "'");
    // Ann comes first and takes the shared row. Ben must then get a row of his own, or the second
    // rename would overwrite Ann and both lines would show Ben.
    confirm(Json::array({{{"label", "A"}, {"newName", "Ann"}}, {{"label", "B"}, {"newName", "Ben"}}}));
    EXPECT_EQ(text("SELECT name FROM legacy_speakers WHERE id = '" + first + "'"), "Ann");
    EXPECT_EQ(text("SELECT s.name FROM legacy_transcript_lines l JOIN legacy_speakers s ON s.id = l.speaker_id "
                   "WHERE l.id = 'l2'"),
              "Ben");
}

// Identified and confirmed twice; the second time the page still holds the first run's speaker
// for one voice (its lines were read before the run) and the other voice gets a new name.
TEST_F(ConfirmTest, EachIdentificationLeavesOneParticipantAndOneSpeakerPerVoice) {
    exec("INSERT INTO meetings (id, title) VALUES ('m', 'Launch')");
    exec("INSERT INTO transcript_lines (id, meeting_id, text, start_ms, end_ms) VALUES "
         "('r1', 'm', 'hello', 0, 1000), ('r2', 'm', 'world', 5000, 6000)");
    const std::vector<diarization::DiarizationSegment> segments = {{"A", 0, 4000}, {"B", 5000, 9000}};
    // One identification: read the lines of both stores, build the clusters from the records and
    // assign. It returns l1's speaker, the id a page could keep.
    auto identify = [&] {
        std::vector<diarization::SpeakerLine> current, legacy;
        {
            auto conn = db_.lock();
            current = diarization::read_current_lines(*conn, "m").value();
            legacy = diarization::read_legacy_lines(*conn, "m").value();
        }
        auto clusters = diarization::build_cluster_summaries(
            {"A", "B"}, diarization::assign_lines_to_labels(current, segments), current);
        diarization::auto_assign_speakers(app, "m", clusters, current, legacy, segments);
        return text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'").value();
    };
    const auto first = identify();
    confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}, {"participantId", first}}, {{"label", "B"}, {"newName", "Bob"}}}));
    identify();
    // The id in first comes from the earlier run, so l1 may no longer point at it. B was Bob and
    // is now Robert, and Bob must not stay behind as a third participant or speaker.
    confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}, {"participantId", first}}, {{"label", "B"}, {"newName", "Robert"}}}));

    auto participants = parse_json(*text("SELECT participants FROM legacy_meetings WHERE id = 'm'")).value();
    std::vector<std::string> listed;
    for (const auto& p : participants) listed.push_back(p["name"].get<std::string>() + "=" + p["id"].get<std::string>());
    // The ids are read after the last confirmation. The check asks that participants and lines
    // agree on an id, whichever one that is.
    const auto alice = text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'").value();
    const auto robert = text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l2'").value();
    EXPECT_EQ(listed, (std::vector<std::string>{"Alice=" + alice, "Robert=" + robert})) << "one participant per voice";
    EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM legacy_speakers WHERE meeting_id = 'm' ORDER BY name)"),
              "Alice,Robert")
        << "no speaker is left without lines";
    EXPECT_EQ(text("SELECT group_concat(name, ',') FROM (SELECT name FROM speakers WHERE meeting_id = 'm' ORDER BY name)"),
              "Alice,Robert")
        << "the records' speakers follow";
}

TEST_F(ConfirmTest, AFailingWriteLeavesTheMeetingAsItWas) {
    // The trigger refuses the confirmed flag. Speakers, line links and participants must then be
    // as they were before the call, and the command must pass on the trigger's message.
    exec("CREATE TRIGGER refuse_flag BEFORE INSERT ON legacy_meetings_diarization_confirmed "
         "BEGIN SELECT RAISE(ABORT, 'flag refused'); END");
    auto& st = *states.get<diarization::DiarizationState>();
    diarization::remember_cluster_embeddings(st, "m", Json::array({{{"speakerLabel", "A"}, {"embedding", {1.0}}, {"embeddingDim", 1}}}));
    auto e = err("diarization_confirm", {{"meetingId", "m"}, {"assignments", Json::array({{{"label", "A"}, {"newName", "Alice"}}})}});
    EXPECT_NE(e.find("flag refused"), std::string::npos) << e;
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers"), 0);
    EXPECT_EQ(text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'l1'"), std::nullopt);
    EXPECT_EQ(text("SELECT participants FROM legacy_meetings"), std::nullopt);
    // The voices are held in memory, where a database rollback does not reach, so they may be
    // removed only after the writes have succeeded.
    EXPECT_TRUE(st.clusters.lock().value()->contains("m")) << "the voices stay for a retry";
}

// A is named twice in one confirmation, so its one embedding is stored under both names, which
// makes 2 rows. The rows are then deleted, so that the final 0 shows that the second confirmation
// found no voices in memory.
TEST_F(ConfirmTest, ConfirmedVoicesBecomeVoiceprintsOnce) {
    auto& st = *states.get<diarization::DiarizationState>();
    diarization::remember_cluster_embeddings(st, "m", Json::array({{{"speakerLabel", "A"}, {"embedding", {1.0, 0.0}}, {"embeddingDim", 2}}}));
    confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}}, {{"label", "A"}, {"newName", "Alicia"}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_embeddings"), 2) << "both names get the cluster's voice";
    exec("DELETE FROM speaker_embeddings");
    confirm(Json::array({{{"label", "A"}, {"newName", "Alice"}}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_embeddings"), 0) << "a second confirmation has no voices left";
}

// An unknown meeting is not an error for the queries: they answer with an empty list and with
// false. Assignments that are not an array are refused with an error that names the argument.
TEST_F(ConfirmTest, QueriesAndArgumentErrors) {
    EXPECT_EQ(ok("diarization_get_segments", {{"meetingId", "never"}}), Json::array());
    EXPECT_FALSE(ok("diarization_has_run", {{"meetingId", "never"}}).get<bool>());
    EXPECT_NE(err("diarization_confirm", {{"meetingId", "m"}, {"assignments", "x"}}).find("invalid args `assignments`"),
              std::string::npos);
    EXPECT_EQ(err("diarization_download_model"),
              "Download sherpa-onnx models manually. See Hesmara/native/diarization/SETUP.md for instructions.");
    // A meeting with no legacy_meetings row confirms without error.
    EXPECT_EQ(ok("diarization_confirm", {{"meetingId", "ghost"}, {"assignments", Json::array()}})["success"], true);
}

}  // namespace
}  // namespace quorlen::testing
