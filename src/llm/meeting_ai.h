#pragma once
// The routed meeting features: summary, chat, report, preparation brief and tag suggestions.
// Each returns its command's JSON result or the error text (router prefixes unchanged).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/fwd.h"

namespace quorlen::llm {

// Who asks for a summary: the user, or the program itself after a transcription.
enum class SummaryAsker { User, Program };
// One call for everyone who asks while it is made: they all get its summary or its failure.
Result<Json> summarise_meeting(const lib::AppHandle& app, const std::string& meeting_id,
                               const std::optional<std::string>& voice_override,
                               const std::optional<std::string>& transcript_override,
                               SummaryAsker asker = SummaryAsker::User);
// Where the meeting's latest summary of this program run stands, as llm_summary_status answers
// and "llm:summary-status" tells each change: {meetingId, state: "none" | "running" | "failed" |
// "done", automatic (the program asked), error (when failed), at (unix ms)}.
inline constexpr const char* kSummaryStatusEvent = "llm:summary-status";
Json summary_status(const lib::AppHandle& app, const std::string& meeting_id);
// Reads a model's summary answer, stores it as the meeting's summary and announces it; the same
// step for a direct answer and for one a retry of the outage queue delivers later.
inline constexpr const char* kSummaryFollowUp = "meetingSummary";
// A summary made from a shortened transcript says so in a last key point and in its result
// (`transcriptShortened`).
Result<Json> store_summary_answer(const lib::AppHandle& app, const std::string& meeting_id, std::string_view content,
                                  bool transcript_shortened = false);
// `request_id` tags the answer's token events and lets llm_cancel_stream stop it. An answer cut
// short keeps what came, stored and returned with the cut-off note ("cutOff" in the result).
Result<Json> chat_about_meeting(const lib::AppHandle& app, const std::string& meeting_id, const std::string& message,
                                const Json& history, const std::optional<std::string>& voice_override,
                                const std::optional<std::string>& request_id = std::nullopt);
Result<Json> generate_report(const lib::AppHandle& app, const std::vector<std::string>& meeting_ids,
                             const std::string& report_type, const std::optional<std::string>& voice_override);
// A report answer a retry of the outage queue delivers: `subject` names the meetings and the
// report type the request was made for; stored and announced like a direct one.
inline constexpr const char* kReportFollowUp = "meetingReport";
Result<Json> store_queued_report(const lib::AppHandle& app, const std::string& subject, std::string_view content);
Result<Json> prepare_meeting(const lib::AppHandle& app, const Json& calendar_event,
                             const std::vector<std::string>& previous_meetings,
                             const std::vector<std::string>& relevant_notes,
                             const std::optional<std::string>& voice_override);
Json suggest_tags(const lib::AppHandle& app, const std::string& workspace_id, const std::string& node_name,
                  const std::string& content_summary, const std::vector<std::string>& existing_tags);
// The command answers with keywords at once when the model cannot; a model answer that a retry of
// the outage queue delivers later is announced as "llm:tag-suggestions" {workspaceId, nodeName,
// suggestions}. An answer that holds no tag list is an error (logged by the queue).
inline constexpr const char* kTagSuggestionsFollowUp = "tagSuggestions";
inline constexpr const char* kTagSuggestionsEvent = "llm:tag-suggestions";
Status deliver_queued_tag_suggestions(const lib::AppHandle& app, const std::string& subject, std::string_view content);

struct TagSuggestion {
    std::string name;
    std::string reason;
};
// Up to five frequent words of the summary (stop words, short words and existing tags left out).
std::vector<TagSuggestion> extract_keyword_tags(std::string_view summary, const std::vector<std::string>& existing_tags);

// The memory section of a prompt ("{heading}\n{context}\n\n"), empty when the memory has none.
std::string memory_section(const lib::AppHandle& app, const std::string& query, std::uint32_t budget,
                           std::string_view heading, std::string_view what, const std::string& subject);
std::string trim_text(std::string_view s);

void register_meeting_ai_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::llm
