// The routed meeting summary (llm_summarise_routed).
#include "core/log.h"
#include "lib/app.h"
#include "lib/command.h"
#include "llm/context_fit.h"
#include "llm/follow_up_flight.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "llm/meeting_ai.h"
#include "llm/meeting_common.h"
#include "llm/router.h"
#include "llm/router_support.h"
#include "llm/text_cut.h"
#include "storage/record_mirror.h"

namespace quorlen::llm {
namespace {

// The log target for the lines of this unit, apart from the action-item warning in
// store_summary_answer, which names its own.
constexpr const char* kMeetingSummaryLog = "quorlen::llm::meetings";
// Compared with std::string::size(), so it counts bytes: a letter encoded in two bytes uses up
// two.
constexpr std::size_t kTranscriptBudgetBytes = 8000;

// How a summary length setting shapes the prompt: `words` caps the tldr and `points` is the key
// point range spliced in as text, both in the user prompt, while `guidance` goes into the system
// text.
struct SummaryStyle {
    int words;
    const char* points;
    const char* guidance;
};

SummaryStyle style_for(const std::string& style) {
    if (style == "brief")
        return {15, "2-3", "Be tight and high-level. Favour brevity over completeness; the reader will scan in under 30 seconds."};
    if (style == "detailed")
        return {40, "5-8",
                "Be thorough and capture nuance, supporting detail, and minority viewpoints. Each key point can be 1-2 "
                "sentences."};
    // Whatever is neither "brief" nor "detailed" lands here, including the "standard" that
    // summarise_once falls back on, so an unknown stored value gives the middle style rather than
    // an error.
    return {20, "3-5", "Be clear and balanced; cover the meeting's substance without padding."};
}

// A long transcript keeps its opening and its close.
std::string fit_transcript(const std::vector<std::string>& lines) {
    auto whole = join_texts(lines, "\n");
    if (whole.size() <= kTranscriptBudgetBytes) return whole;
    std::size_t n = lines.size();
    std::vector<std::string> head(lines.begin(), lines.begin() + std::min<std::size_t>(60, n));
    std::vector<std::string> tail(lines.end() - std::min<std::size_t>(20, n), lines.end());
    return join_texts(head, "\n") + "\n[... middle omitted ...]\n" + join_texts(tail, "\n");
}

// What the prompt needs from the database, read in one go so that the connection need not be held
// while the memory and the model are asked.
struct Gathered {
    std::string transcript, notes, participants, title;
    std::vector<std::string> lines;  // what the transcript is cut from when it must be shorter
};

Result<Gathered> gather(const lib::AppHandle& app, const std::string& meeting_id,
                        const std::optional<std::string>& transcript_override) {
    auto conn = QTRY(lock_meeting_db(app));
    Gathered g;
    // An override is taken as given: it replaces the stored lines and is not passed through
    // fit_transcript. Its lines are still split out, because summarise_once hands them on for
    // shortening.
    if (transcript_override) {
        g.transcript = *transcript_override;
        g.lines = split_lines(g.transcript);
    } else {
        g.lines = QTRY(read_transcript_lines(*conn, meeting_id, std::nullopt, std::nullopt));
        g.transcript = fit_transcript(g.lines);
    }
    // Reached by both branches, so an override that is present but empty fails here just like a
    // meeting with no stored lines.
    if (g.transcript.empty()) return fail("No transcript available. Complete transcription before generating a summary.");

    std::vector<std::string> notes;
    {
        // The five oldest notes are read. The limit applies before the type check below, so a
        // value that is not text takes up one of the five places and adds nothing.
        auto stmt = QTRY(conn->prepare("SELECT text FROM legacy_annotations WHERE meeting_id = ?1 ORDER BY created_at LIMIT 5"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step()))
            if (stmt.column_type(0) == SQLITE_TEXT) notes.push_back("Note: " + cut_at_char_boundary(stmt.get_text(0), 80));
    }
    // The prompt has a fixed "Notes:" line, so an empty list is spelled out as "None" instead of
    // leaving it blank.
    g.notes = notes.empty() ? "None" : join_texts(notes, "\n");

    std::vector<std::string> names;
    {
        auto stmt = QTRY(conn->prepare("SELECT name FROM legacy_speakers WHERE meeting_id = ?1 LIMIT 8"));
        stmt.bind(1, meeting_id);
        while (QTRY(stmt.step()))
            if (stmt.column_type(0) == SQLITE_TEXT) names.push_back(stmt.get_text(0));
    }
    // summarise_once compares its memory query with this exact "Unknown", so the two strings must
    // change together.
    g.participants = names.empty() ? "Unknown" : join_texts(names, ", ");

    // The title is optional: a failed query or a missing value leaves it empty and the summary
    // goes on, unlike the queries above, whose errors end the gathering.
    if (auto title = conn->query_text("SELECT title FROM legacy_meetings WHERE id = ?1", meeting_id); title && *title)
        g.title = **title;
    return g;
}

}  // namespace

// Shared by the chat and the brief: "{heading}\n{context}\n\n" when the memory has something.
std::string memory_section(const lib::AppHandle& app, const std::string& query, std::uint32_t budget,
                           std::string_view heading, std::string_view what, const std::string& subject) {
    // The summary and the chat name their meeting in the log; the brief, which has none, its query.
    const char* label = what == "prep brief" ? "query" : "meeting_id";
    // Memory is an extra to the prompt. A failed lookup and a blank result are both logged and
    // give an empty string, so a caller can splice the return value in without checking it.
    auto context = memory_context(app, query, budget);
    if (!context) {
        log::warn(kMeetingSummaryLog, "memory retrieval failed for {} — continuing without ({}={}, error={})", what, label, subject,
                  context.error());
        return {};
    }
    if (is_ascii_blank(*context)) {
        log::info(kMeetingSummaryLog, "memory retrieval returned no context for {} ({}={})", what, label, subject);
        return {};
    }
    log::info(kMeetingSummaryLog, "memory context attached to {} ({}={}, chars={})", what, label, subject, context->size());
    // The closing blank line sets the section apart from what follows; in the summary prompt that
    // is the "Transcript:" heading.
    return std::string(heading) + "\n" + *context + "\n\n";
}

std::string trim_text(std::string_view s) { return std::string(trim_ascii_space(s)); }

namespace {

Result<Json> summarise_once(const lib::AppHandle& app, const std::string& meeting_id,
                            const std::optional<std::string>& voice_override,
                            const std::optional<std::string>& transcript_override) {
    auto g = QTRY(gather(app, meeting_id, transcript_override));

    std::string memory;
    // With no title and no speakers this trims to "Unknown", which has nothing to search for, so
    // the lookup is skipped. With the title "Budget" and no speakers it becomes "Budget Unknown"
    // and is looked up.
    auto query = trim_text(trim_text(g.title) + " " + g.participants);
    if (!query.empty() && query != "Unknown")
        memory = memory_section(app, query, 1000, "Relevant context from past meetings and notes:", "summary", meeting_id);

    auto style = style_for(read_string_setting(app, "ai.summaryStyle").value_or("standard"));
    std::string actions =
        legacy_get_setting(app, "ai.includeActionItems")
            ? "Extract concrete action items into `actionItems`, attributing owners where the transcript makes it clear."
            : "Return an empty array for `actionItems` even if the meeting mentions tasks — the user has disabled "
              "action-item extraction.";
    std::string quotes =
        legacy_get_setting(app, "ai.includeQuotes")
            ? "Where a key point is best conveyed by a participant's own words, attribute a short direct quote inline "
              "within that `keyPoints` entry (e.g. `Alice said \"we should pivot to enterprise\" — the group then "
              "debated pricing.`)."
            : "Paraphrase all key points; do NOT embed direct quotes from participants.";

    // The prompt travels in pieces so that it can be refitted: `before` is the fixed part, `whole`
    // the transcript as gathered, and `lines` the material for a shorter one. `before` is built
    // first, while `g` is still intact; the moves then empty its transcript and lines.
    FittedPrompt prompt;
    prompt.before = "Summarise this meeting. Return a JSON object with exactly these keys:\n\"tldr\" (string, max " +
                    std::to_string(style.words) + " words), \"keyPoints\" (array of " + style.points +
                    " strings), \"actionItems\" (array of objects with \"owner\", \"action\", \"dueDate\"), "
                    "\"decisions\" (array of strings).\n\nParticipants: " +
                    g.participants + "\nNotes: " + g.notes + "\n" + memory + "Transcript:\n";
    prompt.whole = std::move(g.transcript);
    prompt.lines = std::move(g.lines);
    auto request = meeting_request(
        RouterTask::Summarization,
        "You are a meeting assistant. " + std::string(style.guidance) + " " + actions + " " + quotes +
            " Respond with valid JSON only. No markdown, no explanation.",
        "", 800, 0.3f, voice_override);
    request.responseFormat = ResponseFormat::Json;
    // Ties the request to this meeting under the same key that summarise_meeting and
    // store_summary_answer use, so an answer that comes from a queued retry can be matched to it.
    request.followUp = QueuedFollowUp{kSummaryFollowUp, meeting_id};
    auto answer = routed_call_within_context(app, std::move(request), prompt, "llm_summarise_routed");
    // Nothing has been written yet at this point, so a failed call leaves an earlier stored
    // summary as it was.
    if (!answer) return fail(answer.error());
    auto out = QTRY(store_summary_answer(app, meeting_id, answer->answer.content, answer->shortened));
    // Announced after the store has succeeded, so listeners do not hear of a shortened transcript
    // for a summary that was not kept.
    if (answer->shortened) {
        Json payload = Json::object();
        payload["meetingId"] = meeting_id;
        app.emit(kTranscriptShortenedEvent, payload);
    }
    return out;
}

}  // namespace

namespace {

// A null `progress` means nothing is known about the meeting: state "none", automatic false, at 0.
// The error text appears in the "failed" state alone.
Json status_json(const std::string& meeting_id, const SummaryProgress* progress) {
    Json out = Json::object();
    out["meetingId"] = meeting_id;
    out["state"] = progress ? progress->state : "none";
    out["automatic"] = progress && progress->automatic;
    if (progress && progress->state == "failed") out["error"] = progress->error;
    out["at"] = progress ? progress->at : 0;
    return out;
}

// Keeps and announces where the meeting's summary stands; `automatic` nothing keeps the asker of
// the call under way (a queued call's answer stored by its retry).
void set_summary_progress(const lib::AppHandle& app, const std::string& meeting_id, std::string state,
                          std::optional<bool> automatic, std::string error = {}) {
    auto* llm = app.states().get<LlmState>();
    if (!llm) return;
    Json payload;
    {
        auto map = llm->summaries.lock();
        if (!map) return;
        // The first report for a meeting creates its entry. The error is overwritten on each
        // report, so a "running" after a "failed" clears the old text.
        auto& progress = (**map)[meeting_id];
        progress.state = std::move(state);
        if (automatic) progress.automatic = *automatic;
        progress.error = std::move(error);
        progress.at = unix_millis_or_zero();
        // The payload is built under the lock and emitted after the block releases it, since
        // summary_status takes the same lock.
        payload = status_json(meeting_id, &progress);
    }
    app.emit(kSummaryStatusEvent, payload);
}

}  // namespace

// A Summarise pressed while the automatic summary of the meeting, or the retry of its queued
// one, is under way gets that summary or its failure: one call, one stored summary.
Result<Json> summarise_meeting(const lib::AppHandle& app, const std::string& meeting_id,
                               const std::optional<std::string>& voice_override,
                               const std::optional<std::string>& transcript_override, SummaryAsker asker) {
    return follow_up_call(QueuedFollowUp{kSummaryFollowUp, meeting_id}, [&]() -> Result<Json> {
        // The user waits for it from now: the engine is not handed to background work while the
        // transcript is gathered and the memory asked.
        UserCallAhead ahead(app, RouterTask::Summarization);
        const bool automatic = asker == SummaryAsker::Program;
        set_summary_progress(app, meeting_id, "running", automatic);
        auto made = summarise_once(app, meeting_id, voice_override, transcript_override);
        // Only the failure is reported here. Success is reported as "done" by
        // store_summary_answer, which also serves answers that do not pass through this function.
        if (!made) set_summary_progress(app, meeting_id, "failed", automatic, made.error());
        return made;
    });
}

Json summary_status(const lib::AppHandle& app, const std::string& meeting_id) {
    auto* llm = app.states().get<LlmState>();
    if (!llm) return status_json(meeting_id, nullptr);
    auto map = llm->summaries.lock();
    if (!map) return status_json(meeting_id, nullptr);
    auto it = (*map)->find(meeting_id);
    // The pointer leads into the map, so status_json copies what it needs while the lock is still
    // held.
    return status_json(meeting_id, it == (*map)->end() ? nullptr : &it->second);
}

Result<Json> store_summary_answer(const lib::AppHandle& app, const std::string& meeting_id, std::string_view content,
                                  bool transcript_shortened) {
    // An answer that cannot be read as an object fails here, before the database is touched.
    auto object = QTRY(read_answer_object(content, "summary"));
    Json actions_out = Json::array();
    // Kept as the model wrote them, without checking the entries; a missing member or one that is
    // not an array gives an empty list.
    if (auto it = object.find("actionItems"); it != object.end() && it->is_array()) actions_out = *it;

    Json out = Json::object();
    out["meetingId"] = meeting_id;
    out["tldr"] = string_member(object, "tldr");
    out["keyPoints"] = string_array_member(object, "keyPoints");
    // The reader learns that the model saw only part of the meeting.
    if (transcript_shortened) out["keyPoints"].push_back(kTranscriptShortenedNote);
    out["actionItems"] = actions_out;
    out["decisions"] = string_array_member(object, "decisions");
    out["createdAt"] = unix_millis_or_zero();
    // This flag goes out with the returned object but is not among the stored columns. The note
    // added to keyPoints is what a later reader of the row sees.
    if (transcript_shortened) out["transcriptShortened"] = true;
    {
        auto conn = QTRY(lock_meeting_db(app));
        // A meeting deleted while its summary was being written gets none.
        bool deleted = false;
        // The deletion check and the write share one transaction. A deleted meeting returns
        // success from the lambda without writing, and `deleted` carries the reason out, so it is
        // told apart from a failed save.
        auto saved = db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            deleted = QTRY(storage::meeting_deleted(c, meeting_id));
            if (deleted) return {};
            QTRY(c.execute(
                "INSERT OR REPLACE INTO legacy_summaries\n(meeting_id, tldr, key_points, action_items, decisions, created_at)\n"
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                meeting_id, out["tldr"].get<std::string>(), dump_json(out["keyPoints"]), dump_json(out["actionItems"]),
                dump_json(out["decisions"]), out["createdAt"].get<std::int64_t>()));
            return {};
        });
        if (!saved) return fail("Failed to save summary: " + saved.error());
        if (deleted) {
            log::info(kMeetingSummaryLog, "summary of a deleted meeting dropped meeting_id={}", meeting_id);
            return fail("Meeting not found: " + meeting_id);
        }
        // Its action items become the meeting's actions; the summary stands if they cannot.
        if (auto added = storage::add_summary_actions(*conn, meeting_id, out["actionItems"],
                                                      out["createdAt"].get<std::int64_t>());
            !added)
            log::warn("quorlen::llm", "action items of the summary not stored meeting_id={} error={}", meeting_id,
                      added.error());
    }
    // Whoever asked for it (the window, the program after a recording, a queued retry), the
    // summary reaches the meeting records and, through them, the memory.
    auto handle = app;
    // Runs after the block above has let go of the connection, and once the summary is stored.
    storage::hand_on_summary(handle, meeting_id, out);
    note_follow_up_delivered(QueuedFollowUp{kSummaryFollowUp, meeting_id}, out);
    // Passing no value for `automatic` keeps what the "running" report set, because this function
    // does not know who asked.
    set_summary_progress(app, meeting_id, "done", std::nullopt);
    emit_llm_complete(app, "meetingId", meeting_id);
    return out;
}

}  // namespace quorlen::llm
