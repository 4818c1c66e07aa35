// The graph chat and the cluster tools: questions and summaries across chosen meetings, tag
// suggestions for a cluster and the newest lines of the model log. No database lock is held
// while a model runs.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "graph/analysis.h"
#include "graph/graph.h"
#include "lib/command.h"
#include "llm/chat_template.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "llm/router.h"
#include "llm/router_support.h"

namespace quorlen::graph {

using lib::Invocation;

namespace {

// Commands that gather meeting data from the legacy tables, turn it into a prompt and pass it to a
// model, through the router or the on-device runner. The chat and the cluster query hand the
// router this event name and the caller's optional request id as the stream target, then answer
// null. Only the chat stores its turn, which the history command reads back later. Database locks
// sit in inner scopes that close before a model call, and the chat locks again afterwards to
// write. Replies are parsed leniently, falling back to the raw text or to words from the cluster's
// name.
constexpr const char* kChatEvent = "llm:chat_progress";

// Splits at runs of Unicode white space.
std::vector<std::string> words(std::string_view text) {
    // Runs of white space yield no empty entries, because a word is pushed only when it holds
    // something: " a  b " gives "a" and "b". The `c >= 0` test keeps negative code points away
    // from the ICU call; their bytes simply join the current word.
    std::vector<std::string> out;
    std::string word;
    text::for_each_character(text, [&](UChar32 c, std::string_view piece) {
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (!word.empty()) out.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            word.clear();
        } else {
            word += piece;
        }
    });
    // The last word has no white space after it to trigger the push in the loop.
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Trims both ends in one pass. White space before the first visible character is dropped; later
// white space waits in `pending` and is written out only once another visible character follows,
// so " a  b " becomes "a  b" and the trailing blank is never copied.
std::string trim_white_space(std::string_view text) {
    std::string out;
    bool started = false;
    std::string pending;
    text::for_each_character(text, [&](UChar32 c, std::string_view piece) {
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (started) pending += piece;
        } else {
            started = true;
            out += pending;
            pending.clear();
            out += piece;
        }
    });
    return out;
}

// Finds the JSON part of a reply and accepts it only if it is an object. No JSON, malformed JSON
// and a bare array all give nullopt, which callers treat as "use the fallback", not as an error.
std::optional<Json> json_object_in(const std::string& reply) {
    auto span = llm::extract_json_from_reply(reply);
    if (!span) return std::nullopt;
    // With exceptions switched off by the last argument, bad input comes back as a discarded
    // value, hence the check below.
    Json parsed = Json::parse(*span, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// One chat turn in four steps: read a picture of the graph under the lock, stream the model's
// answer, create the clusters its actions ask for, then store the user and assistant messages. The
// reply text is not in the return value, which is null on success.
Result<Json> graph_ai_chat(Invocation& inv) {
    auto message = inv.arg<std::string>("message");
    auto history = inv.arg<std::vector<Json>>("history");
    auto request_id = inv.opt<std::string>("requestId");
    auto& db = inv.state<db::DbState>("state");
    (void)inv.state<llm::LlmState>("llm_state");

    // These are filled inside the block below and used after it, so the connection is released
    // before the prompt is built and the model runs.
    std::vector<std::pair<std::string, std::string>> meetings;
    std::int64_t links = 0, clusters = 0;
    {
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT id, COALESCE(title, 'Untitled') FROM legacy_meetings ORDER BY created_at DESC LIMIT 50"));
        for (;;) {
            auto has = QTRY(stmt.step());
            if (!has) break;
            // SQLite does not force a column's declared type on its values, so a row whose id or
            // title is not text is passed over instead of failing the chat.
            if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
            meetings.emplace_back(stmt.get_text(0), stmt.get_text(1));
        }
        // The first value_or covers a failed query and the second an absent value. Both count as
        // 0, so these figures cannot stop the chat.
        links = conn->query_int("SELECT COUNT(*) FROM legacy_meeting_links").value_or(std::nullopt).value_or(0);
        clusters = conn->query_int("SELECT COUNT(*) FROM legacy_clusters").value_or(std::nullopt).value_or(0);
    }
    std::string meeting_lines, history_lines;
    for (size_t i = 0; i < meetings.size(); ++i)
        meeting_lines += (i ? "\n- " : "- ") + meetings[i].second + " (" + meetings[i].first + ")";
    // Gives an empty string for a missing or non-string member, so an odd history entry still
    // makes a line instead of throwing in the JSON library.
    auto member = [](const Json& v, const char* key) {
        if (!v.is_object()) return std::string();
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (size_t i = 0; i < history.size(); ++i)
        history_lines += (i ? "\n" : "") + member(history[i], "role") + ": " + member(history[i], "content");

    llm::RouterRequest req;
    req.task = llm::RouterTask::Qna;
    req.system = "You are an AI Graph Manager. The user has " + std::to_string(meetings.size()) + " meetings, " +
                 std::to_string(links) + " links, and " + std::to_string(clusters) + " clusters.\nMeetings:\n" +
                 meeting_lines + "\nReturn ONLY valid JSON: {\"response\": string, \"actions\": []}";
    // Only the prompt gets the message cut to 300 characters; the row stored at the end keeps it
    // whole. The history is passed at full length.
    req.messages.push_back(
        {llm::Role::User, "User: \"" + std::string(first_characters(message, 300)) + "\"\n\nHistory:\n" + history_lines});
    req.maxTokens = 600;
    req.temperature = 0.5f;
    req.responseFormat = llm::ResponseFormat::Json;

    auto answer = llm::router_stream_complete(inv.app(), req, llm::StreamTarget{kChatEvent, request_id, true});
    if (!answer) {
        // The failure is the call's outcome, not the assistant's turn: nothing is stored, and the
        // window reads why from the error (and from the stream's last event).
        llm::log_router_failure("graph_ai_chat", answer.error());
        return fail(answer.error());
    }
    // The raw reply is the default, so a model that ignores the JSON instruction still has its
    // text stored. For {"response": "Hi"} the text becomes "Hi" and the actions stay an empty
    // array.
    std::string reply_text = answer->content;
    Json actions = Json::array();
    if (auto obj = json_object_in(answer->content)) {
        if (auto r = obj->find("response"); r != obj->end() && r->is_string()) reply_text = r->get<std::string>();
        if (auto a = obj->find("actions"); a != obj->end() && a->is_array()) actions = *a;
    }
    // An answer cut short is kept as far as it came, with the note, and its actions are not run.
    if (answer->cut != llm::StreamCut::None) {
        reply_text += "\n\n" + llm::cut_off_note(*answer);
        actions = Json::array();
    }

    // Only `create_cluster` actions are carried out. Other types and malformed entries are skipped
    // here but remain in `actions`, which is stored with the assistant's message.
    for (const auto& action : actions) {
        if (!action.is_object()) continue;
        auto type = action.find("type");
        if (type == action.end() || !type->is_string() || type->get<std::string>() != "create_cluster") continue;
        // A missing or non-string value takes the fallback, so an action with nothing but its type
        // still makes a cluster, called "New Cluster".
        auto text_or = [&](const char* key, const char* fallback) {
            auto it = action.find(key);
            return it != action.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
        };
        Json ids = Json::array();
        if (auto m = action.find("meetingIds"); m != action.end() && m->is_array())
            for (const auto& id : *m)
                if (id.is_string()) ids.push_back(id);
        const std::int64_t now = now_millis();
        // The lock is taken anew for each action and released at the end of the pass. A failed
        // lock or insert is ignored, so one bad action does not lose the others or the messages
        // stored below.
        auto conn = db.conn.lock();
        if (!conn) continue;
        (void)(*conn)->execute("INSERT INTO legacy_clusters (id, name, colour, meeting_ids, description, tags, created_at, "
                               "updated_at) VALUES (?,?,?,?,?,?,?,?)",
                               uuid_v4(), text_or("name", "New Cluster"), text_or("colour", "#6366f1"), dump_json(ids), "",
                               "[]", now, now);
    }

    // The answer has already been produced by now, so a failure to store the turn does not turn
    // the command into an error. The user's row goes in first, with an empty action list.
    if (auto conn = db.conn.lock()) {
        const char* insert = "INSERT INTO legacy_graph_chat (id, role, content, actions, created_at) VALUES (?,?,?,?,?)";
        (void)(*conn)->execute(insert, uuid_v4(), "user", message, "[]", now_millis());
        (void)(*conn)->execute(insert, uuid_v4(), "assistant", reply_text, dump_json(sorted_json(actions)), now_millis());
    }
    return Json(nullptr);
}

// Returns the whole stored conversation, oldest first and without a limit. A failed lock, prepare
// or step ends the command, whereas a row of unexpected types is only left out.
Result<Json> graph_get_chat_history(Invocation& inv) {
    auto conn = QTRY(inv.state<db::DbState>("state").conn.lock());
    auto stmt = QTRY(conn->prepare("SELECT id, role, content, actions, created_at FROM legacy_graph_chat ORDER BY created_at ASC"));
    Json out = Json::array();
    for (;;) {
        auto has = QTRY(stmt.step());
        if (!has) break;
        // Id, role and content must be text. Actions and creation time may be null, but if present
        // must be text and an integer.
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT || stmt.column_type(2) != SQLITE_TEXT ||
            !(stmt.is_null(3) || stmt.column_type(3) == SQLITE_TEXT) ||
            !(stmt.is_null(4) || stmt.column_type(4) == SQLITE_INTEGER))
            continue;
        Json j = Json::object();
        j["id"] = stmt.get_text(0);
        j["role"] = stmt.get_text(1);
        j["content"] = stmt.get_text(2);
        Json actions = nullptr;
        if (!stmt.is_null(3)) {
            // Unreadable action text becomes null, so the message itself still reaches the caller.
            actions = Json::parse(stmt.get_text(3), nullptr, false);
            if (actions.is_discarded()) actions = nullptr;
        }
        j["actions"] = std::move(actions);
        j["createdAt"] = stmt.is_null(4) ? Json(nullptr) : Json(stmt.get_int(4));
        out.push_back(std::move(j));
    }
    return out;
}

// Answers a question from the chosen meetings' short summaries and transcript openings. Nothing is
// stored, and the answer text is not returned.
Result<Json> graph_cluster_query(Invocation& inv) {
    auto ids = inv.arg<std::vector<std::string>>("meetingIds");
    auto question = inv.arg<std::string>("question");
    auto request_id = inv.opt<std::string>("requestId");
    auto& db = inv.state<db::DbState>("state");
    (void)inv.state<llm::LlmState>("llm_state");
    std::string context;
    for (const auto& id : ids) {
        // Both are declared outside the locked block so that the text is assembled after the lock
        // is released; each meeting takes the lock separately.
        std::optional<std::string> tldr;
        std::string transcript;
        {
            auto conn = QTRY(db.conn.lock());
            // A failed query leaves `tldr` unset, and the meeting then contributes its transcript
            // alone.
            if (auto t = conn->query_text("SELECT tldr FROM legacy_summaries WHERE meeting_id=?", id)) tldr = *t;
            transcript = read_meeting_transcript_text(*conn, id);
        }
        if (tldr) context += "Meeting " + id + ": " + *tldr + "\n";
        context += "Transcript: " + std::string(first_characters(transcript, 500)) + "\n\n";
    }
    llm::RouterRequest req;
    req.task = llm::RouterTask::Qna;
    req.system = "You are a meeting assistant. Answer concisely in plain text. Max 150 words.";
    // Two limits apply: 500 characters per transcript and 4000 for the whole context. Without
    // summaries a full block is 12 + 500 + 2 = 514 characters, so seven take 3598 and the eighth
    // keeps only 402. Earlier ids therefore have priority.
    req.messages.push_back({llm::Role::User, "You have transcripts from " + std::to_string(ids.size()) +
                                                 " meetings. Answer: \"" + std::string(first_characters(question, 300)) +
                                                 "\"\n\nContext:\n" + std::string(first_characters(context, 4000))});
    req.maxTokens = 300;
    req.temperature = 0.5f;
    // The completed answer is dropped here; QTRY serves only to pass a failure on to the caller.
    QTRY(llm::router_stream_complete(inv.app(), req, llm::StreamTarget{kChatEvent, request_id, true}));
    return Json(nullptr);
}

// The summary text of the chosen meetings, as the on-device model gets it.
Result<std::string> summaries_text(db::DbState& db, const std::vector<std::string>& ids) {
    // Every id gets a block, even if its meeting or summary is not found: the absent parts stay
    // empty strings. Only a failed lock ends the whole call.
    std::string text;
    for (const auto& id : ids) {
        std::string title, tldr;
        std::vector<std::string> key_points;
        {
            auto conn = QTRY(db.conn.lock());
            if (auto t = conn->query_text("SELECT title FROM legacy_meetings WHERE id=?", id); t && *t) title = **t;
            if (auto stmt = conn->prepare("SELECT tldr, key_points FROM legacy_summaries WHERE meeting_id=?")) {
                stmt->bind(1, id);
                if (auto has = stmt->step(); has && *has) {
                    if (stmt->column_type(0) == SQLITE_TEXT) tldr = stmt->get_text(0);
                    if (stmt->column_type(1) == SQLITE_TEXT) {
                        Json points = Json::parse(stmt->get_text(1), nullptr, false);
                        // Key points are taken all or not at all: ["a", "b"] gives both, while
                        // ["a", 3] gives none, since a single non-string entry rejects the list.
                        bool strings = points.is_array();
                        if (strings)
                            for (const auto& p : points) strings = strings && p.is_string();
                        if (strings)
                            for (const auto& p : points) key_points.push_back(p.get<std::string>());
                    }
                }
            }
        }
        std::string joined;
        for (size_t i = 0; i < key_points.size(); ++i) joined += (i ? ", " : "") + key_points[i];
        text += title + ": " + tldr + "\nKey: " + joined + "\n\n";
    }
    // The cut is made on the joined text, so with many meetings the last ones are shortened or
    // lost first.
    return std::string(first_characters(text, 4000));
}

// Calls the local runner directly instead of the router. The summaries are collected first, so
// their locks are gone before the wait, and the finished text is not returned: success is null,
// failure the runner's error.
Result<Json> graph_cluster_summary(Invocation& inv) {
    auto ids = inv.arg<std::vector<std::string>>("meetingIds");
    auto& db = inv.state<db::DbState>("state");
    auto& llm_state = inv.state<llm::LlmState>("llm_state");
    const std::string summaries = QTRY(summaries_text(db, ids));
    const std::string user = "Summarise key themes across these " + std::to_string(ids.size()) +
                             " meetings. Return JSON: {\"overview\": string, \"commonThemes\": [string], "
                             "\"progressAcrossMeetings\": string}\n\nSummaries:\n" + summaries;
    QTRY(llm::run_local_completion(inv.app(),
                                   "You are a meeting assistant. Summarise across meetings. Respond with valid JSON only.",
                                   user, 300, 90, "llm:progress", llm_state));
    return Json(nullptr);
}

}  // namespace

// The length test counts bytes, not characters: "Q3 Budget Review" gives "budget" and "review"
// because "q3" has 2 bytes, but a two-letter accented word can pass with 4. Repeated words are
// kept, and the result may be empty.
std::vector<std::string> cluster_name_keyword_tags(std::string_view name) {
    std::vector<std::string> out;
    // `words` returns strings of its own, so they outlive the temporary lower-cased name and can
    // be moved out.
    for (auto& w : words(lower_case(name))) {
        if (w.size() < 3) continue;
        out.push_back(std::move(w));
        if (out.size() == 4) break;
    }
    return out;
}

namespace {

// A model failure never becomes an error of this command: it is logged by kind and answered with
// words from the cluster's name.
Result<Json> graph_generate_tags(Invocation& inv) {
    auto name = inv.arg<std::string>("name");
    auto description = inv.arg<std::string>("description");
    (void)inv.state<llm::LlmState>("llm_state");
    llm::RouterRequest req;
    req.task = llm::RouterTask::Tagging;
    req.system = "You are a tag generation assistant. Respond only with valid JSON.";
    req.messages.push_back({llm::Role::User, "Suggest 5 short topic tags for a meeting cluster called '" + name +
                                                 "'. Description: " + description +
                                                 ". Return JSON: {\"tags\": [\"tag1\", \"tag2\", ...]}"});
    req.maxTokens = 150;
    req.temperature = 0.3f;
    req.responseFormat = llm::ResponseFormat::Json;
    auto fallback = [&] {
        Json out = Json::array();
        for (const auto& t : cluster_name_keyword_tags(name)) out.push_back(t);
        return out;
    };
    auto answer = llm::router_complete(inv.app(), req);
    if (!answer) {
        const std::string& f = answer.error();
        // The router's error prefixes choose the log level: a budget stop is information, being
        // offline is debug, and the rest is a warning. For a budget stop only the first line is
        // logged, without a trailing carriage return.
        if (f.starts_with("BUDGET_WARN:") || f.starts_with("BUDGET_BLOCKED:")) {
            std::string first = f.substr(0, f.find('\n'));
            if (!first.empty() && first.back() == '\r') first.pop_back();
            log::info(kGraphLogTarget, "graph_generate_tags skipped (budget): {}", first);
        } else if (f.starts_with("OFFLINE_FAILURE:")) {
            log::debug(kGraphLogTarget, "graph_generate_tags queued offline");
        } else {
            log::warn(kGraphLogTarget, "graph_generate_tags LLM failed: {}", f);
        }
        return fallback();
    }
    Json tags = Json::array();
    if (auto obj = json_object_in(answer->content)) {
        if (auto arr = obj->find("tags"); arr != obj->end() && arr->is_array()) {
            for (const auto& t : *arr) {
                if (!t.is_string()) continue;
                tags.push_back(lower_case(trim_white_space(t.get<std::string>())));
                // The prompt asks for 5 tags, but up to 6 are accepted before the rest is ignored.
                if (tags.size() == 6) break;
            }
        }
    }
    // An empty array covers a reply without JSON, one without a "tags" array and one whose array
    // holds no strings.
    return tags.empty() ? fallback() : tags;
}

Result<Json> graph_get_logs(Invocation& inv) {
    auto& llm_state = inv.state<llm::LlmState>("llm_state");
    auto lines = llm_state.log_lines();
    Json out = Json::array();
    // The comparison comes first because the subtraction is unsigned and would wrap for short
    // logs. With 25 lines it starts at index 5; with 8 it starts at 0.
    const size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
    for (size_t i = from; i < lines.size(); ++i) out.push_back(lines[i]);
    return out;
}

}  // namespace

// Commands that call a model are registered as async, and the two that only read stored rows or
// log lines as sync.
void register_chat_commands(lib::CommandRegistry& registry) {
    registry.async("graph_ai_chat", graph_ai_chat);
    registry.sync("graph_get_chat_history", graph_get_chat_history);
    registry.async("graph_cluster_query", graph_cluster_query);
    // Up to 90 s of local model time: run where a blocking wait is allowed, not on the thread
    // that serves the other synchronous commands.
    registry.async("graph_cluster_summary", graph_cluster_summary);
    registry.async("graph_generate_tags", graph_generate_tags);
    registry.sync("graph_get_logs", graph_get_logs);
}

}  // namespace quorlen::graph
