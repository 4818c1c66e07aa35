/*
 * Answers a question about chosen notes and meetings by putting their text into one prompt and
 * sending it to a cloud provider or to the local engine. chat_notes gathers the text through
 * gather_note_context under the database lock, releases the lock and cuts the text to a fixed
 * length before either path starts. note_request builds the request for both, with a system text
 * and answer limit for each. The cloud path checks the budget before the call and records usage or
 * failure after it, while the local path fits the conversation and notes to the engine's context.
 * Neither returns a summary update.
 */
#include "llm/note_chat.h"

#include <chrono>

#include "core/log.h"
#include "core/utf8.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/budget.h"
#include "llm/chat_template.h"
#include "llm/cloud_queue.h"
#include "llm/context_fit.h"
#include "llm/dispatcher.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "llm/output_cleanup.h"
#include "llm/provider_keys.h"
#include "llm/registry.h"
#include "llm/rich_text.h"
#include "llm/router.h"
#include "llm/text_cut.h"

namespace quorlen::llm {
namespace {

// Doubles as a marker: note_section writes it for a note without content, and gather_note_context
// searches the finished sections for it to tell whether there is anything to ask about.
constexpr const char* kNoText = "(no text content)";

// Membership of an element in note ?1: alive, not excluded, and owned by or placed in the note.
constexpr const char* kMember =
    "e.deleted_at IS NULL AND e.exclude_from_memory = 0 AND (e.owner_note_id = ?1 "
    "OR EXISTS (SELECT 1 FROM page_positions pp WHERE pp.element_id = e.id AND pp.note_id = ?1) "
    "OR EXISTS (SELECT 1 FROM canvas_positions cp WHERE cp.element_id = e.id AND cp.note_id = ?1))";

// Trimmed, non-empty transcript texts joined by one space.
Result<std::string> transcript_text(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = QTRY(conn.prepare("SELECT text FROM transcript_lines WHERE meeting_id = ?1 ORDER BY start_ms"));
    stmt.bind(1, meeting_id);
    std::string out;
    while (true) {
        auto row = stmt.step();
        if (!row || !*row) break;
        if (stmt.is_null(0)) continue;
        auto line = std::string(trim_ascii_space(stmt.get_text(0)));
        if (line.empty()) continue;
        // The space goes in before a text, once something is there, so skipped lines leave no gap:
        // " hello ", "" and "bye" give "hello bye".
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

std::string title_or(db::Connection& conn, const char* sql, const std::string& id, const char* fallback) {
    auto title = conn.query_text(sql, id);
    // Two checks in one: the query may fail, or succeed without a value. Both give the fallback,
    // so a missing title does not stop the chat.
    return title && *title ? **title : fallback;
}

Result<std::string> note_section(db::Connection& conn, const std::string& note_id) {
    // The name in nl_nodes wins over the note's own title when both exist.
    std::string title = title_or(conn,
                                 "SELECT COALESCE(nl.name, n.title) FROM notes n LEFT JOIN nl_nodes nl ON nl.id = n.id "
                                 "WHERE n.id = ?1 AND n.deleted_at IS NULL",
                                 note_id, "Untitled note");
    std::vector<std::string> parts;

    // DISTINCT keeps a card from appearing twice when more than one of its elements matches. The
    // parts are gathered as cards, then meetings, then documents, and keep that order in the
    // section.
    auto cards = QTRY(conn.prepare(std::string("SELECT DISTINCT c.id, c.body_json, c.created_at FROM note_cards c "
                                               "JOIN elements e ON e.element_type = 'note_card' AND e.source_id = c.id "
                                               "WHERE c.deleted_at IS NULL AND ") +
                                   kMember + " ORDER BY c.created_at"));
    // One bind is enough, because kMember uses the same ?1 in each of its three conditions.
    cards.bind(1, note_id);
    while (true) {
        auto row = cards.step();
        if (!row || !*row) break;
        if (cards.is_null(1)) continue;
        auto body = parse_json(cards.get_text(1));
        // A card whose body is null, does not parse or cannot be turned into markdown is passed
        // over, so one bad card does not cost the note its other content.
        if (!body) continue;
        std::string markdown;
        if (!rich_text_to_markdown(*body, markdown, 0)) continue;
        auto text = std::string(trim_ascii_space(markdown));
        if (!text.empty()) parts.push_back(std::move(text));
    }

    auto meetings = QTRY(conn.prepare(std::string("SELECT DISTINCT m.id, m.title, m.started_at FROM meetings m "
                                                  "JOIN elements e ON e.element_type = 'meeting' AND e.source_id = m.id "
                                                  "WHERE m.deleted_at IS NULL AND ") +
                                      kMember + " ORDER BY m.started_at"));
    meetings.bind(1, note_id);
    // The meeting rows are read out in full first; transcript_text then runs its own query on the
    // same connection for each of them.
    std::vector<std::pair<std::string, std::string>> placed;
    while (true) {
        auto row = meetings.step();
        if (!row || !*row) break;
        placed.emplace_back(meetings.get_text(0), meetings.is_null(1) ? "Untitled meeting" : meetings.get_text(1));
    }
    for (const auto& [id, meeting_title] : placed) {
        auto lines = QTRY(transcript_text(conn, id));
        // A placed meeting without a transcript adds nothing, not even its heading, so a note
        // holding just that still counts as having no content.
        if (!lines.empty()) parts.push_back("### Meeting transcript: " + meeting_title + "\n\n" + lines);
    }

    auto docs = QTRY(conn.prepare(std::string("SELECT DISTINCT d.title, d.body FROM nl_documents d "
                                              "JOIN elements e ON e.element_type = 'document' AND e.source_id = d.id "
                                              "WHERE ") +
                                  kMember));
    docs.bind(1, note_id);
    while (true) {
        auto row = docs.step();
        if (!row || !*row) break;
        if (docs.is_null(0)) continue;
        // A document without extracted text still adds its title and this placeholder. As that is
        // not kNoText, the note does not count as empty.
        std::string body = docs.is_null(1) ? "(no extracted text available)" : docs.get_text(1);
        parts.push_back("### Document: " + docs.get_text(0) + "\n\n" + body);
    }

    std::string body;
    if (parts.empty()) {
        log::warn(kLlmLogTarget,
                  "llm_chat_notes: no content found for note (no note_cards, meetings, or documents matched) note_id={} "
                  "title={}",
                  note_id, title);
        body = kNoText;
    } else {
        for (std::size_t i = 0; i < parts.size(); ++i) body += (i ? "\n\n" : "") + parts[i];
    }
    return "## Note: " + title + "\n\n" + body;
}

// Builds a JSON-style list for the debug log, with quotes inside an id escaped by dump_json: the
// ids a and b give ["a", "b"].
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + dump_json(Json(ids[i]));
    return out + "]";
}

CompletionRequest note_request(const NoteChatArgs& args, const std::string& context, bool local) {
    CompletionRequest r;
    r.model = args.modelId.value_or("");
    r.system = local ? kLocalNoteChatSystem : kCloudNoteChatSystem;
    r.messages = history_to_messages(args.history);
    // The notes and the question go last, in one user message after the earlier turns, so the
    // notes are sent with the current question and not repeated for past ones.
    r.messages.push_back(Message{Role::User, "Notes:\n" + context + "\n\nQuestion: " + args.message});
    // The local limit of 400 is written again in the run_prompt_full call in chat_notes; the two
    // need to stay equal.
    r.maxTokens = local ? 400 : 800;
    r.temperature = 0.2f;
    return r;
}

}  // namespace

Json chat_routed_reply_to_json(const ChatRoutedReply& reply) {
    Json j = Json::object();
    j["response"] = reply.response;
    // The key is present even without an update, as null, so a reader can rely on finding it.
    j["summaryUpdate"] = reply.summaryUpdate ? *reply.summaryUpdate : Json(nullptr);
    return j;
}

// Reads a loosely shaped history without failing: what is not an array gives no messages, and
// items without non-empty text content are dropped.
std::vector<Message> history_to_messages(const Json& history) {
    std::vector<Message> out;
    if (!history.is_array()) return out;
    for (const auto& item : history) {
        if (!item.is_object()) continue;
        auto content = item.find("content");
        if (content == item.end() || !content->is_string() || content->get_ref<const std::string&>().empty()) continue;
        auto role = item.find("role");
        // Anything but "assistant" counts as the user, including a missing role. An item with role
        // "system" and content "x" becomes a user message "x", so the history cannot add system
        // text.
        bool assistant = role != item.end() && role->is_string() && role->get_ref<const std::string&>() == "assistant";
        out.push_back(Message{assistant ? Role::Assistant : Role::User, content->get<std::string>()});
    }
    return out;
}

Result<std::string> gather_note_context(db::Connection& conn, const std::vector<std::string>& note_ids,
                                        const std::vector<std::string>& meeting_ids) {
    std::vector<std::string> sections;
    for (const auto& id : meeting_ids) {
        std::string title = title_or(conn, "SELECT title FROM meetings WHERE id = ?1", id, "Untitled meeting");
        auto lines = QTRY(transcript_text(conn, id));
        // This placeholder differs from kNoText, so a selected meeting without a transcript does
        // not count as empty in the check below.
        sections.push_back("## Meeting: " + title + "\n\n" +
                           (lines.empty() ? std::string("(no transcript available)") : "### Transcript\n" + lines));
    }
    for (const auto& id : note_ids) sections.push_back(QTRY(note_section(conn, id)));
    // Starts false when there are no sections, so empty input gives an empty context rather than
    // the error. One section without the marker is enough to clear it.
    bool all_empty = !sections.empty();
    for (const auto& s : sections)
        if (s.find(kNoText) == std::string::npos) all_empty = false;
    if (all_empty)
        return fail(
            "No readable content found in the selected note(s). Make sure the note has text, or check Settings → Memory "
            "to verify the note isn't excluded from indexing.");
    std::string context;
    for (std::size_t i = 0; i < sections.size(); ++i) context += (i ? "\n\n---\n\n" : "") + sections[i];
    return context;
}

Result<std::string> get_provider_key(const std::string& provider_id) {
    auto key = QTRY(keyring_get_api_key(provider_id));
    // A keyring that cannot be read fails through QTRY with its own error; this message is for a
    // keyring that answered but holds no key.
    if (!key) return fail("No API key in keychain for provider '" + provider_id + "'");
    return *key;
}

Result<ChatRoutedReply> chat_notes(const lib::AppHandle& app, LlmState& state, const NoteChatArgs& args) {
    // Both a missing and an empty provider mean the local engine.
    std::string provider = args.provider && !args.provider->empty() ? *args.provider : "local";
    append_llm_log(state, "llm_chat_notes called for " + std::to_string(args.noteIds.size()) + " note(s), " +
                              std::to_string(args.meetingIds.size()) + " meeting(s), provider=" + provider +
                              ", model=" + (args.modelId ? "Some(" + dump_json(Json(*args.modelId)) + ")" : "None") +
                              ", message: " + cut_at_char_boundary(args.message, 80));
    if (args.noteIds.empty() && args.meetingIds.empty()) return fail("No notes or meetings in context");

    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("state() called before manage() for DbState");
    std::string context;
    {
        // The lock covers the reading alone. It is released at the end of this block, before the
        // model call, which can take long.
        auto conn = QTRY(db->conn.lock());
        context = QTRY(gather_note_context(*conn, args.noteIds, args.meetingIds));
    }
    // The cut comes after the sections are joined, meetings before notes, so what is lost comes
    // from the end: the last notes go first.
    context = std::string(first_characters(context, kNoteChatContextChars));

    if (provider != "local") {
        // A model must be named for the cloud, whereas the local path leaves a missing choice to
        // resolve_local_model_file.
        if (!args.modelId || args.modelId->empty()) return fail("No cloud model selected");
        CompletionRequest request = note_request(args, context, false);
        auto key = get_provider_key(provider);
        // A key that is missing or cannot be read does not stop the call here; the request goes on
        // with an empty one.
        request.apiKey = key ? *key : std::string();
        // The address the user set for this provider, as every routed call uses it: the notes
        // and the key must not go to the provider's public default instead.
        request.baseUrlOverride = QTRY(read_provider_base_url(provider, *db));
        write_llm_debug_log("note-chat REQUEST (cloud)", "provider: " + provider + "\nnote_ids: " + quoted_list(args.noteIds) +
                                                             "\ncontext chars: " + std::to_string(context.size()) +
                                                             "\nuser: " + cut_at_char_boundary(args.message, 500));
        auto* dispatcher = app.states().get<LlmDispatcher>();
        if (!dispatcher) return fail("state() called before manage() for LlmDispatcher");
        // The notes chat spends from the same monthly budget as the routed calls: the cap stops it
        // (there is no confirmation step here to pass a warning), and its cost is recorded.
        const auto model_id = request.model;
        const auto estimate = estimate_request_tokens(model_id, request.system, request.messages);
        // Checked before the call on the estimated input plus the full answer limit, as the real
        // usage is not known until the response arrives.
        auto check = QTRY(check_budget(app, provider, model_id, estimate, request.maxTokens));
        if (auto* blocked = std::get_if<BudgetBlockedAtCap>(&check)) return fail("BUDGET_BLOCKED: " + blocked->message);
        // Copied because the request is moved into the dispatcher below, and redact_error needs
        // the key to strip it from an error text.
        const std::string sent_key = request.apiKey;
        auto started = std::chrono::steady_clock::now();
        auto response = dispatcher_complete(*dispatcher, app, provider, std::move(request));
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!response) {
            // The same redacted text goes to the usage record and to the caller, so neither sees
            // the raw error.
            auto text = redact_error(response.error(), sent_key);
            record_failed_call(app, provider, model_id, router_task_id(RouterTask::Qna), text, elapsed.count(),
                               "Failed to write usage ledger (notes chat): ");
            return fail(text);
        }
        // Recorded from the response as it came, before an empty one is replaced by a message for
        // the user, so that message is not counted as output.
        record_usage(app,
                     usage_entry(app, provider, model_id, router_task_id(RouterTask::Qna),
                                 usage_or_estimate(response->usage, model_id, estimate, response->content), elapsed.count()),
                     "Failed to write usage ledger (notes chat): ");
        std::string answer = is_ascii_blank(response->content) ? "The model returned an empty response." : response->content;
        write_llm_debug_log("note-chat RESPONSE (cloud)", "provider: " + provider + "\n--- RESPONSE ---\n" + answer);
        return ChatRoutedReply{answer, std::nullopt};
    }

    auto model_file = resolve_local_model_file(app, args.modelId);
    // Without a resolved file the prompt is still built, in the format model_family gives for
    // "phi3".
    ChatFamily family = model_family(model_file ? model_file->filename().string() : std::string("phi3"));
    // The conversation and the notes are cut to what the engine's context holds beside the
    // answer: the oldest turns first, then the middle of the notes; the question always stays.
    RunStop stop;
    // The lambda receives the prompt already fitted to the context. `stop` lives outside it
    // because the run fills it in and the code below still needs it to mark a shortened answer.
    auto fitted = QTRY(run_within_local_context(note_request(args, context, true), family,
                                                [&](const std::string& prompt) -> Result<LocalRunOutput> {
        log::info(kLlmLogTarget, "llm_chat_notes DIAGNOSTICS: history.len()={}, prompt:\n{}",
                  args.history.is_array() ? args.history.size() : 0, prompt);
        auto out = QTRY(run_prompt_full(app, prompt, 400, 120, "llm:chat_notes_internal", state, model_file,
                                        RunPriority::User, true, std::nullopt, &stop));
        // A run that ended short with nothing to show fails with the engine's reason.
        if (stop.cut != StreamCut::None && clean_local_output(out).empty()) return fail(stop.reason);
        return fit_output(std::move(out), stop);
    }));
    const std::string& raw = fitted.output;
    std::string cleaned = clean_local_output(raw);
    // Reached with nothing left after cleaning when the run ended normally; a run that was cut
    // short with no usable text has already failed inside the lambda.
    std::string answer = cleaned.empty() ? "I couldn't find an answer in the selected notes." : cleaned;
    // What came before the engine stopped is kept, marked as not whole.
    if (stop.cut != StreamCut::None) answer += "\n\n" + cut_off_note(stop.cut, stop.reason);
    write_llm_debug_log("note-chat RESPONSE",
                        "raw output chars: " + std::to_string(raw.size()) + "\n\n--- CLEANED RESPONSE ---\n" + answer);
    return ChatRoutedReply{answer, std::nullopt};
}

}  // namespace quorlen::llm
