#pragma once
// The one road by which features ask a language model: the task's route (local or cloud), the
// voice preset, the monthly budget, the usage ledger and the retry queue for outages.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lib/fwd.h"
#include "llm/types.h"

namespace quorlen::llm {

// One whole answer. Blocks until the model has answered: call it from a thread that may wait
// (Runtime::spawn_blocking, a worker of one's own), never from the thread that serves commands.
// Error texts keep the budget and outage prefixes ("BUDGET_WARN: ", "BUDGET_BLOCKED: ",
// "OFFLINE_FAILURE:") callers branch on, and never carry a key or a request URL.
Result<CompletionResponse> router_complete(const lib::AppHandle& app, RouterRequest request);

// The same routing, with the answer's pieces sent as `event_name` events while the model writes
// them; the whole answer is returned at the end. Streamed calls are never queued for retry.
Result<CompletionResponse> router_stream_complete(const lib::AppHandle& app, RouterRequest request,
                                                  const std::string& event_name);

// Where a streamed answer goes and what becomes of it when it stops early.
struct StreamTarget {
    std::string event;
    // Given by the view that shows the answer: every token event carries it as "requestId", and
    // llm_cancel_stream with it stops the call.
    std::optional<std::string> requestId{};
    // A stream that stops early (time limit, stop, broken connection, the server's or the
    // on-device engine's error) after text came keeps that text as the answer, with `cut` set,
    // instead of failing; its end event carries "cutOff" with the note to show. For callers that
    // show or store free text only: for the others an answer cut short is a failure.
    bool keepCutAnswer = false;
};
Result<CompletionResponse> router_stream_complete(const lib::AppHandle& app, RouterRequest request,
                                                  const StreamTarget& target);

// The note shown and stored after an answer kept as far as it came; `reason` is the server's (or
// the on-device engine's) own text when it ended the answer with an error.
std::string cut_off_note(StreamCut cut, std::string_view reason = {});
std::string cut_off_note(const CompletionResponse& answer);

// A request of one user message under `system`, as most features make them.
RouterRequest one_message_request(RouterTask task, std::string system, std::string prompt, std::uint32_t max_tokens,
                                  float temperature);

// The JSON object inside a model's reply (prose, fences and chat markers around it), as the
// original slice of the reply, or nothing when there is none that parses.
std::optional<std::string> extract_json_from_reply(std::string_view reply);

// Hooks other areas connect at start-up; until then the context is empty and the request is
// passed on unchanged.
// Memory: the packed passages for a query within a token budget (blank when none qualify).
using MemoryContextHook =
    std::function<Result<std::string>(const lib::AppHandle&, const std::string& query, std::uint32_t budget_tokens)>;
// Voice presets: may change the request's system text in place; never fails.
using VoicePresetHook = std::function<void(const lib::AppHandle&, RouterTask, RouterRequest&)>;
void set_memory_context_hook(MemoryContextHook hook);
void set_voice_preset_hook(VoicePresetHook hook);

}  // namespace quorlen::llm
