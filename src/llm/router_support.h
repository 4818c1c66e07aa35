#pragma once
// Router pieces the routed features share beside router.h: the memory context as connected by
// the memory area, and the log line of a failed routed call.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lib/fwd.h"

namespace quorlen::llm {

// The packed memory passages for a query (blank until the memory area connects its hook).
Result<std::string> memory_context(const lib::AppHandle& app, const std::string& query, std::uint32_t budget_tokens);

// Logs a failed routed call of a feature: budget stops at info, queued calls at debug, the
// rest as warnings.
void log_router_failure(std::string_view context, std::string_view error_text);

}  // namespace quorlen::llm
