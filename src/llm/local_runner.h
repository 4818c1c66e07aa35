#pragma once
// Runs a prompt with the llama.cpp program: one run at a time (the local-run slot of LlmState,
// where what the user asked for goes before background work), the prompt in a private temporary
// file, the output streamed as token events read by read, and a watchdog that kills an overdue
// program through a pidfd taken when it started.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/result.h"
#include "lib/fwd.h"
#include "llm/context_fit.h"
#include "llm/llm_log.h"
#include "llm/types.h"

namespace quorlen::llm {

// Whose run it is: one the user waits for, or background work (tagging) that can wait.
enum class RunPriority { User, Background };
RunPriority run_priority_for(RouterTask task);

// A run whose caller can keep an answer cut short: a cancel of `cancel` ends the program as the
// watchdog would, and `cut` then tells how the run ended short (stopped by the caller or the
// program's quit, killed by the watchdog, or failed by itself after writing) with `reason` in
// words, so the output is not taken for a whole answer. Without one a run that ended short fails
// with that reason. llama-completion's exit 0 is a whole answer only with the closing statistics
// it prints after every generation: without them its log may have lost the answer's end.
struct RunStop {
    std::shared_ptr<const net::CancelFlag> cancel;
    StreamCut cut = StreamCut::None;
    std::string reason{};
    // The engine's own count of the prompt, when its closing statistics gave it.
    std::optional<std::uint32_t> prompt_tokens{};
    // The engine exited well but its output lacks the end it always writes: the rest was lost at
    // the exit, not refused, so the same run again is likely whole.
    bool end_lost = false;
};

// A run's output as the context fit takes it: with the engine's own count of the prompt when the
// run stopped because its context was full.
LocalRunOutput fit_output(std::string text, const RunStop& stop);

// `final_event` false leaves the closing token event {done: true} to the caller, which streams
// the run's pieces under its own event name and ends that stream itself. `request_id` goes into
// every token event, as the views that asked take only their own.
Result<std::string> run_prompt_full(const lib::AppHandle& app, std::string_view prompt, std::uint32_t max_tokens,
                                    std::uint64_t timeout_secs, std::string_view event_name, LlmState& state,
                                    const std::optional<std::filesystem::path>& model_path,
                                    RunPriority priority = RunPriority::User, bool final_event = true,
                                    const std::optional<std::string>& request_id = std::nullopt,
                                    RunStop* stop = nullptr);

// The built-in model, stopped as soon as a complete JSON object has been printed.
Result<std::string> run_prompt(const lib::AppHandle& app, std::string_view prompt, std::uint32_t max_tokens,
                               std::uint64_t timeout_secs, std::string_view event_name, LlmState& state);

// The two texts in the chat format of the model file's family (by its path, as model_family reads it).
std::string format_local_completion(const std::filesystem::path& model, std::string_view system, std::string_view user);

// Wraps the two texts in the built-in model's chat format and calls run_prompt.
Result<std::string> run_local_completion(const lib::AppHandle& app, std::string_view system, std::string_view user,
                                         std::uint32_t max_tokens, std::uint64_t timeout_secs,
                                         std::string_view event_name, LlmState& state);

// The clock the slot waits by (tests drive a fake one).
struct RunClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };
};

class LocalRunSlot {
public:
    LocalRunSlot(LlmState& state, bool taken, bool at_limit = false) : state_(&state), taken_(taken), at_limit_(at_limit) {}
    LocalRunSlot(LocalRunSlot&& other) noexcept
        : state_(other.state_), taken_(std::exchange(other.taken_, false)), at_limit_(other.at_limit_) {}
    LocalRunSlot(const LocalRunSlot&) = delete;
    LocalRunSlot& operator=(const LocalRunSlot&) = delete;
    LocalRunSlot& operator=(LocalRunSlot&&) = delete;
    ~LocalRunSlot();
    // False when the run went ahead at its limit beside another.
    bool taken() const { return taken_; }
    // The run waited its whole limit: it goes ahead now whatever else waits or runs.
    bool at_limit() const { return at_limit_; }

private:
    LlmState* state_;
    bool taken_;
    bool at_limit_;
};

// A call the user asked for whose task runs on the engine, counted from the moment it is asked
// (while it still gathers its transcript, asks the memory and counts tokens) to its end: no
// background run takes the engine meanwhile, and one holding it is stopped and run again after.
// Counts nothing without the language-model state or when the task goes to a server.
class UserCallAhead {
public:
    UserCallAhead(const lib::AppHandle& app, RouterTask task);
    ~UserCallAhead();
    UserCallAhead(const UserCallAhead&) = delete;
    UserCallAhead& operator=(const UserCallAhead&) = delete;

private:
    LlmState* state_ = nullptr;
};

// A user's call is asked for or waits for the slot: background runs give way.
bool user_calls_pending(const LlmState& state);

// Waits in 50 ms steps for the slot; at `limit_secs` whole seconds the run goes ahead anyway. A
// background run takes a free slot only while no user call is pending. A cancel of `cancel`
// ends the wait without the slot.
LocalRunSlot wait_for_local_run_slot(LlmState& state, std::uint64_t limit_secs, const RunClock& clock = {},
                                     RunPriority priority = RunPriority::User,
                                     const net::CancelFlag* cancel = nullptr);

}  // namespace quorlen::llm
