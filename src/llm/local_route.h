#pragma once
// The on-device road of the router: the request in the model family's chat format, one run of
// the local engine, the output cleaned, and one run on the built-in model when a downloaded
// model printed nothing.
#include <optional>
#include <string>

#include "core/result.h"
#include "lib/fwd.h"
#include "llm/types.h"

namespace quorlen::llm {

inline constexpr const char* kLocalRouteEvent = "llm:router_local_internal";
inline constexpr const char* kLocalEmptyOutput =
    "The on-device model returned no output. The selected model may be unsupported by the current engine — switch to "
    "the built-in Phi-3 in Settings → AI, or update the local engine.";

inline constexpr const char* kLocalStopped = "Local model error: the run was stopped before it wrote anything.";

struct LocalRouteOptions {
    RouterTask task = RouterTask::Qna;  // decides the run's turn (tagging waits behind the rest)
    // Where the answer's pieces go while the engine writes them; the caller ends that stream.
    // Without one they go to the local route's own event.
    std::optional<std::string> stream_event;
    std::optional<std::string> request_id;  // carried by those pieces' token events
    // A run that ended short after writing answers what it wrote with `cut` set; without this it
    // fails, as the caller would take the text for a whole answer.
    bool keep_cut = false;
    // A downloaded model that printed nothing is run again on the built-in one.
    bool retry_empty_on_builtin = true;
};

// Blocks while the engine runs (at most LlmState::routed_run_limit_secs per run, or until
// `request.cancel` is set).
Result<CompletionResponse> route_local(const lib::AppHandle& app, const std::string& model_id,
                                       const CompletionRequest& request, const LocalRouteOptions& options = {});

}  // namespace quorlen::llm
