#pragma once
// Topic analysis of first-generation meetings: topics from the model (or, failing that, from
// word counts) and automatic links between meetings that share enough of them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db_state.h"
#include "llm/types.h"

namespace quorlen::lib {
class AppHandle;
class CommandRegistry;
}  // namespace quorlen::lib

namespace quorlen::graph {

// Asks a model for one whole answer; the error text keeps the router's prefixes.
using Completer = std::function<Result<std::string>(const llm::RouterRequest&)>;

struct TopicRow {
    std::string id;
    std::string meeting_id;
    std::string topic;
    double weight = 0.5;
    std::string source;
    std::int64_t created_at = 0;
};

// The meeting's transcript lines in time order, joined by blanks, cut to 2000 characters.
std::string read_meeting_transcript_text(db::Connection& conn, const std::string& meeting_id);
// At most 7 of the most frequent words of 4 bytes or more outside the stop words.
std::vector<TopicRow> extract_keyword_topics(std::string_view transcript, const std::string& meeting_id);
// The request the analysis sends for a transcript.
llm::RouterRequest topic_request(std::string_view transcript);
// Replaces the meeting's topics and automatic links; blocks for the model's answer. False when
// the model gave no usable answer and word counts stood in for its topics.
Result<bool> analyse_meeting_topics(db::DbState& db, const std::string& meeting_id, const Completer& complete);

// The completer the analysis commands use (the router in the program; tests set their own).
void set_topic_completer(Completer completer);
void register_analysis_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::graph
