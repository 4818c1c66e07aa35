// The full transcription of a stopped recording and the commands that start, repeat and cancel it.
#include "core/log.h"
#include "db/db_state.h"
#include "recording/engines.h"
#include "recording/recording.h"
#include "recording/tools.h"
#include "storage/record_mirror.h"
#include "transcription/transcription.h"

namespace quorlen::transcription {

namespace fs = std::filesystem;
using recording::TranscriptSegment;

namespace {

constexpr const char* kTarget = "quorlen_desktop_lib::transcription";

void emit_full_progress(lib::AppHandle& app, const std::string& meeting_id, const char* status) {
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

Status store_segments(db::Connection& conn, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments,
                      RunOptions options) {
    auto tx = QTRY(db::Transaction::begin(conn));
    if (options.replace) {
        auto del = conn.prepare(options.preserve_edited
                                    ? "DELETE FROM legacy_transcript_lines WHERE meeting_id = ?1 AND (edited IS NULL OR "
                                      "edited = 0)"
                                    : "DELETE FROM legacy_transcript_lines WHERE meeting_id = ?1");
        if (!del) return fail("DB delete error: " + del.error());
        del->bind(1, meeting_id);
        if (auto r = del->run(); !r) return fail("DB delete error: " + r.error());
    }
    auto insert = conn.prepare(
        "INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, end_timestamp, is_final, "
        "created_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5, 1, strftime('%Y-%m-%dT%H:%M:%fZ','now'))");
    if (!insert) return fail("DB insert error: " + insert.error());
    for (const auto& s : segments) {
        (void)insert->reset();
        insert->bind_all(s.id, meeting_id, s.text, s.timestamp, s.endTimestamp);
        if (auto r = insert->run(); !r) return fail("DB insert error: " + r.error());
    }
    if (auto c = tx.commit(); !c) return fail("DB insert error: " + c.error());
    return {};
}

Result<std::uint64_t> run_engine_transcription(lib::AppHandle& app, const std::string& meeting_id,
                                               recording::EngineKind engine, const std::string& mode,
                                               RunOptions options) {
    auto input = recording_input(meeting_id);
    if (!input) return fail("Recording file not found for meeting: " + meeting_id);
    auto wav = recording::recording_wav_path(meeting_id);
    emit_full_progress(app, meeting_id, "converting");
    QCHECK(recording::convert_to_wav_16k(*input, wav));
    emit_full_progress(app, meeting_id, "transcribing");
    Result<std::vector<TranscriptSegment>> segments =
        engine == recording::EngineKind::Moonshine  ? recording::run_moonshine_worker(wav, meeting_id, app)
        : engine == recording::EngineKind::Parakeet ? recording::run_parakeet_worker(wav, meeting_id, app)
                                                    : recording::run_whisper_cli(wav, meeting_id, mode, app);
    if (!segments) return fail(segments.error());
    emit_full_progress(app, meeting_id, "saving");
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("DB insert error: no database");
    {
        auto conn = QTRY(db->conn.lock());
        QCHECK(store_segments(*conn, meeting_id, *segments, options));
    }
    std::error_code ec;
    fs::remove(wav, ec);
    return segments->size();
}

}  // namespace

Status run_full_transcription(lib::AppHandle& app, const std::string& meeting_id, RunOptions options) {
    auto* state = app.states().get<TranscriptionState>();
    auto* registry = app.states().get<recording::EngineRegistry>();
    if (!state || !registry) return fail("Transcription is not available");
    {
        auto running = QTRY(state->running.lock());
        if (*running) return fail("Transcription already running");
        // A re-transcription that cannot run removes nothing.
        if (options.replace && !recording_input(meeting_id))
            return fail("Recording file not found for meeting: " + meeting_id);
        *running = true;
    }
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
    auto count = run_engine_transcription(app, meeting_id, engine, mode, options);
    clear_running();
    if (!count) log::info(kTarget, "[Transcription Error] {}", count.error());
    // Before the front end hears of it: a re-transcription reaches the records and the memory.
    if (count) storage::hand_on_store_lines(app, meeting_id);
    app.emit("transcription:complete", Json{{"meetingId", meeting_id}, {"segmentCount", count ? *count : 0}});
    if (!count) return fail(count.error());
    if (auto* db = app.states().get<db::DbState>()) {
        if (auto conn = db->conn.lock()) auto_link_meetings_by_topic(**conn, meeting_id, app);
    }
    log::info(kTarget, "[Transcription] Completed for meeting {} — {} segments", meeting_id, *count);
    return {};
}

void manage_states(lib::ManagedStates& states) { states.emplace<TranscriptionState>(); }

void register_chunk_command(lib::CommandRegistry& registry);

void register_commands(lib::CommandRegistry& registry) {
    registry.sync("transcription_start", [](lib::Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        QCHECK(run_full_transcription(inv.app(), meeting_id));
        return Json(nullptr);
    });
    registry.add("transcription_retranscribe_full", lib::CommandKind::Dispatcher, [](lib::Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto preserve = inv.arg<bool>("preserveEdited");
        (void)inv.state<db::DbState>("db");
        (void)inv.state<recording::EngineRegistry>("registry");
        (void)inv.state<TranscriptionState>("txState");
        QCHECK(run_full_transcription(inv.app(), meeting_id, {.replace = true, .preserve_edited = preserve}));
        return Json(nullptr);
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

void start_recording_services(lib::AppHandle& app) {
    recording::manage_states(app.states());
    manage_states(app.states());
    recording::start_retention_loop(app);
    recording::recover_interrupted_recordings(app);
}

}  // namespace quorlen::transcription
