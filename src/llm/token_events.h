#pragma once
// Events to the front end from the language-model code: the event-name rule of the shell and
// the token-stream payload {done, error?, token}.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "lib/fwd.h"

namespace quorlen::llm {

// Letters, digits, "-", "/", ":" and "_" only (and at least one character).
bool is_valid_event_name(std::string_view name);

// Sends the event, or refuses an illegal name without sending anything.
Status emit_checked(const lib::AppHandle& app, std::string_view name, const Json& payload);

Json token_stream_event(std::string_view token, bool done, std::optional<std::string> error = std::nullopt);
Status emit_text_event(const lib::AppHandle& app, std::string_view name, const Json& payload);

}  // namespace quorlen::llm
