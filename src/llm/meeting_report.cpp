// The routed meeting report (llm_generate_report_routed) and the preparation brief
// (llm_prepare_meeting_routed).
#include "core/log.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "llm/context_fit.h"
#include "llm/meeting_ai.h"
#include "llm/meeting_common.h"
#include "llm/router.h"
#include "llm/router_support.h"

namespace quorlen::llm {
namespace {

const char* report_instruction(const std::string& type) {
    if (type == "executive")
        return "Generate a concise executive summary: key outcomes, major decisions, and critical action items only.";
    if (type == "minutes")
        return "Generate formal meeting minutes: attendees, key discussion points, decisions made, and action items.";
    if (type == "actions") return "List all action items with owners and due dates in a structured format.";
    // The type is not checked: any other value, an empty one included, asks for the comprehensive
    // report.
    return "Generate a comprehensive report including all discussion points, decisions, context, and follow-ups.";
}

// Builds the prompt text of one meeting. No title, whether the row is missing or the query failed,
// gives an empty optional and the meeting is left out. A missing summary only leaves its fields
// blank, but an error while reading the actions ends the whole report.
Result<std::optional<std::string>> meeting_block(db::Connection& conn, const std::string& id) {
    auto title = conn.query_text("SELECT title FROM legacy_meetings WHERE id = ?1", id);
    if (!title || !*title) return std::optional<std::string>{};
    std::string tldr;
    std::vector<std::string> points;
    if (auto stmt = conn.prepare("SELECT tldr, key_points FROM legacy_summaries WHERE meeting_id = ?1")) {
        stmt->bind(1, id);
        if (auto row = stmt->step(); row && *row) {
            if (stmt->column_type(0) == SQLITE_TEXT) tldr = stmt->get_text(0);
            if (stmt->column_type(1) == SQLITE_TEXT) points = stored_string_list(stmt->get_text(1));
        }
    }
    std::vector<std::string> actions;
    auto stmt = QTRY(conn.prepare("SELECT owner, text FROM legacy_actions WHERE meeting_id = ?1 LIMIT 10"));
    stmt.bind(1, id);
    while (QTRY(stmt.step())) {
        // An action without an owner is listed under "Unknown", and one without text keeps its
        // owner with nothing after the colon.
        auto owner = stmt.column_type(0) == SQLITE_TEXT ? stmt.get_text(0) : std::string("Unknown");
        auto text = stmt.column_type(1) == SQLITE_TEXT ? stmt.get_text(1) : std::string();
        actions.push_back(owner + ": " + text);
    }
    // An empty action list is spelled out as "None", while an empty summary or missing key points
    // simply leave their labels bare.
    return std::optional<std::string>("Meeting: " + **title + "\nSummary: " + tldr + "\nKey points: " + join_texts(points, ", ") +
                                      "\nActions: " + (actions.empty() ? std::string("None") : join_texts(actions, ", ")));
}

// What a queued report is for: the meetings and the report type (the queue keeps it as text).
std::string report_subject(const std::vector<std::string>& meeting_ids, const std::string& report_type) {
    // The member names must match those store_queued_report looks for. Subjects already in the
    // queue were written with them, so renaming one here would break their delivery.
    Json subject = Json::object();
    subject["meetingIds"] = meeting_ids;
    subject["reportType"] = report_type;
    return dump_json(subject);
}

// Reads a model's report answer, stores it and announces it: the same step for a direct answer
// and for one a retry delivers later.
Result<Json> store_report_answer(const lib::AppHandle& app, const std::vector<std::string>& meeting_ids,
                                 const std::string& report_type, std::string_view content, bool shortened = false) {
    // The answer is read before anything is written, so one without usable JSON leaves no report
    // row and sends no event.
    auto object = QTRY(read_answer_object(content, "report"));
    Json out = Json::object();
    out["id"] = uuid_v4();
    // The default title stands in only when the member is missing or no string; an empty title
    // from the model stays empty.
    out["title"] = string_member(object, "title", "Meeting Report");
    // A report made from a shortened meetings section says so at its end.
    out["content"] = string_member(object, "content") + (shortened ? "\n\n_" + std::string(kTranscriptShortenedNote) + "_" : "");
    out["summary"] = string_member(object, "summary");
    // This flag exists only in the returned object. The table has no column for it in this insert,
    // so a stored report shows the shortening through the note in its content.
    if (shortened) out["transcriptShortened"] = true;
    {
        auto conn = QTRY(lock_meeting_db(app));
        // The meeting ids go into one column as a JSON array, in the order the caller gave them
        // and including ids whose meeting was not found.
        auto saved = conn->execute(
            "INSERT INTO legacy_reports (id, title, report_type, meeting_ids, content, summary, created_at) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7)",
            out["id"].get<std::string>(), out["title"].get<std::string>(), report_type, dump_json(Json(meeting_ids)),
            out["content"].get<std::string>(), out["summary"].get<std::string>(), unix_millis_or_zero());
        if (!saved) return fail("Failed to save report: " + saved.error());
    }
    // Announced after the insert has succeeded and the lock is released, so a listener can load
    // the report by its id.
    emit_llm_complete(app, "reportId", out["id"]);
    return out;
}

}  // namespace

// Collects the meeting blocks under one lock, releases it for the model call, then stores the
// answer under a new one. Unknown ids are skipped, and if none is found the request still goes out
// with an empty meetings section. An id given twice appears twice.
Result<Json> generate_report(const lib::AppHandle& app, const std::vector<std::string>& meeting_ids,
                             const std::string& report_type, const std::optional<std::string>& voice_override) {
    std::vector<std::string> blocks;
    {
        auto conn = QTRY(lock_meeting_db(app));
        for (const auto& id : meeting_ids)
            if (auto block = QTRY(meeting_block(*conn, id))) blocks.push_back(*block);
    }
    FittedPrompt prompt;
    // The instruction sits in the fixed part, so it survives however much of the meetings has to
    // be cut.
    prompt.before = std::string(report_instruction(report_type)) + "\n\nMeetings:\n";
    prompt.whole = join_texts(blocks, "\n---\n");
    // Split from the joined text, so shortening works line by line over all meetings together: the
    // start of the first and the end of the last are kept longest.
    prompt.lines = split_lines(prompt.whole);
    // The prompt is empty here because routed_call_within_context replaces the messages with
    // prompt.before and the fitted part.
    auto request = meeting_request(
        RouterTask::Summarization,
        "You are a professional meeting report writer. Generate a well-structured report.\nReturn JSON: {\"title\": "
        "\"report title\", \"content\": \"full markdown content\", \"summary\": \"one sentence summary\"}",
        "", 1200, 0.3f, voice_override);
    request.responseFormat = ResponseFormat::Json;
    // Carries all that is needed to store the report later, when this call and its arguments are
    // gone. The handler registered for kReportFollowUp gets the subject back together with the
    // answer.
    request.followUp = QueuedFollowUp{kReportFollowUp, report_subject(meeting_ids, report_type)};
    auto answer = routed_call_within_context(app, std::move(request), prompt, "llm_generate_report_routed");
    if (!answer) return fail(answer.error());
    auto out = QTRY(store_report_answer(app, meeting_ids, report_type, answer->answer.content, answer->shortened));
    // Sent once the report is stored, because the event names its id; "llm:complete" has already
    // gone out by then.
    if (answer->shortened) {
        Json payload = Json::object();
        payload["meetingIds"] = meeting_ids;
        payload["reportId"] = out["id"];
        app.emit(kTranscriptShortenedEvent, payload);
    }
    return out;
}

// The reverse of report_subject. Text that is no JSON object is an error, but inside an object ids
// that are not strings are skipped and a missing type becomes "". The report is then stored with
// what was readable.
Result<Json> store_queued_report(const lib::AppHandle& app, const std::string& subject, std::string_view content) {
    auto parsed = parse_json(subject);
    if (!parsed || !parsed->is_object()) return fail("unreadable report subject");
    std::vector<std::string> meeting_ids;
    if (auto ids = parsed->find("meetingIds"); ids != parsed->end() && ids->is_array())
        for (const auto& id : *ids)
            if (id.is_string()) meeting_ids.push_back(id.get<std::string>());
    std::string report_type;
    if (auto type = parsed->find("reportType"); type != parsed->end() && type->is_string()) report_type = type->get<std::string>();
    return store_report_answer(app, meeting_ids, report_type, content);
}

Result<Json> prepare_meeting(const lib::AppHandle& app, const Json& event, const std::vector<std::string>& previous,
                             const std::vector<std::string>& notes, const std::optional<std::string>& voice_override) {
    // These defaults hold when the event is no object or lacks a title, so a brief can still be
    // made from the previous meetings and notes alone.
    std::string title = "Meeting";
    std::vector<std::string> names;
    if (event.is_object()) {
        if (auto t = event.find("title"); t != event.end() && t->is_string()) title = t->get<std::string>();
        if (auto a = event.find("attendees"); a != event.end() && a->is_array())
            for (const auto& person : *a)
                if (person.is_object() && person.contains("name") && person["name"].is_string())
                    names.push_back(person["name"].get<std::string>());
    }
    // A title " Sync " with Ann and Bob gives "Sync Ann Bob"; the outer trim removes the blank
    // left when either side is empty. The query is empty only if the event brings a blank title
    // and no names, and then no memory is searched.
    auto query = trim_text(trim_text(title) + " " + join_texts(names, " "));
    std::string memory;
    if (!query.empty())
        memory = memory_section(app, query, 1500, "Relevant context from your notes and past meetings:", "prep brief", query);

    // The count is capped at the vector's size, since an end iterator beyond it would be undefined
    // behaviour.
    auto first = [](const std::vector<std::string>& v, std::size_t n) {
        return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
    };
    // Uses at most three previous meetings and five notes, the first ones in the caller's order.
    // Further entries are dropped without a word in the prompt.
    std::string prompt = "Meeting: " + title + "\nAttendees: " + join_texts(names, ", ") + "\n\nPrevious meetings:\n" +
                         join_texts(first(previous, 3), "\n") + "\n\nRelevant notes:\n" + join_texts(first(notes, 5), "\n");
    // The memory section here has one line break after the context, not two.
    if (!memory.empty()) prompt += "\n\n" + memory.substr(0, memory.size() - 1);
    prompt += "\n\nGenerate a preparation brief.";
    // Unlike the report, the brief sets no follow-up and writes no row: it exists only in the
    // value returned to the caller.
    auto request = meeting_request(
        RouterTask::Summarization,
        "You are a meeting preparation assistant. Help the user prepare for their upcoming meeting.\nReturn JSON: "
        "{\"context\": \"key background\", \"suggestedQuestions\": [\"q1\",\"q2\",\"q3\"], \"relevantHistory\": "
        "\"summary\", \"thingsToWatch\": [\"point1\",\"point2\"]}",
        std::move(prompt), 600, 0.3f, voice_override);
    request.responseFormat = ResponseFormat::Json;
    auto answer = routed_meeting_call(app, std::move(request), "llm_prepare_meeting_routed");
    if (!answer) return fail(answer.error());
    auto object = QTRY(read_answer_object(answer->content, "brief"));
    // Rebuilt member by member, so the caller finds all four with the expected types even when the
    // model left one out or gave it another type, and extra members do not get through.
    Json out = Json::object();
    out["context"] = string_member(object, "context");
    out["suggestedQuestions"] = string_array_member(object, "suggestedQuestions");
    out["relevantHistory"] = string_member(object, "relevantHistory");
    out["thingsToWatch"] = string_array_member(object, "thingsToWatch");
    return out;
}

}  // namespace quorlen::llm
