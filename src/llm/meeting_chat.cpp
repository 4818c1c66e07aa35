// The routed meeting chat (llm_chat_routed): streamed through the router, stored as one turn.
#include "core/log.h"
#include "core/uuid.h"
#include "lib/app.h"
#include "llm/meeting_ai.h"
#include "llm/local_runner.h"
#include "llm/meeting_common.h"
#include "llm/router.h"
#include "llm/router_support.h"
#include "llm/text_cut.h"

namespace quorlen::llm {
namespace {

// Takes the place of a reply that is empty after cleaning. It is stored and returned like a real
// answer, so the assistant row of a turn is never blank.
constexpr const char* kNoAnswer = "I couldn't process that — please try again.";

// A failed prepare, a failed step and a missing row all give the same placeholder, so the chat
// goes on without a summary. The transcript read in chat_about_meeting is stricter: its error ends
// the call.
std::string summary_text(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = conn.prepare("SELECT tldr, key_points, action_items, decisions FROM legacy_summaries WHERE meeting_id = ?1");
    if (!stmt) return "No summary yet.";
    stmt->bind(1, meeting_id);
    auto row = stmt->step();
    if (!row || !*row) return "No summary yet.";
    // A column that holds no text, NULL included, reads as "", so its label still stands in the
    // prompt with nothing after it.
    auto col = [&](int i) { return stmt->column_type(i) == SQLITE_TEXT ? stmt->get_text(i) : std::string(); };
    std::vector<std::string> actions;
    // Action items are stored as objects, and only their "action" string is used. An element
    // without one is skipped and the rest are kept, whereas stored_string_list drops a whole list
    // for one bad element.
    if (auto parsed = parse_json(col(2)); parsed && parsed->is_array())
        for (const auto& a : *parsed)
            if (a.is_object() && a.contains("action") && a["action"].is_string()) actions.push_back(a["action"]);
    return "TL;DR: " + col(0) + "\nKey Points: " + join_texts(stored_string_list(col(1)), "; ") + "\nAction Items: " +
           join_texts(actions, "; ") + "\nDecisions: " + join_texts(stored_string_list(col(3)), "; ");
}

std::string conversation_text(const Json& history) {
    if (!history.is_array()) return {};
    std::vector<std::string> lines;
    // The size test comes before the subtraction because the type is unsigned: 4 entries minus 6
    // would wrap to a huge index. With 10 entries the loop starts at index 4 and takes the last
    // six.
    std::size_t first = history.size() > 6 ? history.size() - 6 : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        const auto& item = history[i];
        // Only the exact role "user" gives the User label. Any other entry, even one that is no
        // object, becomes an Assistant line, with empty content if it has no string content.
        bool user = item.is_object() && item.contains("role") && item["role"].is_string() && item["role"] == "user";
        std::string content;
        if (item.is_object() && item.contains("content") && item["content"].is_string())
            content = cut_at_char_boundary(item["content"].get<std::string>(), 200);
        lines.push_back(std::string(user ? "User" : "Assistant") + ": " + content);
    }
    return join_texts(lines, "\n");
}

// Lines with chat-template markers go; the rest becomes one line.
std::string clean_answer(const std::string& content) {
    std::vector<std::string> kept;
    std::size_t start = 0;
    // The test is <= so that an empty text and the piece after a final line break still get one
    // pass; substr at exactly size() is valid and gives "". The loop ends at the piece with no
    // line break after it. "Hi\r\n<|end|>\nthere" keeps "Hi" and "there" and becomes "Hi there".
    while (start <= content.size()) {
        auto end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("<|") == std::string::npos && line.find("|>") == std::string::npos) kept.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    auto answer = trim_text(join_texts(kept, " "));
    return answer.empty() ? kNoAnswer : answer;
}

}  // namespace

Result<Json> chat_about_meeting(const lib::AppHandle& app, const std::string& meeting_id, const std::string& message,
                                const Json& history, const std::optional<std::string>& voice_override,
                                const std::optional<std::string>& request_id) {
    // The user waits for the answer from now: the engine is not handed to background work while
    // the prompt is put together.
    UserCallAhead ahead(app, RouterTask::Qna);
    std::string excerpt, summary;
    {
        // The lock lasts only for this block. The memory search and the model call below can take
        // long, and the connection must be free for others meanwhile.
        auto conn = QTRY(lock_meeting_db(app));
        // With the time order of the query, the limit gives the first 20 lines of the meeting,
        // each text cut to 80 bytes.
        excerpt = join_texts(QTRY(read_transcript_lines(*conn, meeting_id, 20, 80)), "\n");
        summary = summary_text(*conn, meeting_id);
    }
    auto conversation = conversation_text(history);
    std::string memory;
    // A blank message has nothing to search for, so the memory section stays empty; the question
    // still goes to the model.
    if (auto query = trim_text(message); !query.empty())
        memory = memory_section(app, query, 1000, "Relevant context from your notes and past meetings:", "chat", meeting_id);

    std::string conversation_section = conversation.empty() ? "\n\n" : "\nConversation:\n" + conversation + "\n\n";
    // Only the prompt carries the shortened message. The row stored further down keeps the user's
    // full text.
    auto request = meeting_request(
        RouterTask::Qna,
        "You are a meeting assistant. Answer questions about the meeting, help refine the summary, or make requested "
        "changes.\nRespond in plain text.",
        "Summary:\n" + summary + "\n\nTranscript excerpt:\n" + excerpt + "\n" + conversation_section + memory + "User: " +
            cut_at_char_boundary(message, 300),
        400, 0.5f, voice_override);
    auto answer = router_stream_complete(app, std::move(request), StreamTarget{"llm:chat_progress", request_id, true});
    // A failed call returns before anything is written, so the question is not stored either.
    if (!answer) {
        log_router_failure("llm_chat_routed", answer.error());
        return fail(answer.error());
    }
    auto reply = clean_answer(answer->content);
    // The note is added after the cleaning because clean_answer joins all lines with blanks and
    // would swallow the paragraph break before it.
    std::string note = cut_off_note(*answer);
    if (!note.empty()) reply += "\n\n" + note;
    // One clock reading serves both rows. The question gets one millisecond less, for example 999
    // against 1000, so sorting by created_at puts it before its answer.
    auto now_ms = unix_millis_or_zero();
    {
        auto conn = QTRY(lock_meeting_db(app));
        // Both rows of the turn or neither: a question never stays without its answer.
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            auto user = c.execute(
                "INSERT INTO legacy_chat_messages (id, meeting_id, role, content, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                uuid_v4(), meeting_id, message, now_ms - 1);
            if (!user) return fail("Failed to save user chat message: " + user.error());
            auto assistant = c.execute(
                "INSERT INTO legacy_chat_messages (id, meeting_id, role, content, summary_update, created_at) VALUES (?1, "
                "?2, 'assistant', ?3, ?4, ?5)",
                uuid_v4(), meeting_id, reply, nullptr, now_ms);
            if (!assistant) return fail("Failed to save assistant chat message: " + assistant.error());
            return {};
        }));
    }
    // Sent after the transaction has succeeded and the lock is gone, so a listener that reads the
    // chat again finds both rows.
    emit_llm_complete(app, "meetingId", meeting_id);
    Json out = Json::object();
    out["response"] = reply;
    out["summaryUpdate"] = nullptr;
    // The note is already at the end of "response". This member only tells the caller that the
    // answer was cut off, and it must not be appended a second time.
    if (!note.empty()) out["cutOff"] = note;
    return out;
}

}  // namespace quorlen::llm
