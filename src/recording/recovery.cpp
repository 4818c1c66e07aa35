// Recordings cut off before their stop: closed on the next open of their meeting or at the next
// start of the program, with the audio received so far kept and offered for transcription.
#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

#include "core/log.h"
#include "db/db_state.h"
#include "recording/followups.h"
#include "recording/recording.h"
#include "storage/store.h"

namespace quorlen::recording {

namespace {

constexpr const char* kRecoveryLog = "quorlen_desktop_lib::audio";

// The container of a received file whose recorder is no longer known: WebKit's MP4 begins with
// an "ftyp" box; anything else is taken as WebM.
std::optional<std::string> sniff_container(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[8] = {};
    if (!in.read(head, sizeof head)) return std::nullopt;
    if (std::string_view(head + 4, 4) == "ftyp") return "audio/mp4";
    return std::nullopt;
}

}  // namespace

Status close_as_stopped(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("quorlen.db DbState not registered");
    {
        auto conn = QTRY(db->conn.lock());
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            QTRY(c.execute("UPDATE legacy_meetings SET status = 'completed' WHERE id = ?1 AND status = 'recording'", meeting_id));
            return set_followup_step(c, meeting_id, kStepTranscribe);
        }));
    }
    // Every page that shows it recording hears that it stopped.
    storage::tell_meeting_changed(app, meeting_id);
    return {};
}

Result<Json> recover_interrupted_recording(lib::AppHandle& app, const std::string& meeting_id, bool recorded_here,
                                           const std::function<void()>& leave_lane) {
    QCHECK(check_file_stem(meeting_id));
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("quorlen.db DbState not registered");
    // Deciding may wait for the recording's next chunk, and closing converts: neither holds up
    // another meeting's audio.
    if (leave_lane) leave_lane();
    std::optional<std::string> status;
    auto read_meeting = [&]() -> Status {
        auto conn = QTRY(db->conn.lock());
        status = QTRY(conn->query_text("SELECT status FROM legacy_meetings WHERE id = ?1", meeting_id));
        return {};
    };
    auto left_alone = [&] { return Json{{"recovered", false}, {"status", status ? Json(*status) : Json(nullptr)}}; };
    QCHECK(read_meeting());
    if (status != "recording") return left_alone();

    // The meeting's files are this recovery's from here on (a stop or another recovery of it
    // finishes first); a recording a page still sends is left to that page.
    RecoveryClaim claim;
    if (auto* audio = app.states().get<AudioState>()) {
        claim = claim_for_recovery(*audio, meeting_id, recorded_here);
        if (claim.still_recording) return Json{{"recovered", false}, {"status", "recording"}};
        QCHECK(read_meeting());  // what a stop or another recovery made of it meanwhile
        if (status != "recording") return left_alone();
    }
    return close_claimed_recording(app, meeting_id, claim.mime);
}

Result<Json> close_claimed_recording(lib::AppHandle& app, const std::string& meeting_id, std::optional<std::string> mime) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("quorlen.db DbState not registered");
    std::optional<std::string> step;
    {
        auto conn = QTRY(db->conn.lock());
        step = QTRY(followup_step(*conn, meeting_id));
    }
    const auto recorded = recording_webm_path(meeting_id);
    std::error_code ec;
    const auto size = fs::file_size(recorded, ec);
    const bool has_audio = !ec && size > 0;
    if (has_audio) {
        if (!mime) mime = sniff_container(recorded);
        finish_recording_files(meeting_id, recorded, mime);
    }
    // The user pressed Stop and the window went before the stop reached the program: the
    // recording is closed as the stop would have, and its steps follow.
    if (has_audio && step == kStepStop) {
        QCHECK(close_as_stopped(app, meeting_id));
        log::info(kRecoveryLog, "[Audio] Closed a stopped recording whose window went meeting_id={}", meeting_id);
        run_followups(app, meeting_id);
        return Json{{"recovered", true}, {"status", "completed"}};
    }
    const std::string next = has_audio ? "interrupted" : "idle";
    {
        auto conn = QTRY(db->conn.lock());
        QTRY(conn->execute("UPDATE legacy_meetings SET status = ?1 WHERE id = ?2 AND status = 'recording'", next,
                           meeting_id));
    }
    storage::tell_meeting_changed(app, meeting_id);
    log::info(kRecoveryLog, "[Audio] Closed an interrupted recording meeting_id={} status={}", meeting_id, next);
    return Json{{"recovered", true}, {"status", next}};
}

void close_abandoned_recordings(lib::AppHandle& app) {
    auto* audio = app.states().get<AudioState>();
    if (!audio) return;
    struct Abandoned {
        std::string meeting_id;
        std::optional<std::string> mime;
        FinishingMark mark;
    };
    std::vector<Abandoned> closed;
    {
        std::lock_guard lock(audio->mutex);
        const auto now = audio->now();
        for (auto it = audio->open.begin(); it != audio->open.end();) {
            if (now - it->second.last_heard_at < audio->abandoned_bound) {
                ++it;
                continue;
            }
            // Its file closes here, and its files are this close's until it ends: a start or a
            // recovery of the meeting waits for it.
            audio->finishing.insert(it->first);
            closed.push_back({it->first, it->second.mime_type, FinishingMark(*audio, it->first)});
            it = audio->open.erase(it);
        }
    }
    audio->changed.notify_all();
    for (auto& c : closed) {
        log::info(kRecoveryLog, "[Audio] No page has sent this recording for {} s, so it is closed meeting_id={}",
                  std::chrono::duration_cast<std::chrono::seconds>(audio->abandoned_bound).count(), c.meeting_id);
        if (auto r = close_claimed_recording(app, c.meeting_id, c.mime); !r)
            log::warn(kRecoveryLog, "[Audio] Silent recording not closed meeting_id={} error={}", c.meeting_id, r.error());
    }
}

void start_silence_watch(lib::AppHandle& app, std::chrono::milliseconds period) {
    auto busy = std::make_shared<std::atomic<bool>>(false);
    lib::AppHandle handle = app;
    app.runtime().every(period, MissedTick::Delay, [handle, busy]() mutable {
        // Closing converts: it runs off the timer thread, one sweep at a time.
        if (busy->exchange(true)) return;
        bool started = handle.runtime().spawn_blocking([handle, busy]() mutable {
            close_abandoned_recordings(handle);
            busy->store(false);
        });
        if (!started) busy->store(false);
    });
}

void recover_interrupted_recordings(lib::AppHandle& app) {
    bool started = app.runtime().spawn_blocking([app]() mutable {
        auto* db = app.states().get<db::DbState>();
        if (!db) return;
        std::vector<std::string> meetings;
        {
            auto conn = db->conn.lock();
            if (!conn) return;
            auto stmt = (*conn)->prepare("SELECT id FROM legacy_meetings WHERE status = 'recording' AND typeof(id) = 'text'");
            if (!stmt) return;
            while (true) {
                auto row = stmt->step();
                if (!row || !*row) break;
                meetings.push_back(stmt->get_text(0));
            }
        }
        for (const auto& id : meetings)
            if (auto r = recover_interrupted_recording(app, id); !r)
                log::warn(kRecoveryLog, "[Audio] Interrupted recording not closed meeting_id={} error={}", id, r.error());
        // What an earlier run still owed its stopped recordings.
        std::vector<std::string> owed;
        {
            auto conn = db->conn.lock();
            if (!conn) return;
            if (auto ids = meetings_with_followups(**conn)) owed = std::move(*ids);
            else log::warn(kRecoveryLog, "[Audio] Owed steps of stopped recordings not read: {}", ids.error());
        }
        for (const auto& id : owed) run_followups(app, id);
    });
    if (!started) log::warn(kRecoveryLog, "[Audio] Could not look for interrupted recordings: the application is shutting down");
}

}  // namespace quorlen::recording
