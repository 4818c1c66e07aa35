#pragma once
// What the routed meeting features share: transcript lines in the prompt format, yes/no and
// style settings, the JSON object of a model's answer, the routed call of a feature and its
// announcement.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/fwd.h"
#include "llm/types.h"

namespace quorlen::llm {

inline constexpr const char* kLlmCompleteEvent = "llm:complete";

// "[mm:ss] Speaker: text"; minutes grow past 59, a missing or non-positive time reads 00:00.
std::string format_transcript_for_prompt(std::optional<std::int64_t> timestamp_ms, std::string_view speaker,
                                         std::string_view text);

// The meeting's transcript lines in time order (at most `limit`, each text cut to `cut_bytes`
// when given). A failure at any step is the database's error: a partial transcript is never
// handed on.
Result<std::vector<std::string>> read_transcript_lines(db::Connection& conn, const std::string& meeting_id,
                                                       std::optional<int> limit, std::optional<std::size_t> cut_bytes);

// A yes/no setting of app_settings; anything unreadable is yes.
bool legacy_get_setting(const lib::AppHandle& app, const std::string& key);
// A string setting of app_settings, or nothing.
std::optional<std::string> read_string_setting(const lib::AppHandle& app, const std::string& key);

// The JSON object of a model's answer, or the error "Failed to read {what}: ...".
Result<Json> read_answer_object(std::string_view content, std::string_view what);

// Members of a parsed answer: a string or "", the string elements of an array.
std::string string_member(const Json& object, const char* key, std::string fallback = "");
Json string_array_member(const Json& object, const char* key);

Result<Guarded<db::Connection>::Lock> lock_meeting_db(const lib::AppHandle& app);

std::int64_t unix_millis_or_zero();

// The items with `sep` between them.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);
// A stored JSON array of strings; empty when the text is no such array (one non-string spoils it).
std::vector<std::string> stored_string_list(const std::string& json_text);

// The routed request of a meeting feature: one user message, the feature's voice.
RouterRequest meeting_request(RouterTask task, std::string system, std::string prompt, std::uint32_t max_tokens,
                              float temperature, const std::optional<std::string>& voice_override);
// The feature's routed call, streamed under `stream_event` when given; a failure is logged under
// the command's name and handed back as it is.
Result<CompletionResponse> routed_meeting_call(const lib::AppHandle& app, RouterRequest request, std::string_view command,
                                               const std::optional<std::string>& stream_event = std::nullopt);
// A prompt whose one part (a transcript, the meetings of a report) may be shortened to fit the
// model's context window: `whole` is that part as sent when it fits, `lines` what it is cut from.
inline constexpr const char* kTranscriptShortenedEvent = "llm:transcript-shortened";
inline constexpr const char* kTranscriptShortenedNote =
    "Note: the transcript was too long for the model and was shortened; the middle of it was left out.";
struct FittedPrompt {
    std::string before;
    std::string whole;
    std::vector<std::string> lines;
};
struct FittedAnswer {
    CompletionResponse answer;
    bool shortened = false;
};
// The routed call of `request` with one user message: `prompt.before` + the part. The part is
// shortened beforehand when the program's own count says the request cannot fit the model's
// context window (a local model's, or the catalogue's for a cloud model), and again when the
// provider refuses the request for its size, as often as a shorter part can still help.
Result<FittedAnswer> routed_call_within_context(const lib::AppHandle& app, RouterRequest request,
                                                const FittedPrompt& prompt, std::string_view command);

// "llm:complete" with the one member that names what was made.
void emit_llm_complete(const lib::AppHandle& app, const char* key, const Json& value);

}  // namespace quorlen::llm
