// A meeting has one transcription at a time, whoever asks for it: the program after a stop, or
// any number of windows pressing Transcribe. A window's call that comes while the stop still makes
// the recording's files, while the program owes or runs the stop's transcription, or while another
// window's run of the meeting goes on joins that run and gets its outcome. With `background` the
// call answers at once (the meeting's status) and the page follows the run through its events and
// transcription_status, so no page holds a request open for the length of a run.
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "platform/spawn.h"
#include "recording/followups.h"
#include "recording/recording.h"
#include "transcription/transcription.h"

namespace quorlen::transcription {

namespace {

constexpr const char* kRunsLog = "quorlen::transcription::runs";
constexpr std::string_view kStillRecording =
    "This meeting is still being recorded: its transcription runs by itself once the recording is stopped.";

bool still_finishing(lib::AppHandle& app, const std::string& meeting_id) {
    auto* audio = app.states().get<recording::AudioState>();
    if (!audio) return false;
    std::lock_guard lock(audio->mutex);
    return audio->finishing.contains(meeting_id);
}

struct Owed {
    std::string step;
    std::int64_t since = 0;
};
std::optional<Owed> owed_now(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return std::nullopt;
    auto conn = db->conn.lock();
    if (!conn) return std::nullopt;
    auto step = recording::followup_step(**conn, meeting_id);
    if (!step || !*step) return std::nullopt;
    auto since = recording::followup_step_since(**conn, meeting_id);
    return Owed{**step, since && *since ? **since : 0};
}

Json outcome_json(const TranscriptionOutcome& o) {
    return Json{{"ok", o.ok},
                {"error", o.ok ? Json(nullptr) : Json(o.error)},
                {"segmentCount", o.segments},
                {"at", o.at}};
}

// Ends a window's run for those who joined it, on every way out.
void end_window_run(TranscriptionState& state, const std::string& meeting_id, const std::shared_ptr<WindowRun>& run,
                    const Status& outcome) {
    {
        std::lock_guard lock(state.mutex);
        run->outcome = outcome;
        run->ended = true;
        if (auto it = state.windows.find(meeting_id); it != state.windows.end() && it->second == run)
            state.windows.erase(it);
    }
    state.ended.notify_all();
}

// The stop's files first; then the program's transcription when it owes one, the kept outcome of
// the stop this call answers, or a run of the window's own.
Status transcribe_for_window(lib::AppHandle& app, const std::string& meeting_id, RunOptions options, bool answers_stop,
                             bool in_turn, const std::function<void()>& waiting) {
    if (recording::is_being_recorded(app.states(), meeting_id)) {
        // Stop was pressed and the recording's last audio is on its way: its stop comes next.
        auto stopping = [&] {
            auto owed = owed_now(app, meeting_id);
            return owed && owed->step == recording::kStepStop;
        };
        if (!stopping()) return fail(std::string(kStillRecording));
        waiting();
        while (stopping() && recording::is_being_recorded(app.states(), meeting_id) && !platform::children_stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (still_finishing(app, meeting_id)) {
        waiting();
        if (auto* audio = app.states().get<recording::AudioState>()) recording::wait_until_finished(*audio, meeting_id);
    }
    if (owed_now(app, meeting_id)) {
        waiting();
        if (auto outcome = owed_transcription_outcome(app, meeting_id)) return *outcome;
    }
    if (auto outcome = road_transcription_outcome(meeting_id, answers_stop)) return *outcome;
    auto run = [&] { return run_full_transcription(app, meeting_id, options); };
    auto done = in_turn ? run_in_turn(app, run) : run();
    if (done) follow_up_transcription(app, meeting_id);
    if (answers_stop) keep_stop_transcription(meeting_id, done);
    return done;
}

}  // namespace

void note_transcription_step(lib::AppHandle& app, const std::string& meeting_id, std::string_view step) {
    auto* state = app.states().get<TranscriptionState>();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->meetings[meeting_id].step = std::string(step);
}

void note_transcription_end(lib::AppHandle& app, const std::string& meeting_id, const Status& outcome,
                            std::uint64_t segments) {
    auto* state = app.states().get<TranscriptionState>();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    auto& m = state->meetings[meeting_id];
    m.step.clear();
    m.last = TranscriptionOutcome{static_cast<bool>(outcome), outcome ? std::string() : outcome.error(), segments,
                                  unix_millis_now()};
    ++m.ends;
}

Json transcription_status(lib::AppHandle& app, const std::string& meeting_id) {
    const bool finishing = still_finishing(app, meeting_id);
    const auto owed = owed_now(app, meeting_id);
    Json out{{"meetingId", meeting_id}, {"running", false}, {"step", nullptr}, {"last", nullptr}};
    auto* state = app.states().get<TranscriptionState>();
    if (!state) return out;
    std::lock_guard lock(state->mutex);
    MeetingTranscription m;
    if (auto it = state->meetings.find(meeting_id); it != state->meetings.end()) m = it->second;
    const bool ended_since_owed = m.last && owed && m.last->at >= owed->since;
    auto window = state->windows.find(meeting_id);
    const bool running =
        !m.step.empty() ||
        // The stop still makes the files of a recording whose transcription follows.
        (finishing && owed && (owed->step == recording::kStepStop || owed->step == recording::kStepTranscribe)) ||
        (owed && owed->step == recording::kStepTranscribe && !ended_since_owed) ||
        // A window's run that waits for its turn or for the stop's files.
        (window != state->windows.end() && window->second->ends_at_start == m.ends);
    out["running"] = running;
    if (running) out["step"] = m.step.empty() ? std::string("waiting") : m.step;
    if (m.last) out["last"] = outcome_json(*m.last);
    return out;
}

Result<Json> window_transcription(lib::Invocation& inv, const std::string& meeting_id, RunOptions options) {
    const bool answers_stop = inv.opt<bool>("autoStart").value_or(false);
    const bool background = inv.opt<bool>("background").value_or(false);
    auto app = inv.app();
    auto* state = app.states().get<TranscriptionState>();
    if (!state) return fail("Transcription is not available");
    if (background && answers_stop && !still_finishing(app, meeting_id) && !owed_now(app, meeting_id)) {
        // The stop's transcription has ended already: its outcome is the answer.
        if (auto kept = kept_stop_outcome(meeting_id)) {
            QCHECK(*kept);
            return transcription_status(app, meeting_id);
        }
    }
    std::shared_ptr<WindowRun> mine;
    {
        std::unique_lock lock(state->mutex);
        if (auto it = state->windows.find(meeting_id); it != state->windows.end()) {
            auto running = it->second;
            if (background) {
                lock.unlock();
                return transcription_status(app, meeting_id);
            }
            // Waiting for another window's run holds up no other command of the lane.
            lock.unlock();
            inv.leave_lane();
            lock.lock();
            state->ended.wait(lock, [&] { return running->ended; });
            QCHECK(running->outcome);
            return Json(nullptr);
        }
        mine = std::make_shared<WindowRun>();
        mine->ends_at_start = state->meetings[meeting_id].ends;
        state->windows.emplace(meeting_id, mine);
    }
    if (!background) {
        auto done = transcribe_for_window(app, meeting_id, options, answers_stop, false, [&inv] { inv.leave_lane(); });
        end_window_run(*state, meeting_id, mine, done);
        QCHECK(done);
        return Json(nullptr);
    }
    auto run = [app, state, meeting_id, options, answers_stop, mine]() mutable {
        auto done = transcribe_for_window(app, meeting_id, options, answers_stop, true, [] {});
        bool announced = false;
        {
            std::lock_guard lock(state->mutex);
            announced = state->meetings[meeting_id].ends != mine->ends_at_start;
        }
        // A run that ended before its engine ran told the pages nothing: they hear of its end here.
        if (!announced) {
            note_transcription_end(app, meeting_id, done, 0);
            app.emit("transcription:complete", Json{{"meetingId", meeting_id}, {"segmentCount", 0}});
        }
        if (!done) log::info(kRunsLog, "a window's transcription ended meeting_id={} error={}", meeting_id, done.error());
        end_window_run(*state, meeting_id, mine, done);
    };
    if (!app.runtime().spawn_blocking(std::move(run))) {
        Status stopped = fail(kStoppedByQuit);
        end_window_run(*state, meeting_id, mine, stopped);
        QCHECK(stopped);
    }
    return transcription_status(app, meeting_id);
}

}  // namespace quorlen::transcription
