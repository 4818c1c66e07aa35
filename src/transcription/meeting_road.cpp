// The steps the program owes a recording the user stopped (recording/followups.h): its
// transcription, its speakers and its automatic summary, run by the program itself, once per
// stop, whether or not a window answers "transcription:auto_start". A window's answer
// (transcription_start or transcription_retranscribe_full) that comes while the program
// transcribes the meeting's last stop, or after it did so unasked, gets the program's outcome of
// that stop instead of a second run.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "db/db_state.h"
#include "diarization/diarization.h"
#include "llm/meeting_ai.h"
#include "memory/ingest.h"
#include "platform/spawn.h"
#include "recording/engines.h"
#include "recording/followups.h"
#include "settings/settings.h"
#include "storage/record_mirror.h"
#include "storage/records.h"
#include "transcription/transcription.h"

namespace quorlen::transcription {

namespace {

// The quit ends the children before the runtime stops: a step its child was ended for is cut
// short by the program's end, and is owed again at the next start.
bool program_ending(const lib::AppHandle& app) { return app.runtime().stopping() || platform::children_stopping(); }

constexpr const char* kRoadLog = "quorlen::transcription::road";

constexpr std::string_view kAlreadyRunning = "Transcription already running";

// The outcome of a transcription of one stop (by its owed work's generation).
struct Transcribed {
    std::int64_t generation = 0;
    Status outcome;
};

struct Road {
    std::mutex transcribing;
    std::mutex mutex;
    std::condition_variable changed;
    // Meetings whose steps the program is running.
    std::set<std::string> running;
    // Meetings given new owed work while their steps ran: the run reads the owed step again
    // before it lets go of the meeting.
    std::set<std::string> again;
    // The generation of each meeting's last stop, whose transcription the windows answering it get.
    std::map<std::string, std::int64_t> last_stop;
    // The outcome of the program's transcription of a meeting, kept for the window's answer.
    std::map<std::string, Transcribed> transcribed;
};

Road& road() {
    static Road r;
    return r;
}

struct Wanted {
    std::string engine = "whisper", mode = "balanced";
    bool summarise = true;
    bool speakers = true;
};

Wanted wanted(lib::AppHandle& app) {
    Wanted w;
    auto* s = app.states().get<settings::SettingsState>();
    // Without settings (a program part run on its own) nothing is summarised or told apart unasked.
    w.summarise = w.speakers = s != nullptr;
    if (s)
        if (auto lock = s->settings.lock()) {
            w.engine = (*lock)->transcriptionEngine;
            w.mode = (*lock)->transcriptionMode;
            w.summarise = (*lock)->autoSummarise;
            w.speakers = (*lock)->autoDiarize;
        }
    return w;
}

// set_engine and set_mode write the registry and the program's runs read it as it stands. Only
// a registry nothing has chosen for yet (a start whose window has not transcribed) gets the
// settings' engine and mode, as the window hands them over before its own runs.
void apply_engine_settings(lib::AppHandle& app, const Wanted& w) {
    auto* registry = app.states().get<recording::EngineRegistry>();
    if (!registry) return;
    {
        auto engine = registry->engine.lock();
        if (!engine || registry->chosen.exchange(true)) return;
        **engine = recording::engine_from_name(w.engine);
    }
    if (auto mode = registry->mode.lock()) **mode = w.mode == "accurate" ? "accuracy" : w.mode;
}

std::int64_t stored_line_count(db::DbState& db, const std::string& meeting_id) {
    auto conn = db.conn.lock();
    if (!conn) return 0;
    auto n = (*conn)->query_int("SELECT COUNT(*) FROM legacy_transcript_lines WHERE meeting_id = ?1", meeting_id);
    return n && *n ? **n : 0;
}

// Work is owed anew only when a stop or a window's transcription begins it; a step moves on only
// its own work, so neither a delete, which ends what the meeting is owed, nor a later stop's
// work is undone by a step that was under way.
void owe_anew(db::DbState& db, const std::string& meeting_id, std::string_view step) {
    auto conn = db.conn.lock();
    auto set = !conn ? Status(fail(conn.error())) : recording::set_followup_step(**conn, meeting_id, step);
    if (!set) log::warn(kRoadLog, "owed step not updated meeting_id={} error={}", meeting_id, set.error());
}

void move_on(db::DbState& db, const std::string& meeting_id, std::int64_t generation,
             std::optional<std::string_view> step) {
    auto conn = db.conn.lock();
    auto moved = !conn ? Result<bool>(fail(conn.error()))
                       : recording::advance_followup_step(**conn, meeting_id, generation, step);
    if (!moved) log::warn(kRoadLog, "owed step not updated meeting_id={} error={}", meeting_id, moved.error());
    else if (!*moved)
        log::info(kRoadLog, "the meeting's owed work changed during the step meeting_id={} generation={}", meeting_id,
                  generation);
}

std::optional<recording::OwedStep> current_step(db::DbState& db, const std::string& meeting_id) {
    auto conn = db.conn.lock();
    if (!conn) return std::nullopt;
    auto step = recording::owed_step(**conn, meeting_id);
    return step ? *step : std::nullopt;
}

}  // namespace

Status run_in_turn(lib::AppHandle& app, const std::function<Status()>& run) {
    // One transcription runs at a time: the program's own ones and the windows' queued ones wait
    // here, and one behind a window's transcription of another meeting waits for it to end.
    std::lock_guard one_at_a_time(road().transcribing);
    while (true) {
        auto done = run();
        if (done || done.error() != kAlreadyRunning || program_ending(app)) return done;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

namespace {

// Transcribes as the window would: a meeting recorded again gets its new lines in place of the
// old ones, keeping the lines the user corrected.
void transcribe(lib::AppHandle& app, db::DbState& db, const std::string& meeting_id, std::int64_t generation) {
    const auto w = wanted(app);
    apply_engine_settings(app, w);
    // Read once the run has its turn: a window's run of the meeting may have stored lines meanwhile.
    auto run = [&] {
        const bool had_lines = stored_line_count(db, meeting_id) > 0;
        return run_full_transcription(app, meeting_id, {.replace = had_lines, .preserve_edited = had_lines});
    };
    Status done = run_in_turn(app, run);
    if (!done) log::warn(kRoadLog, "the stopped recording was not transcribed meeting_id={} error={}", meeting_id, done.error());
    // Run once: a failed transcription is the window's to offer again, not the program's to
    // repeat; one the program's end cut short is done again at its next start.
    if (!done && program_ending(app)) return;
    // The windows that joined this run hear its outcome before the step moves on, so none of
    // them finds the step gone and the outcome not yet kept.
    {
        std::lock_guard lock(road().mutex);
        road().transcribed.insert_or_assign(meeting_id, Transcribed{generation, done});
    }
    road().changed.notify_all();
    const bool follow = done && stored_line_count(db, meeting_id) > 0;
    move_on(db, meeting_id, generation,
            follow ? recording::kStepSpeakers : done ? recording::kStepRemember : std::optional<std::string_view>());
}

// The speakers of the new transcript, before the summary, which names them. Where automatic
// identification is off or its worker and models are missing, the step ends at once.
void identify_speakers(lib::AppHandle& app, db::DbState& db, const std::string& meeting_id, std::int64_t generation) {
    const auto w = wanted(app);
    if (w.speakers && diarization::identify_speakers_now(app, meeting_id) == diarization::OwedSpeakers::Stopped) return;
    move_on(db, meeting_id, generation, w.summarise ? recording::kStepSummarise : recording::kStepRemember);
}

// A summary stored after its step was owed is the one the step owes: the program ended between
// storing it and moving on, and asking again would be a second call and a second summary. A
// meeting transcribed again since its last summary owes its step from after that summary.
// Answers that summary, and whether the meeting records already have it (the program may have
// ended before handing it on to them, and through them to the board and the memory).
struct StoredOwedSummary {
    Json summary;
    bool handed_on = false;
};
std::optional<StoredOwedSummary> owed_summary_stored(db::DbState& db, const std::string& meeting_id) {
    auto conn = db.conn.lock();
    if (!conn) return std::nullopt;
    auto since = recording::followup_step_since(**conn, meeting_id);
    if (!since || !*since) return std::nullopt;
    auto stmt = (*conn)->prepare("SELECT * FROM legacy_summaries WHERE meeting_id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, meeting_id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto summary = storage::read_summary_row(*stmt);
    if (!summary || !summary->createdAt || *summary->createdAt <= **since) return std::nullopt;
    // The records' copy is written right after the store's, so one as new as the stored summary is it.
    auto copied = (*conn)->query_int(
        "SELECT 1 FROM summaries WHERE meeting_id = ?1 AND "
        "CAST(ROUND((julianday(created_at) - 2440587.5) * 86400000) AS INTEGER) >= ?2 LIMIT 1",
        meeting_id, *summary->createdAt);
    return StoredOwedSummary{storage::to_json(*summary), copied && *copied};
}

void summarise(lib::AppHandle& app, db::DbState& db, const std::string& meeting_id, std::int64_t generation) {
    if (auto stored = owed_summary_stored(db, meeting_id)) {
        log::info(kRoadLog, "the automatic summary was stored before the step ended meeting_id={} handed_on={}", meeting_id,
                  stored->handed_on);
        if (!stored->handed_on) storage::hand_on_summary(app, meeting_id, stored->summary);
        move_on(db, meeting_id, generation, recording::kStepRemember);
        return;
    }
    auto made = llm::summarise_meeting(app, meeting_id, std::nullopt, std::nullopt, llm::SummaryAsker::Program);
    if (!made) log::warn(kRoadLog, "the automatic summary was not made meeting_id={} error={}", meeting_id, made.error());
    // Asked once: a summary that failed (or waits in the outage queue, whose retry stores it) is
    // not asked for again; one the program's end cut short is asked for at its next start.
    if (!made && program_ending(app)) return;
    move_on(db, meeting_id, generation, recording::kStepRemember);
}

// The memory reads the meeting again before the step is done: the reading that the stored
// transcript and summary scheduled is lost when the program ends first.
void remember(lib::AppHandle& app, db::DbState& db, const std::string& meeting_id, std::int64_t generation) {
    std::optional<std::string> element;
    {
        auto conn = db.conn.lock();
        if (conn)
            if (auto id = (*conn)->query_text("SELECT id FROM elements WHERE source_id = ?1 AND element_type = 'meeting' "
                                              "AND deleted_at IS NULL",
                                              meeting_id))
                element = *id;
    }
    if (element) memory::background_ingest_main(app, *element);
    if (program_ending(app)) return;
    move_on(db, meeting_id, generation, std::nullopt);
}

// Runs the owed steps until none is left. Each stop's work runs its steps in turn; one that
// cannot move on (the database refuses the write) is not run over and over.
void run_owed_steps(lib::AppHandle& app, db::DbState& db, const std::string& meeting_id) {
    constexpr int kStepsOfOneStop = 5;
    std::optional<std::int64_t> generation;
    int steps = 0;
    while (!program_ending(app)) {
        const auto owed = current_step(db, meeting_id);
        if (!owed) break;
        if (owed->generation != generation) {
            generation = owed->generation;
            steps = 0;
        }
        if (++steps > kStepsOfOneStop) break;
        if (owed->step == recording::kStepTranscribe) transcribe(app, db, meeting_id, owed->generation);
        else if (owed->step == recording::kStepSpeakers) identify_speakers(app, db, meeting_id, owed->generation);
        else if (owed->step == recording::kStepSummarise) summarise(app, db, meeting_id, owed->generation);
        else if (owed->step == recording::kStepRemember) remember(app, db, meeting_id, owed->generation);
        else break;  // "stop": the recording is still open
    }
}

void run_steps(lib::AppHandle app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    while (true) {
        if (db) run_owed_steps(app, *db, meeting_id);
        std::lock_guard lock(road().mutex);
        // Work owed while the steps ran, after their last look at the owed step, is run now.
        if (road().again.erase(meeting_id) && db && !program_ending(app)) continue;
        road().running.erase(meeting_id);
        break;
    }
    road().changed.notify_all();
}

}  // namespace

namespace {

std::optional<std::int64_t> owed_generation(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return std::nullopt;
    auto owed = current_step(*db, meeting_id);
    return owed ? std::optional(owed->generation) : std::nullopt;
}

// `after_stop`: the steps of a new stop, whose transcription the windows answering it get. A
// meeting whose steps are already running (the last stop's summary, say) has them read again.
void start_road(lib::AppHandle app, std::string meeting_id, bool after_stop) {
    const auto stop = after_stop ? owed_generation(app, meeting_id) : std::nullopt;
    {
        std::lock_guard lock(road().mutex);
        if (after_stop) {
            if (stop) {
                road().last_stop.insert_or_assign(meeting_id, *stop);
            } else {
                // Nothing owed (a delete ended it): the last stop's outcome is no answer to this one.
                road().last_stop.erase(meeting_id);
                road().transcribed.erase(meeting_id);
            }
        }
        if (!road().running.insert(meeting_id).second) {
            road().again.insert(meeting_id);
            return;
        }
    }
    bool started = app.runtime().spawn_blocking([app, meeting_id]() mutable { run_steps(app, meeting_id); });
    if (!started) {
        std::lock_guard lock(road().mutex);
        road().running.erase(meeting_id);
        log::warn(kRoadLog, "the stopped recording's steps wait for the next start meeting_id={}", meeting_id);
    }
}

}  // namespace

void start_meeting_road(lib::AppHandle app, std::string meeting_id) { start_road(std::move(app), std::move(meeting_id), true); }

void follow_up_transcription(lib::AppHandle app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    const auto w = wanted(app);
    if (!db || (!w.summarise && !w.speakers) || stored_line_count(*db, meeting_id) == 0) return;
    owe_anew(*db, meeting_id, recording::kStepSpeakers);
    start_road(std::move(app), meeting_id, false);
}

namespace {

// The kept outcome of the meeting's last stop; nothing while it is still to come.
const Transcribed* last_stop_outcome(const std::string& meeting_id) {
    auto it = road().transcribed.find(meeting_id);
    if (it == road().transcribed.end()) return nullptr;
    auto stop = road().last_stop.find(meeting_id);
    if (stop != road().last_stop.end() && stop->second != it->second.generation) return nullptr;
    return &it->second;
}

}  // namespace

std::optional<Status> road_transcription_outcome(const std::string& meeting_id, bool answers_stop) {
    std::unique_lock lock(road().mutex);
    auto to_come = [&] { return !last_stop_outcome(meeting_id) && road().running.contains(meeting_id); };
    if (!answers_stop && !to_come()) return std::nullopt;
    road().changed.wait(lock, [&] { return !to_come(); });
    // Kept until the meeting's next stop: every window that answers this one gets the same.
    if (const auto* kept = last_stop_outcome(meeting_id)) return kept->outcome;
    return std::nullopt;
}

std::optional<Status> kept_stop_outcome(const std::string& meeting_id) {
    std::lock_guard lock(road().mutex);
    if (road().running.contains(meeting_id) && !last_stop_outcome(meeting_id)) return std::nullopt;
    if (const auto* kept = last_stop_outcome(meeting_id)) return kept->outcome;
    return std::nullopt;
}

std::optional<Status> owed_transcription_outcome(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db || !recording::has_followup_runner()) return std::nullopt;
    auto owed = current_step(*db, meeting_id);
    if (!owed || owed->step != recording::kStepTranscribe) return std::nullopt;
    auto generation = owed->generation;
    auto kept = [&]() -> std::optional<Status> {
        auto it = road().transcribed.find(meeting_id);
        if (it == road().transcribed.end() || it->second.generation != generation) return std::nullopt;
        return it->second.outcome;
    };
    std::unique_lock lock(road().mutex);
    while (true) {
        if (auto outcome = kept()) return outcome;
        if (program_ending(app)) return Status(fail(kStoppedByQuit));
        lock.unlock();
        const auto now = current_step(*db, meeting_id);
        lock.lock();
        // The outcome is kept before the step moves on: read it again after the step.
        if (auto outcome = kept()) return outcome;
        if (!now || now->step != recording::kStepTranscribe) return std::nullopt;
        // A stop that came meanwhile: its transcription is the one to come.
        generation = now->generation;
        road().changed.wait_for(lock, std::chrono::milliseconds(250));
    }
}

void wait_until_road_lets_go(const std::string& meeting_id) {
    std::unique_lock lock(road().mutex);
    road().changed.wait(lock, [&] { return !road().running.contains(meeting_id); });
}

void keep_stop_transcription(const std::string& meeting_id, const Status& outcome) {
    {
        std::lock_guard lock(road().mutex);
        if (!last_stop_outcome(meeting_id)) {
            auto stop = road().last_stop.find(meeting_id);
            road().transcribed.insert_or_assign(
                meeting_id, Transcribed{stop == road().last_stop.end() ? 0 : stop->second, outcome});
        }
    }
    road().changed.notify_all();
}

}  // namespace quorlen::transcription
