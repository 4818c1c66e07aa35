// The full transcription of a stopped recording and the commands that start, repeat and cancel it.
#include <algorithm>

#include "core/log.h"
#include "db/db_state.h"
#include "platform/spawn.h"
#include "recording/engines.h"
#include "recording/followups.h"
#include "recording/recording.h"
#include "recording/tools.h"
#include "storage/record_mirror.h"
#include "transcription/transcription.h"

namespace quorlen::transcription {

namespace fs = std::filesystem;
using recording::TranscriptSegment;

namespace {

constexpr const char* kTarget = "quorlen_desktop_lib::transcription";
// Both the message and the mark by which run_engine_transcription recognises this failure, so the
// error made in store_segments has to begin with it.
constexpr std::string_view kMeetingDeleted = "Meeting was deleted: ";

// The step is noted before the event goes out, so it is already on record when a page hears of it.
void emit_full_progress(lib::AppHandle& app, const std::string& meeting_id, const char* status) {
    note_transcription_step(app, meeting_id, status);
    app.emit("transcription:full_progress", Json{{"meetingId", meeting_id}, {"status", status}});
}

// The recording a run reads: the seekable copy when there is one. nullopt when the identifier
// names no file of the recordings folder or neither file exists.
std::optional<fs::path> recording_input(const std::string& meeting_id) {
    if (!recording::check_file_stem(meeting_id)) return std::nullopt;
    auto seekable = recording::recording_seekable_webm_path(meeting_id);
    auto input = recording::path_exists(seekable) ? seekable : recording::recording_webm_path(meeting_id);
    if (!recording::path_exists(input)) return std::nullopt;
    return input;
}

// How much of a new segment a kept edited line covers; nullopt when they do not meet. A line or
// segment without length meets the other when it starts inside it.
std::optional<std::int64_t> covered(std::int64_t line_start, std::int64_t line_end, const TranscriptSegment& s) {
    // Both have a length: a line from 1000 to 4000 and a segment from 3000 to 6000 share min(4000,
    // 6000) - max(1000, 3000) = 1000 ms. Two that merely touch share 0 and do not meet.
    if (line_end > line_start && s.endTimestamp > s.timestamp) {
        auto overlap = std::min(line_end, s.endTimestamp) - std::max(line_start, s.timestamp);
        return overlap > 0 ? std::optional(overlap) : std::nullopt;
    }
    // A line at 2000 without length meets a segment from 1000 to 3000, but not one from 1000 to
    // 2000, whose end is exclusive. The second test lets it meet a segment without length at the
    // same start.
    if (line_end <= line_start)
        return s.timestamp <= line_start && (line_start < s.endTimestamp || line_start == s.timestamp)
                   ? std::optional<std::int64_t>(0)
                   : std::nullopt;
    // Here the segment has no length. The line's end is exclusive too: a line from 1000 to 3000
    // does not meet a segment at 3000.
    return line_start <= s.timestamp && s.timestamp < line_end ? std::optional<std::int64_t>(0) : std::nullopt;
}

// The new segments that a kept edited line stands in for: each such line replaces the segment
// it covers most (the earliest of equals), so a passage is not said twice.
Result<std::vector<bool>> replaced_by_edits(db::Connection& conn, const std::string& meeting_id,
                                            const std::vector<TranscriptSegment>& segments) {
    std::vector<bool> replaced(segments.size(), false);
    // A line stored without an end counts as one without length, and a line whose timestamp is not
    // an integer is left out of the matching.
    auto stmt = QTRY(conn.prepare(
        "SELECT timestamp, COALESCE(end_timestamp, timestamp) FROM legacy_transcript_lines WHERE meeting_id = ?1 "
        "AND edited IS NOT NULL AND edited <> 0 AND typeof(timestamp) = 'integer'"));
    stmt.bind(1, meeting_id);
    while (QTRY(stmt.step())) {
        const std::int64_t start = stmt.get_int(0), end = stmt.get_int(1);
        std::optional<std::size_t> best;
        // Starts below zero so that a meeting of 0 ms still counts. With the strict comparison,
        // the first of equal overlaps wins. A line from 1000 to 5000 against segments 0 to 2000
        // and 2000 to 6000 overlaps them by 1000 and 3000, so only the second is marked and the
        // first is still inserted.
        std::int64_t best_overlap = -1;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            auto overlap = covered(start, end, segments[i]);
            if (overlap && *overlap > best_overlap) {
                best = i;
                best_overlap = *overlap;
            }
        }
        if (best) replaced[*best] = true;
    }
    return replaced;
}

// Removes the old lines, if asked to, and inserts the new ones in a single transaction, so a
// replacement is committed as a whole. The removed lines are returned because
// run_full_transcription hands them on after the commit.
Result<std::vector<storage::RemovedLine>> store_segments(db::Connection& conn, const std::string& meeting_id,
                                                         const std::vector<TranscriptSegment>& segments,
                                                         RunOptions options, bool was_stored) {
    auto tx = QTRY(db::Transaction::begin(conn));
    // Nothing is stored for a meeting deleted while it was transcribed.
    if (QTRY(storage::meeting_deleted(conn, meeting_id, was_stored))) return fail(std::string(kMeetingDeleted) + meeting_id);
    std::vector<storage::RemovedLine> removed;
    std::vector<bool> replaced(segments.size(), false);
    if (options.replace) {
        auto gone = storage::remove_store_lines(conn, meeting_id, options.preserve_edited);
        if (!gone) return fail("DB delete error: " + gone.error());
        removed = std::move(*gone);
        if (options.preserve_edited) {
            // Has to run between the removal and the inserts: it reads the edited lines still in
            // the table and picks the segments the loop below skips.
            auto r = replaced_by_edits(conn, meeting_id, segments);
            if (!r) return fail("DB delete error: " + r.error());
            replaced = std::move(*r);
        }
    }
    // New lines start without a speaker; identifying speakers is a later step of its own.
    auto insert = conn.prepare(
        "INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, end_timestamp, is_final, "
        "created_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5, 1, strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
    if (!insert) return fail("DB insert error: " + insert.error());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (replaced[i]) continue;
        const auto& s = segments[i];
        (void)insert->reset();
        insert->bind_all(s.id, meeting_id, s.text, s.timestamp, s.endTimestamp);
        if (auto r = insert->run(); !r) return fail("DB insert error: " + r.error());
    }
    if (auto c = tx.commit(); !c) return fail("DB insert error: " + c.error());
    return removed;
}

struct Stored {
    // Counts what the engine returned, not what was inserted: 10 segments of which 2 gave way to
    // edited lines are still reported as 10.
    std::uint64_t segments = 0;
    std::vector<storage::RemovedLine> removed;
};

// Converts the recording to WAV, runs the chosen engine on it and stores the segments. The
// connection is locked only for the first look at the meeting and again for storing, so other
// users of the database are not held up while the engine works.
Result<Stored> run_engine_transcription(lib::AppHandle& app, const std::string& meeting_id,
                                               recording::EngineKind engine, const std::string& mode,
                                               RunOptions options) {
    auto input = recording_input(meeting_id);
    if (!input) return fail("Recording file not found for meeting: " + meeting_id);
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("DB insert error: no database");
    // Read before the long work and passed to the deletion check in store_segments, which needs to
    // know whether the meeting was stored when the run began.
    bool was_stored = false;
    {
        auto conn = QTRY(db->conn.lock());
        was_stored = QTRY(storage::meeting_stored(*conn, meeting_id));
    }
    auto wav = recording::recording_wav_path(meeting_id);
    emit_full_progress(app, meeting_id, "converting");
    QCHECK(recording::convert_to_wav_16k(*input, wav));
    emit_full_progress(app, meeting_id, "transcribing");
    // Whisper takes every engine kind other than the two named, and it alone is given the mode.
    Result<std::vector<TranscriptSegment>> segments =
        engine == recording::EngineKind::Moonshine  ? recording::run_moonshine_worker(wav, meeting_id, app)
        : engine == recording::EngineKind::Parakeet ? recording::run_parakeet_worker(wav, meeting_id, app)
                                                    : recording::run_whisper_cli(wav, meeting_id, mode, app);
    if (!segments) return fail(segments.error());
    emit_full_progress(app, meeting_id, "saving");
    Stored stored{segments->size(), {}};
    // A placeholder that the block below overwrites. It is declared outside so that the lock is
    // released before the files are dealt with.
    Result<std::vector<storage::RemovedLine>> removed = fail("");
    {
        auto conn = QTRY(db->conn.lock());
        removed = store_segments(*conn, meeting_id, *segments, options, was_stored);
    }
    std::error_code ec;
    if (!removed) {
        // The WAV made for the run is the last file of a meeting deleted meanwhile.
        if (removed.error().starts_with(kMeetingDeleted)) {
            log::info(kTarget, "transcription of a deleted meeting dropped meeting_id={}", meeting_id);
            fs::remove(wav, ec);
        }
        // After any other storing failure the WAV stays on disk.
        return fail(removed.error());
    }
    stored.removed = std::move(*removed);
    // Removal is best effort: the lines are committed by now, so an error here does not fail the
    // run.
    fs::remove(wav, ec);
    return stored;
}

}  // namespace

std::string failure_or_stopped(const std::string& error) {
    // The quit ends the children first; the run then fails only because of that.
    return platform::children_stopping() ? kStoppedByQuit : error;
}

// Claims the single running slot, copies mode and engine, runs the transcription, frees the slot,
// then hands on and announces the outcome. Only a successful run reaches the topic linking at the
// end.
Status run_full_transcription(lib::AppHandle& app, const std::string& meeting_id, RunOptions options) {
    auto* state = app.states().get<TranscriptionState>();
    auto* registry = app.states().get<recording::EngineRegistry>();
    if (!state || !registry) return fail("Transcription is not available");
    {
        // The flag is tested and set under one lock, so two callers cannot both get through.
        // Returns inside this block come before it is set and have nothing to clear.
        auto running = QTRY(state->running.lock());
        // run_in_turn in meeting_road.cpp compares against this exact text to wait and try again;
        // a changed wording here would end its waiting with a failure.
        if (*running) return fail("Transcription already running");
        // A re-transcription that cannot run removes nothing.
        if (options.replace && !recording_input(meeting_id))
            return fail("Recording file not found for meeting: " + meeting_id);
        *running = true;
    }
    // Every path after the flag is set has to call this, including the early returns below; a flag
    // left set would have later runs refused.
    auto clear_running = [&] {
        if (auto running = state->running.lock()) **running = false;
    };
    std::string mode;
    recording::EngineKind engine{};
    {
        auto m = registry->mode.lock();
        if (!m) { clear_running(); return fail(m.error()); }
        mode = **m;
    }
    {
        auto e = registry->engine.lock();
        if (!e) { clear_running(); return fail(e.error()); }
        engine = **e;
    }
    auto stored = run_engine_transcription(app, meeting_id, engine, mode, options);
    if (!stored) stored = fail(failure_or_stopped(stored.error()));
    // From here another run may begin while this one is still handing on its results.
    clear_running();
    if (!stored) log::info(kTarget, "[Transcription Error] {}", stored.error());
    // Before the front end hears of it: a re-transcription reaches the records and the memory.
    if (stored) storage::hand_on_store_lines(app, meeting_id, stored->removed);
    note_transcription_end(app, meeting_id, stored ? Status() : Status(fail(stored.error())), stored ? stored->segments : 0);
    // Sent for a failed run too, with a segmentCount of 0, which a recording without speech also
    // gives.
    app.emit("transcription:complete",
             Json{{"meetingId", meeting_id}, {"segmentCount", stored ? stored->segments : 0}});
    if (!stored) return fail(stored.error());
    // Linking is an extra: without a database or its lock it is skipped and the run still counts
    // as done.
    if (auto* db = app.states().get<db::DbState>()) {
        if (auto conn = db->conn.lock()) auto_link_meetings_by_topic(**conn, meeting_id, app);
    }
    log::info(kTarget, "[Transcription] Completed for meeting {} — {} segments", meeting_id, stored->segments);
    return {};
}

// Has to run before the first transcription, which is refused while this state is missing.
void manage_states(lib::ManagedStates& states) { states.emplace<TranscriptionState>(); }

// Defined in chunk.cpp and declared here so that register_commands can add the single-line command
// with the others.
void register_chunk_command(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry) {
    const lib::CommandOptions in_lane{.lane = std::string(kTranscriptionLane)};
    registry.sync("transcription_start", [](lib::Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        return window_transcription(inv, meeting_id, {});
    }, in_lane);
    registry.add("transcription_retranscribe_full", lib::CommandKind::Dispatcher, [](lib::Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto preserve = inv.arg<bool>("preserveEdited");
        (void)inv.state<db::DbState>("db");
        (void)inv.state<recording::EngineRegistry>("registry");
        (void)inv.state<TranscriptionState>("txState");
        return window_transcription(inv, meeting_id, {.replace = true, .preserve_edited = preserve});
    }, in_lane);
    // A page asks it when it opens a meeting and when a run of the meeting ends.
    registry.sync("transcription_status", [](lib::Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        return transcription_status(inv.app(), meeting_id);
    });
    registry.add("transcription_cancel_full", lib::CommandKind::Dispatcher, [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<TranscriptionState>("txState");
        auto running = QTRY(state.running.lock());
        *running = false;
        return Json(nullptr);
    });
    register_chunk_command(registry);
}

}  // namespace quorlen::transcription

namespace quorlen::transcription {

// The states come first because runs look them up and fail without them. The follow-up runner is
// set before interrupted recordings are recovered, so it is already in place when the recovery
// starts.
void start_recording_services(lib::AppHandle& app) {
    recording::manage_states(app.states());
    manage_states(app.states());
    recording::start_retention_loop(app);
    recording::set_followup_runner(start_meeting_road);
    recording::recover_interrupted_recordings(app);
    recording::start_silence_watch(app);
}

}  // namespace quorlen::transcription
