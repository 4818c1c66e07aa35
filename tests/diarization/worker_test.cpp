// The real worker on the generated models and a two-voice recording, and the whole road from a
// run to confirmed names that a second meeting is offered.
#include "diarization_fixture.h"

namespace quorlen::testing {
namespace {

// Runs the real script under Node and returns the first line of its output as JSON. Output that
// cannot be parsed is recorded as a failure and gives a null document. The extra arguments follow
// the fixed ones and carry the speaker count.
Json run_worker(const std::vector<std::string>& extra, const fs::path& embedding) {
    auto dir = make_temp_dir("quorlen-worker");
    fs::copy_file(fs::path(QUORLEN_SOURCE_DIR) / "native" / "diarization" / "diarize.js", dir / "diarize.js");
    // Node looks for packages in node_modules beside the script and in the folders above it, so
    // the copied script needs this link to find its own.
    fs::create_directory_symlink(fs::path(QUORLEN_SOURCE_DIR) / "third_party" / "node_modules", dir / "node_modules");
    std::vector<std::string> argv = {"node", (dir / "diarize.js").string(), "--wav", two_voice_wav().string(),
                                     "--embedding", embedding.string(), "--segmentation",
                                     (models_dir() / "segmentation.onnx").string(), "--threshold", "0.75"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = platform::run_capture(argv);
    EXPECT_TRUE(r) << r.error();
    // If there is no line feed, find gives npos and substr takes the whole output.
    auto line = r->out.substr(0, r->out.find('\n'));
    auto doc = parse_json(line);
    EXPECT_TRUE(doc) << r->out << r->err;
    return doc ? *doc : Json();
}

// Keeps the order of the segments, so the list shows both who speaks in turn and which turns share
// a label.
std::vector<std::string> labels_of(const Json& doc) {
    std::vector<std::string> out;
    for (const auto& s : doc["segments"]) out.push_back(s["speakerLabel"]);
    return out;
}

// A count of -1 leaves the number of speakers to the worker, which must arrive at the same labels
// as when it is told 2.
TEST(Worker, SeparatesTheTwoVoicesOnTheGeneratedModels) {
    auto doc = run_worker({"--speakers", "-1"}, models_dir() / "embedding.onnx");
    ASSERT_EQ(doc["status"], "complete") << dump_json(doc);
    EXPECT_EQ(labels_of(doc), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"}))
        << "A's two turns share one label";
    ASSERT_EQ(doc["clusters"].size(), 2u);
    EXPECT_EQ(doc["clusters"][0]["embeddingDim"], 2);
    EXPECT_LT(doc["segments"][0]["endMs"].get<int>(), doc["segments"][1]["startMs"].get<int>());

    // Forced to one speaker, the worker gives B's turn the same label as A's but still reports
    // three separate segments.
    EXPECT_EQ(labels_of(run_worker({"--speakers", "1"}, models_dir() / "embedding.onnx")),
              (std::vector<std::string>{"SPEAKER_00", "SPEAKER_00", "SPEAKER_00"}));
    EXPECT_EQ(labels_of(run_worker({"--speakers", "2"}, models_dir() / "embedding.onnx")),
              (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00"}));

    auto broken = make_temp_dir("quorlen-broken") / "embedding.onnx";
    std::ofstream(broken) << "not a model";
    // A model that cannot be loaded is reported as a JSON document on standard output, so
    // run_worker can parse it like any other result.
    auto err = run_worker({"--speakers", "-1"}, broken);
    EXPECT_EQ(err["status"], "error");
    EXPECT_FALSE(err.value("error", "").empty());
}

class RoadTest : public DiarizationTest {};

TEST_F(RoadTest, NamesConfirmedOnceAreSuggestedForTheNextMeeting) {
    install_worker();
    // Both meetings get the same recording, so the second one holds the voices that were named in
    // the first. The lines start at 200, 4000 and 9600 ms, one in each of the three turns, which
    // is why the first and third go to the same speaker.
    for (const char* m : {"first", "second"}) {
        place_recording(m, two_voice_wav());
        exec(std::string("INSERT INTO legacy_meetings (id) VALUES ('") + m + "')");
        add_legacy_line(m, std::string(m) + "-1", 200, "We agreed on the budget.");
        add_legacy_line(m, std::string(m) + "-2", 4000, "The schedule moves.");
        add_legacy_line(m, std::string(m) + "-3", 9600, "I will send the notes.");
    }
    auto [name, payload] = run_and_wait("first");
    ASSERT_EQ(name, "diarization:complete") << dump_json(payload);
    ASSERT_EQ(payload["clusters"].size(), 2u);
    EXPECT_EQ(payload["clusters"][0]["lineIds"], Json::array({"first-1", "first-3"}));
    // No voice has been stored yet, so there is no name to suggest.
    EXPECT_FALSE(payload["clusters"][0].contains("suggestedName"));

    // The front end confirms with the auto-assigned speaker's id: the row is renamed, not duplicated.
    auto auto_id = text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'first-1'").value();
    auto auto_id_b = text("SELECT speaker_id FROM legacy_transcript_lines WHERE id = 'first-2'").value();
    ok("diarization_confirm",
       {{"meetingId", "first"},
        {"assignments", Json::array({{{"label", payload["clusters"][0]["label"]}, {"newName", "Alice"}, {"participantId", auto_id}},
                                     {{"label", payload["clusters"][1]["label"]}, {"newName", "Bob"}, {"participantId", auto_id_b}}})}});
    EXPECT_EQ(text("SELECT name FROM legacy_speakers WHERE id = '" + auto_id + "'"), "Alice");
    EXPECT_EQ(count("SELECT COUNT(*) FROM legacy_speakers WHERE meeting_id = 'first'"), 2);
    // The confirmation carries labels, names and speaker ids but no vectors. The two voiceprints
    // come from the cluster embeddings that the run kept for this meeting, so the run has to come
    // before the confirmation.
    EXPECT_EQ(count("SELECT COUNT(*) FROM speaker_embeddings"), 2);

    auto second = run_and_wait("second").second;
    ASSERT_EQ(second["clusters"].size(), 2u);
    EXPECT_EQ(second["clusters"][0]["suggestedName"], "Alice");
    EXPECT_EQ(second["clusters"][1]["suggestedName"], "Bob");
    // The suggested name is already on the speaker row of the line, before anybody has confirmed
    // anything for the second meeting.
    EXPECT_EQ(text("SELECT s.name FROM legacy_speakers s JOIN legacy_transcript_lines l ON l.speaker_id = s.id "
                   "WHERE l.id = 'second-3'"),
              "Alice")
        << "the second meeting is pre-labelled";
}

}  // namespace
}  // namespace quorlen::testing
