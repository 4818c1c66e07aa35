// The diarization run: the recording converted to 16 kHz, the Node worker run on it, its speaker
// turns stored, the lines given speakers and the outcome reported as an event.
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "diarization/diarization.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "recording/process.h"
#include "recording/recording.h"
#include "storage/record_mirror.h"

namespace quorlen::diarization {

namespace {

constexpr std::size_t kReadBuffer = 8192;

// A path as an argument: its UTF-8 text, or an empty argument when it has none.
std::string path_arg(const fs::path& p) {
    std::string s = p.string();
    return is_valid_utf8(s) ? s : std::string();
}

// Reads a pipe through an 8 KiB buffer and hands over each line (line feed and a carriage
// return before it removed). Once `on_line` returns false the rest is drained unread, so the
// writer never blocks on a full pipe. Fails with the read error's text.
Status for_each_line(int fd, const std::function<bool(std::string_view)>& on_line) {
    std::string pending;
    char buffer[kReadBuffer];
    bool wanted = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        if (n == 0) break;
        if (!wanted) continue;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = nl + 1;
            if (!on_line(line)) {
                wanted = false;
                break;
            }
        }
        pending.erase(0, wanted ? start : pending.size());
    }
    if (wanted && !pending.empty()) {
        std::string_view line(pending);
        if (line.back() == '\r') line.remove_suffix(1);
        on_line(line);
    }
    return {};
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A run's failure for a meeting deleted while it ran: nobody is told of it.
constexpr std::string_view kDeletedDuringRun = "Meeting was deleted: ";

struct WorkerOutput {
    std::vector<DiarizationSegment> segments;
    std::optional<std::string> error;
};

}  // namespace

bool is_plain_file_stem(std::string_view id) { return id.find_first_of("/\\:") == std::string_view::npos; }

Status run_diarization(const lib::AppHandle& app, const std::string& meeting_id, std::optional<std::uint32_t> speakers) {
    auto embedding = diarization_embedding_model_path();
    if (!embedding) return fail("Embedding model not found");
    auto segmentation = diarization_segmentation_model_path();
    if (!segmentation) return fail("Segmentation model not found");
    auto script = diarize_script_path();
    if (!script) return fail("diarize.js worker not found");

    const fs::path recordings = platform::recordings_dir();
    const fs::path webm = recordings / (meeting_id + ".webm");
    // An id that is no plain file name names no file here; it is refused before any file is touched.
    if (!is_plain_file_stem(meeting_id)) return fail("Recording file not found: " + webm.string());
    fs::path input = recordings / (meeting_id + "_seekable.webm");
    std::error_code ec;
    if (!fs::exists(input, ec)) {
        input = webm;
        if (!fs::exists(input, ec)) return fail("Recording file not found: " + webm.string());
    }
    auto* db_state = app.states().get<db::DbState>();
    // Whether the store holds the meeting as the run begins: one it no longer holds when the
    // results are written was deleted meanwhile.
    bool was_stored = false;
    if (db_state) {
        auto conn = QTRY(db_state->conn.lock());
        was_stored = QTRY(storage::meeting_stored(*conn, meeting_id));
    }
    auto ffmpeg = recording::locate_ffmpeg();
    if (!ffmpeg) return fail("ffmpeg not found on PATH or common locations");
    const fs::path wav = platform::user_data_dir() / ("diarize-" + meeting_id + ".wav");

    auto remove_wav = [&] { fs::remove(wav, ec); };
    auto converted = recording::run_tool(
        {*ffmpeg, "-y", "-i", path_arg(input), "-ar", "16000", "-ac", "1", "-f", "wav", path_arg(wav)});
    if (!converted) return fail("ffmpeg spawn failed: " + converted.error());
    if (converted->status != 0) {
        // ffmpeg writes the file as it goes: one that failed or was ended (a quit) leaves a part.
        remove_wav();
        return fail("ffmpeg conversion failed: " + recording::lossy(converted->err));
    }

    platform::SpawnOptions options;
    options.cwd = script->has_parent_path() ? script->parent_path() : fs::path(".");
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    const std::string speakers_arg = speakers ? std::to_string(*speakers) : "-1";
    auto child = platform::spawn({"node", path_arg(*script), "--wav", path_arg(wav), "--embedding", path_arg(*embedding),
                                  "--segmentation", path_arg(*segmentation), "--speakers", speakers_arg, "--threshold",
                                  "0.75"},
                                 options);
    if (!child) {
        remove_wav();
        return fail("Failed to spawn diarize.js: " + child.error());
    }
    if (child->stdout_fd() < 0) {
        remove_wav();
        return fail("No stdout from worker");
    }
    // Standard error is logged line by line while the worker runs, so neither pipe fills up.
    const int err_fd = child->stderr_fd();
    std::thread forward([err_fd] {
        if (err_fd < 0) return;
        (void)for_each_line(err_fd, [](std::string_view line) {
            if (is_valid_utf8(line)) log::error(kLogTarget, "[Diarization][stderr] {}", line);
            return true;
        });
    });

    WorkerOutput out;
    auto* state = app.states().get<DiarizationState>();
    std::optional<std::string> read_error;
    auto read = for_each_line(child->stdout_fd(), [&](std::string_view raw) {
        if (app.runtime().stopping()) {
            read_error = "diarization stopped: the application is shutting down";
            return false;
        }
        if (!is_valid_utf8(raw)) {
            read_error = "stream did not contain valid UTF-8";
            return false;
        }
        auto line = trim(raw);
        if (line.empty()) return true;
        auto doc = parse_json(line);
        if (!doc) return true;
        const Json* status = doc->is_object() && doc->contains("status") && (*doc)["status"].is_string()
                                 ? &(*doc)["status"]
                                 : nullptr;
        if (status && *status == "error") {
            auto e = doc->find("error");
            out.error = "diarize.js error: " + (e != doc->end() && e->is_string() ? e->get<std::string>() : "unknown");
            return false;
        }
        if (status && *status == "complete") {
            if (auto segs = doc->find("segments"); segs != doc->end() && segs->is_array())
                for (const auto& s : *segs)
                    if (auto seg = parse_segment(s)) out.segments.push_back(std::move(*seg));
            if (auto cl = doc->find("clusters"); cl != doc->end() && cl->is_array() && state)
                remember_cluster_embeddings(*state, meeting_id, *cl);
            return true;
        }
        log::error(kLogTarget, "[Diarization] worker: {}", line);
        return true;
    });
    if (!read) read_error = read.error();
    // Output that can no longer be read would leave the worker blocked on a full pipe.
    if (read_error) child->kill(SIGKILL);
    auto exit_status = child->wait();
    forward.join();
    // A worker ended by the program's shutdown gave no answer; that is no failure of its own.
    if (!read_error && app.runtime().stopping()) read_error = "diarization stopped: the application is shutting down";
    if (read_error) {
        remove_wav();
        return fail(*read_error);
    }
    if (!exit_status) {
        remove_wav();
        return fail("Failed to wait for diarize.js: " + exit_status.error());
    }
    if (out.error) {
        remove_wav();
        return fail(*out.error);
    }
    if (*exit_status != 0 && out.segments.empty()) {
        remove_wav();
        return fail("diarize.js exited with non-zero status: Some(" + std::to_string(*exit_status) + ")");
    }

    const std::uint32_t min_seconds = min_cluster_size_setting(app);
    auto kept = drop_short_speakers(out.segments, static_cast<std::int64_t>(min_seconds) * 1000);
    remove_wav();

    if (!db_state) return fail("quorlen.db DbState not registered");
    // The voices this run remembered are the deleted meeting's too: they go with it.
    auto deleted = [&] {
        if (state) (void)take_meeting_clusters(*state, meeting_id);
        return fail(std::string(kDeletedDuringRun) + meeting_id);
    };
    std::vector<SpeakerLine> current, legacy;
    {
        auto conn = QTRY(db_state->conn.lock());
        current = QTRY(read_current_lines(*conn, meeting_id));
        legacy = QTRY(read_legacy_lines(*conn, meeting_id));
    }
    const auto& lines = current.empty() ? legacy : current;
    bool stored = false;
    {
        auto conn = QTRY(db_state->conn.lock());
        // One transaction: a failure keeps the meeting's earlier segments whole. Nothing is
        // stored for a meeting deleted while the worker ran.
        stored = QTRY(db::with_transaction(*conn, [&](db::Connection& c) -> Result<bool> {
            if (QTRY(storage::meeting_deleted(c, meeting_id, was_stored))) return false;
            QTRY(c.execute("DELETE FROM legacy_diarization_segments WHERE meeting_id = ?1", meeting_id));
            auto stmt = QTRY(c.prepare(
                "INSERT INTO legacy_diarization_segments (id, meeting_id, start_ms, end_ms, speaker_label) "
                "VALUES (?1, ?2, ?3, ?4, ?5)"));
            for (const auto& s : kept) {
                QCHECK(stmt.reset());
                stmt.bind_all(uuid_v4(), meeting_id, s.start_ms, s.end_ms, s.speaker_label);
                QTRY(stmt.run());
            }
            return true;
        }));
    }
    if (!stored) return deleted();
    auto line_labels = assign_lines_to_labels(lines, kept);
    auto clusters = build_cluster_summaries(distinct_speaker_labels(kept), line_labels, lines);
    if (remember_known_speakers_enabled(app)) prelabel_clusters(app, meeting_id, clusters);
    if (!auto_assign_speakers(app, meeting_id, clusters, current, legacy, kept, was_stored)) return deleted();
    {
        lib::AppHandle handle = app;
        storage::hand_on_store_speakers(handle, meeting_id);
    }
    return emit_diarization_complete(app, meeting_id, clusters);
}

namespace {

// The delete marks the meeting records' row; the recording went with the meeting, so a run that
// ends after it has nothing to tell anyone.
bool meeting_deleted(const lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return false;
    auto conn = db->conn.lock();
    if (!conn) return false;
    auto marked = (*conn)->query_int("SELECT 1 FROM meetings WHERE id = ?1 AND deleted_at IS NOT NULL", meeting_id);
    return marked && *marked;
}

// Runs a run the meeting was accepted for and tells its outcome; the meeting leaves `running`
// only after the final event, so a run asked for from its handler may be refused.
Status run_accepted(const lib::AppHandle& app, DiarizationState& state, const std::string& meeting_id,
                    std::optional<std::uint32_t> speakers, bool quiet_when_stopped) {
    // The pages show the run while it goes, whoever asked for it; a deleted meeting's run is
    // nobody's to show.
    if (!meeting_deleted(app, meeting_id)) {
        try {
            app.emit("diarization:started", Json{{"meetingId", meeting_id}});
        } catch (...) {
        }
    }
    auto outcome = run_diarization(app, meeting_id, speakers);
    if (!outcome && (outcome.error().starts_with(kDeletedDuringRun) || meeting_deleted(app, meeting_id))) {
        log::info(kLogTarget, "[Diarization] {} was deleted during its run: {}", meeting_id, outcome.error());
    } else if (!outcome && quiet_when_stopped && platform::children_stopping()) {
        log::info(kLogTarget, "[Diarization] the run for {} was ended by the program's end", meeting_id);
    } else if (!outcome) {
        log::error(kLogTarget, "[Diarization] Error for {}: {}", meeting_id, outcome.error());
        try {
            app.emit("diarization:error", Json{{"meetingId", meeting_id}, {"error", outcome.error()}});
        } catch (...) {
        }
    }
    if (auto running = state.running.lock()) (*running)->erase(meeting_id);
    return outcome;
}

Result<bool> accept_run(DiarizationState& state, const std::string& meeting_id) {
    auto running = QTRY(state.running.lock());
    return running->insert(meeting_id).second;
}

}  // namespace

Status start_diarization(const lib::AppHandle& app, const std::string& meeting_id,
                         std::optional<std::uint32_t> speakers) {
    auto* state = app.states().get<DiarizationState>();
    if (!state) return fail("DiarizationState not registered");
    if (!QTRY(accept_run(*state, meeting_id))) return fail("Diarization already running for meeting " + meeting_id);
    // On the runtime, which joins the run at shutdown before the event bus it reports to goes.
    bool started = app.runtime().spawn_blocking(
        [app, meeting_id, speakers, state] { (void)run_accepted(app, *state, meeting_id, speakers, false); });
    if (!started) {
        if (auto running = state->running.lock()) (*running)->erase(meeting_id);
        return fail("Failed to start diarization: the application is shutting down");
    }
    return {};
}

OwedSpeakers identify_speakers_now(const lib::AppHandle& app, const std::string& meeting_id) {
    auto* state = app.states().get<DiarizationState>();
    // Nothing to run with: the step ends as the page's did, without a word.
    if (!state || !diarization_is_available()) return OwedSpeakers::Skipped;
    auto accepted = accept_run(*state, meeting_id);
    if (!accepted || !*accepted) return OwedSpeakers::Skipped;
    auto outcome = run_accepted(app, *state, meeting_id, std::nullopt, true);
    if (!outcome && (app.runtime().stopping() || platform::children_stopping())) return OwedSpeakers::Stopped;
    return OwedSpeakers::Ran;
}

}  // namespace quorlen::diarization
