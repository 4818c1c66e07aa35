/*
 * Gives each meeting weighted topics and links meetings that share enough of them. The transcript
 * goes to a completer, and a word count supplies the topics when the reply fails or holds no list.
 * Either result goes through one replacement step, which rewrites the meeting's topic rows and
 * then its automatic links. The source stored with a topic, "llm" or "keyword", decides whether a
 * later bulk run picks the meeting up again. Late answers from the outage queue use the same
 * parser and replacement, through a handler set when the commands are registered. The database
 * lock is released while the model is asked.
 */
#include "graph/analysis.h"
#include "graph/graph.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "lib/command.h"
#include "lib/app.h"
#include "llm/chat_template.h"
#include "llm/cloud_queue.h"
#include "llm/router.h"
#include "text/unicode_text.h"

namespace quorlen::graph {

namespace {

// Ties a queued request to its handler: analyse_meeting_topics puts it in the request and
// register_analysis_commands registers under it, so both must use this constant.
constexpr const char* kTopicsFollowUp = "meetingTopics";

// Guards the slot below; hold it for each read or write of completer_slot().
std::mutex completer_mutex;
Completer& completer_slot() {
    static Completer slot;
    return slot;
}
// The completer set by tests, else the router for this application.
Completer current_completer(const lib::AppHandle& app) {
    {
        // Returns a copy made under the lock. A completer replaced later does not affect a run
        // that already has its own.
        std::lock_guard<std::mutex> lock(completer_mutex);
        if (completer_slot()) return completer_slot();
    }
    // Captures `app` by value because the returned function outlives this call.
    return [app](const llm::RouterRequest& request) -> Result<std::string> {
        auto answer = llm::router_complete(app, request);
        if (!answer) return fail(answer.error());
        return std::move(answer->content);
    };
}

// Model topics from a reply, or nullopt when the reply holds no usable list.
std::optional<std::vector<TopicRow>> model_topics(const std::string& reply, const std::string& meeting_id) {
    auto span = llm::extract_json_from_reply(reply);
    if (!span) return std::nullopt;
    // The false argument turns off exceptions, so malformed text comes back as a discarded value,
    // tested on the next line.
    Json parsed = Json::parse(*span, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto it = parsed.find("topics");
    // An empty array counts as no list, which sends the caller to the word count.
    if (it == parsed.end() || !it->is_array() || it->empty()) return std::nullopt;
    const std::int64_t now = now_millis();
    std::vector<TopicRow> rows;
    for (const auto& element : *it) {
        // A bad element is skipped and the rest of the list is kept.
        if (!element.is_object()) continue;
        auto topic = element.find("topic");
        if (topic == element.end() || !topic->is_string()) continue;
        auto weight = element.find("weight");
        // A missing or non-numeric weight becomes 0.5. Numbers are held between 0.1 and 1.0, so 0
        // is stored as 0.1 and 7 as 1.0.
        double w = 0.5;
        if (weight != element.end() && weight->is_number()) w = std::clamp(weight->get<double>(), 0.1, 1.0);
        // Lower-cased so that the same topic from two meetings compares equal when links are
        // built.
        rows.push_back({uuid_v4(), meeting_id, lower_case(topic->get<std::string>()), w, "llm", now});
    }
    return rows;
}

}  // namespace

// Joins the meeting's lines in time order with single spaces and cuts the result to 2000
// characters. If the query cannot be prepared the text is empty, which analyse_meeting_topics
// treats as too short. The caller must hold the connection lock.
std::string read_meeting_transcript_text(db::Connection& conn, const std::string& meeting_id) {
    auto stmt = conn.prepare("SELECT text FROM legacy_transcript_lines WHERE meeting_id=? ORDER BY timestamp ASC");
    if (!stmt) return {};
    stmt->bind(1, meeting_id);
    std::string joined;
    bool first = true;
    for (;;) {
        auto has = stmt->step();
        if (!has || !*has) break;
        // Skipped before the separator is added, so a row without text leaves no double space.
        if (stmt->column_type(0) != SQLITE_TEXT) continue;
        if (!first) joined += ' ';
        joined += stmt->get_text(0);
        first = false;
    }
    return std::string(first_characters(joined, 2000));
}

// Counts the words of the lower-cased transcript and returns up to seven, most frequent first. A
// transcript with no word that qualifies gives an empty list.
std::vector<TopicRow> extract_keyword_topics(std::string_view transcript, const std::string& meeting_id) {
    const std::string text = lower_case(transcript);
    std::map<std::string, int> counts;
    std::string word;
    auto end_word = [&] {
        // size() counts UTF-8 bytes, so an ASCII word needs four letters to count. The word is
        // cleared whether or not it was counted, so the next one starts empty.
        if (word.size() >= 4 && !text::is_topic_stop_word(word)) ++counts[word];
        word.clear();
    };
    text::for_each_character(text, [&](UChar32 c, std::string_view piece) {
        // Anything not alphabetic ends the word, digits and hyphens included: "q3-forecast" yields
        // "q", which is too short, and "forecast". A negative `c` is not a valid character and
        // ends the word too.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) word += piece;
        else end_word();
    });
    // Counts a last word that runs to the end of the text with no separator after it.
    end_word();
    std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());
    // The map is already in byte order and the sort is stable, so equal counts keep that order and
    // the cut to seven is repeatable. Counts of budget 3, design 5 and launch 3 come out as
    // design, budget, launch.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (ordered.size() > 7) ordered.resize(7);
    std::vector<TopicRow> rows;
    // Five occurrences give full weight: 3 becomes 0.6, and 5 or more becomes 1.0. Dividing by 5.0
    // and not 5 keeps the fraction.
    for (const auto& [w, n] : ordered)
        rows.push_back({uuid_v4(), meeting_id, w, std::min(n / 5.0, 1.0), "keyword", now_millis()});
    return rows;
}

// Builds the extraction prompt. Its JSON shape, a "topics" array of objects with "topic" and
// "weight", is what model_topics looks for, so the two must change together. The transcript is cut
// again here, to 1500 characters, so the word count can see more text than the model.
llm::RouterRequest topic_request(std::string_view transcript) {
    llm::RouterRequest req;
    req.task = llm::RouterTask::Tagging;
    req.system = "You are a topic extraction assistant. Respond only with valid JSON.";
    req.messages.push_back({llm::Role::User,
                            "Extract 5-10 key topics from this meeting transcript. Return JSON: "
                            "{\"topics\": [{\"topic\": string, \"weight\": 0.0-1.0}]}\nTranscript: " +
                                std::string(first_characters(transcript, 1500))});
    req.maxTokens = 300;
    req.temperature = 0.3f;
    req.responseFormat = llm::ResponseFormat::Json;
    // The request claims no consent to go over a budget warning; analyse_meeting_topics handles a
    // refusal on that ground by counting words.
    req.userConfirmedOverWarn = false;
    return req;
}

namespace {

// The meeting's topics and its automatic links replaced by these topics.
Status replace_meeting_topics(db::DbState& db, const std::string& meeting_id, const std::vector<TopicRow>& topics) {
    // The meeting's topics are replaced in one transaction: a failure keeps the earlier ones.
    {
        // The lock is taken three times in this function, and each scope releases it before the
        // next begins. The topics are committed before the links are touched, so a failure further
        // down leaves new topics with the earlier links.
        auto conn = QTRY(db.conn.lock());
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            QTRY(c.execute("DELETE FROM legacy_meeting_topics WHERE meeting_id=?", meeting_id));
            for (const auto& t : topics)
                QTRY(c.execute("INSERT INTO legacy_meeting_topics (id, meeting_id, topic, weight, source, created_at) "
                               "VALUES (?,?,?,?,?,?)",
                               t.id, t.meeting_id, t.topic, t.weight, t.source, t.created_at));
            return {};
        }));
    }

    // Reads the topics of all meetings, including those just written. The set removes duplicates
    // within a meeting, so a repeated topic cannot raise the link strength.
    std::map<std::string, std::set<std::string>> by_meeting;
    {
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT meeting_id, topic FROM legacy_meeting_topics"));
        for (;;) {
            auto has = stmt.step();
            if (!has || !*has) break;
            if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
            by_meeting[stmt.get_text(0)].insert(lower_case(stmt.get_text(1)));
        }
    }

    // The automatic links are replaced in one transaction too; manual links stay.
    auto conn = QTRY(db.conn.lock());
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        // Both columns are checked because a link is stored once, with whichever meeting was
        // analysed as its source. Looking only at the source would leave old links made from the
        // other side.
        QTRY(c.execute("DELETE FROM legacy_meeting_links WHERE (source_meeting_id=? OR target_meeting_id=?) AND "
                       "link_type='auto'",
                       meeting_id, meeting_id));
        // A meeting left without topics has no entry in the map. Its empty set shares nothing, so
        // its old automatic links go and no new ones are made.
        const std::set<std::string> own = by_meeting.count(meeting_id) ? by_meeting[meeting_id] : std::set<std::string>{};
        for (const auto& [other, theirs] : by_meeting) {
            if (other == meeting_id) continue;
            Json shared = Json::array();
            for (const auto& t : own)
                if (theirs.contains(t)) shared.push_back(t);
            // Strength is the number of shared topics divided by the larger set. With 7 and 5
            // topics, one shared gives 1/7, about 0.14, and no link; two give 2/7, about 0.29, and
            // a link. Using the larger set keeps a meeting with few topics from linking strongly
            // to one with many.
            const size_t larger = std::max(own.size(), theirs.size());
            if (larger == 0) continue;
            const double strength = static_cast<double>(shared.size()) / static_cast<double>(larger);
            if (strength < 0.15) continue;
            QTRY(c.execute("INSERT OR REPLACE INTO legacy_meeting_links (id, source_meeting_id, target_meeting_id, "
                           "strength, shared_topics, link_type, created_at) VALUES (?,?,?,?,?,?,?)",
                           uuid_v4(), meeting_id, other, strength, shared.dump(), "auto", now_millis()));
        }
        return {};
    }));
    return {};
}

}  // namespace

// True means nothing is left to do: the model gave topics, or the transcript is too short to ask
// about. False means the model gave none and the meeting should be analysed again. An error means
// that the database could not be locked or written.
Result<bool> analyse_meeting_topics(db::DbState& db, const std::string& meeting_id, const Completer& complete) {
    std::string transcript;
    {
        // The scope ends the lock before the model is called, so a slow answer does not block
        // other users of the database.
        auto conn = QTRY(db.conn.lock());
        transcript = read_meeting_transcript_text(*conn, meeting_id);
    }
    // Under 20 bytes the model is not asked, and topics and links already stored stay as they are.
    if (transcript.size() < 20) return true;

    std::vector<TopicRow> topics;
    auto request = topic_request(transcript);
    // An answer that comes only on a retry of the outage queue still replaces the keyword topics.
    request.followUp = llm::QueuedFollowUp{kTopicsFollowUp, meeting_id};
    // An empty completer is turned into an error, so it takes the same word-count path as a failed
    // call.
    auto reply = complete ? complete(request) : Result<std::string>(fail("no model is available"));
    if (!reply) {
        const std::string& e = reply.error();
        // The prefix of the error text tells the cases apart, so it must stay in step with the
        // code that produces these errors. It changes only the log level and wording; each failure
        // falls back to the word count.
        if (e.starts_with("BUDGET_WARN:") || e.starts_with("BUDGET_BLOCKED:")) {
            log::info(kGraphLogTarget, "graph topic extraction skipped for {} (budget): {}", meeting_id,
                      e.substr(0, e.find_first_of("\r\n")));
        } else if (e.starts_with("OFFLINE_FAILURE:")) {
            log::debug(kGraphLogTarget, "graph topic extraction queued offline for {}", meeting_id);
        } else {
            log::warn(kGraphLogTarget, "graph topic extraction LLM failed for {}: {}", meeting_id, e);
        }
        topics = extract_keyword_topics(transcript, meeting_id);
    } else if (auto from_model = model_topics(*reply, meeting_id)) {
        topics = std::move(*from_model);
    } else {
        log::warn(kGraphLogTarget, "graph topic extraction for {}: the model's answer holds no topic list", meeting_id);
        topics = extract_keyword_topics(transcript, meeting_id);
    }
    // Keyword topics stand in after a failed or unusable answer: the meeting stays to be analysed.
    const bool answered = !topics.empty() && topics.front().source == "llm";
    // Also runs with an empty list, which clears the meeting's earlier topics and automatic links.
    QCHECK(replace_meeting_topics(db, meeting_id, topics));
    return answered;
}

// Passing an empty completer restores the router, because current_completer uses the slot only
// when it holds something.
void set_topic_completer(Completer completer) {
    std::lock_guard<std::mutex> lock(completer_mutex);
    completer_slot() = std::move(completer);
}

namespace {

// Analyses the meetings one after another, each given as an id and a title. It takes its arguments
// by value because the command that starts it may return first.
void graph_analysis_worker(lib::AppHandle app, std::vector<std::pair<std::string, std::string>> meetings) {
    // Shared ownership keeps the database state alive for the whole run. If it is missing, each
    // meeting is counted as failed and the final event is still sent.
    auto db = app.states().get_shared<db::DbState>();
    const auto total = meetings.size();
    const Completer complete = current_completer(app);
    size_t failed = 0;
    for (size_t i = 0; i < total; ++i) {
        // Sent before the meeting is analysed, so "processed" counts those already finished: three
        // meetings report 0, 1 and 2, and the closing event reports 3.
        app.emit("graph:analysis_progress",
                 Json{{"processed", i}, {"total", total}, {"currentMeeting", meetings[i].second}, {"complete", false}});
        auto done = db ? analyse_meeting_topics(*db, meetings[i].first, complete) : Result<bool>(fail("database not ready"));
        // An error is logged and the loop goes on, so one meeting cannot stop the rest.
        if (!done) log::error(kGraphLogTarget, "[graph] analyse error for {}: {}", meetings[i].first, done.error());
        if (!done || !*done) ++failed;
    }
    // `failed` counts the meetings left to analyse again: no usable answer from the model.
    app.emit("graph:analysis_progress", Json{{"processed", total},
                                             {"total", total},
                                             {"currentMeeting", nullptr},
                                             {"complete", true},
                                             {"linksCreated", 0},
                                             {"failed", failed}});
}

}  // namespace

void register_analysis_commands(lib::CommandRegistry& registry) {
    // Handles answers that arrive after the original call has ended. An unusable one returns an
    // error and leaves the stored topics alone; there is no word count here, as the first attempt
    // already did it.
    llm::set_queued_answer_handler(kTopicsFollowUp, [](const lib::AppHandle& app, const std::string& meeting_id,
                                                      const llm::CompletionResponse& answer) -> Status {
        auto topics = model_topics(answer.content, meeting_id);
        if (!topics) return fail("the answer holds no topics");
        auto* db = app.states().get<db::DbState>();
        if (!db) return fail("database not ready");
        return replace_meeting_topics(*db, meeting_id, *topics);
    });
    // Only collects the meetings and starts the worker, then returns null. Progress and the count
    // of failures reach the caller through graph:analysis_progress events.
    registry.sync("graph_analyse_all", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        std::vector<std::pair<std::string, std::string>> meetings;
        {
            // The lock is held just while the list is read and is released before the worker,
            // which needs it too, is started.
            auto conn = QTRY(state.conn.lock());
            // A meeting counts as analysed once the model gave its topics; topics the word count
            // stood in with (after a failed or unusable answer) leave it to analyse again.
            auto stmt = QTRY(conn->prepare("SELECT m.id, COALESCE(m.title, 'Untitled') FROM legacy_meetings m WHERE NOT "
                                           "EXISTS (SELECT 1 FROM legacy_meeting_topics WHERE meeting_id = m.id AND "
                                           "COALESCE(source, '') <> 'keyword')"));
            for (;;) {
                auto has = stmt.step();
                if (!has || !*has) break;
                if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
                meetings.emplace_back(stmt.get_text(0), stmt.get_text(1));
            }
        }
        // On the runtime, which joins the analysis at shutdown before the event bus it reports to goes.
        auto app = inv.app();
        // The lambda is mutable so that the meeting list can be moved out of it into the worker
        // and not copied.
        if (!app.runtime().spawn_blocking([app, meetings = std::move(meetings)]() mutable { graph_analysis_worker(app, std::move(meetings)); }))
            return fail("could not start the analysis: the application is shutting down");
        return Json(nullptr);
    });
    // Runs where a blocking wait is allowed, never on the thread that serves the other commands.
    registry.async("graph_analyse_one", [](lib::Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        // QCHECK passes on errors only. A meeting that got word-count topics also ends in null, so
        // the caller cannot tell it from one the model answered.
        QCHECK(analyse_meeting_topics(state, meeting_id, current_completer(inv.app())));
        return Json(nullptr);
    });
}

}  // namespace quorlen::graph
