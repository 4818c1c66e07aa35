#pragma once
// What the routed meeting features share: transcript lines in the prompt format, yes/no and
// style settings, the JSON object of a model's answer, and the routed call of a feature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "llm/types.h"

namespace quorlen::lib {
class AppHandle;
}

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

}  // namespace quorlen::llm
