#include "llm/local_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "core/fs.h"
#include "core/uuid.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "llm/chat_template.h"
#include "llm/engine_stderr.h"
#include "llm/llama_binary.h"
#include "llm/output_cleanup.h"
#include "llm/routes.h"
#include "llm/token_events.h"
#include "platform/cpus.h"
#include "platform/paths.h"
#include "platform/spawn.h"

namespace quorlen::llm {
namespace {

enum class StopRule { AssistantMarkers, JsonObject };

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Decodes the program's output as one UTF-8 stream across reads: a character cut by a read
// boundary waits for the next read; invalid bytes become U+FFFD.
class StreamDecoder {
public:
    std::string feed(std::string_view bytes) {
        pending_.append(bytes);
        std::string out;
        std::size_t i = 0;
        while (i < pending_.size()) {
            std::size_t n = utf8_sequence_length(pending_, i);
            if (n > 0) {
                out.append(pending_, i, n);
                i += n;
            } else if (is_unfinished(std::string_view(pending_).substr(i))) {
                break;
            } else {
                out += kReplacement;
                ++i;
            }
        }
        pending_.erase(0, i);
        return out;
    }
    std::string finish() {
        std::string out = pending_.empty() ? "" : kReplacement;
        pending_.clear();
        return out;
    }

private:
    // A correct start of a character that the rest of the stream may complete.
    static bool is_unfinished(std::string_view s) {
        auto b0 = static_cast<unsigned char>(s[0]);
        std::size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
        if (need == 0 || s.size() >= need) return false;
        for (std::size_t k = 1; k < s.size(); ++k) {
            auto b = static_cast<unsigned char>(s[k]);
            unsigned lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (b0 == 0xE0) lo = 0xA0;
                if (b0 == 0xED) hi = 0x9F;
                if (b0 == 0xF0) lo = 0x90;
                if (b0 == 0xF4) hi = 0x8F;
            }
            if (b < lo || b > hi) return false;
        }
        return true;
    }
    std::string pending_;
};

std::string file_name_text(const std::filesystem::path& p) {
    std::string name = p.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

std::string path_arg(const std::filesystem::path& p) {
    std::string s = p.string();
    return is_valid_utf8(s) ? s : std::string();
}

int pidfd_open_for(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The end of a run, told to its watchdog the moment the program has been reaped.
struct RunEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    // The watchdog ended a background run for a user's call.
    std::atomic<bool> yielded = false;

    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        changed.notify_all();
    }
};

// The watchdog kills through the pidfd: once the run has reaped its program the signal goes
// nowhere, so a process that later gets the same number is never hit. It waits for the run's end
// rather than ticking, so a run is over when its program is.
// A caller's cancel flag, and for a background run (`yield_to` set) the user's calls, are looked
// at every 50 ms while the run goes on.
void local_llm_watchdog(std::shared_ptr<RunEnd> end, std::shared_ptr<std::atomic<StreamCut>> cut,
                        std::shared_ptr<const net::CancelFlag> cancel, const LlmState* yield_to, std::uint64_t timeout_ms,
                        int pidfd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool poll = cancel || yield_to;
    bool finished = false;
    bool cancelled = false;
    bool yielding = false;
    {
        std::unique_lock<std::mutex> lock(end->mutex);
        while (!end->finished) {
            cancelled = cancel && cancel->cancelled();
            yielding = yield_to && user_calls_pending(*yield_to);
            auto now = std::chrono::steady_clock::now();
            if (cancelled || yielding || now >= deadline) break;
            auto left = deadline - now;
            end->changed.wait_for(lock, poll ? std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)) : left);
        }
        finished = end->finished;
    }
    if (!finished && pidfd >= 0) {
        if (yielding && !cancelled) end->yielded = true;
        else cut->store(cancelled ? StreamCut::Cancelled : StreamCut::TimedOut);
        (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    if (pidfd >= 0) ::close(pidfd);
}

bool assistant_stop(const std::string& output) {
    auto at = output.rfind("<|assistant|>");
    if (at == std::string::npos) return false;
    std::string_view after = std::string_view(output).substr(at + 13);
    for (auto m : {"<|end|>", "<|user|>", "<|system|>", "[end of text]"})
        if (after.find(m) != std::string_view::npos) return true;
    return false;
}

// How a program takes a prompt. llama-completion (and the llama-cli of older llama.cpp, which
// offers "--no-conversation") prints the continuation of the prompt file and exits. The llama-cli
// of current llama.cpp is a chat console only: it rejects "-no-cnv", echoes the prompt, and with
// its input at end of file asks for the next turn forever; it is run for a single turn with the
// transcript written to a file of ours, and its console output is never taken as the answer.
enum class EngineKind { Completion, LegacyCli, ConsoleCli };

EngineKind engine_kind(const std::filesystem::path& program) {
    if (program.stem() == "llama-completion") return EngineKind::Completion;
    platform::SpawnOptions options;
    auto help = platform::run_capture({path_arg(program), "--help"}, options);
    if (!help) return EngineKind::LegacyCli;
    const std::string text = help->out + help->err;
    if (text.find("--single-turn") != std::string::npos && text.find("--no-conversation") == std::string::npos)
        return EngineKind::ConsoleCli;
    return EngineKind::LegacyCli;
}

// The assistant's part of a console transcript ("User:\n...\n\nAssistant:\n<answer>\n\n").
std::optional<std::string> console_answer(const std::string& transcript) {
    static constexpr std::string_view kMark = "Assistant:\n";
    auto at = transcript.rfind(kMark);
    if (at == std::string::npos || (at > 0 && transcript[at - 1] != '\n')) return std::nullopt;
    std::string answer = transcript.substr(at + kMark.size());
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// A line of the console's own that reports an error ("Error: ...").
std::optional<std::string> console_error(const std::string& output) {
    std::size_t at = output.starts_with("Error: ") ? 0 : output.find("\nError: ");
    if (at == std::string::npos) return std::nullopt;
    if (output[at] == '\n') ++at;
    auto end = output.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // the rest of the line is still coming
    return output.substr(at, end - at);
}

// The console asks for another turn: its "> " prompt shown again after the echoed one.
bool console_waits_for_input(const std::string& output) {
    std::size_t count = output.starts_with("> ") ? 1 : 0;
    for (auto at = output.find("\n> "); at != std::string::npos; at = output.find("\n> ", at + 1)) ++count;
    return count >= 2;
}

struct RunRequest {
    std::string_view prompt;
    std::uint32_t max_tokens = 0;
    std::uint64_t timeout_secs = 0;
    std::string_view event_name;
    StopRule rule = StopRule::AssistantMarkers;
    RunPriority priority = RunPriority::User;
    bool final_event = true;
    std::optional<std::string> request_id;  // tags the token events, so each view takes its own
    RunStop* stop = nullptr;
};

// One run of the program. `yielded` tells that it gave the engine to a user's call before its end
// (a background run only): its result is then nothing, and the run is to be made again.
Result<std::string> run_attempt(const lib::AppHandle& app, const RunRequest& run, LlmState& state,
                                const std::filesystem::path& program, const std::filesystem::path& model, EngineKind kind,
                                bool& yielded) {
    const auto& [prompt, max_tokens, timeout_secs, event_name, rule, priority, final_event, request_id, stop] = run;
    auto token_event = [&](std::string_view text, bool done) {
        Json payload = token_stream_event(text, done);
        if (request_id) payload["requestId"] = *request_id;
        (void)emit_text_event(app, event_name, payload);
    };
    const std::string name = file_name_text(program);
    std::shared_ptr<const net::CancelFlag> cancel = stop ? stop->cancel : nullptr;
    if (stop) *stop = RunStop{cancel};
    auto slot = wait_for_local_run_slot(state, timeout_secs + 30, {}, priority, cancel.get());
    if (cancel && cancel->cancelled()) {
        stop->cut = StreamCut::Cancelled;
        stop->reason = name + " was stopped before it began";
        if (final_event) token_event("", true);
        return std::string();
    }

    // Removed on every way out of the run, a failed write or start included.
    RemovedOnExit prompt_file{platform::user_data_dir() / ("llm_prompt_" + uuid_v4() + ".txt")};
    {
        int fd = ::open(prompt_file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Failed to write prompt file: " + std::string(std::strerror(errno)));
        std::size_t done = 0;
        while (done < prompt.size()) {
            auto n = ::write(fd, prompt.data() + done, prompt.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int err = errno;
                ::close(fd);
                return fail("Failed to write prompt file: " + std::string(std::strerror(err)));
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    RemovedOnExit answer_file;
    if (kind == EngineKind::ConsoleCli) {
        answer_file.path = platform::user_data_dir() / ("llm_answer_" + uuid_v4() + ".txt");
        int fd = ::open(answer_file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("Failed to create answer file: " + std::string(std::strerror(errno)));
        ::close(fd);
    }

    // No more threads than the CPUs the program may use: on two cores four only take turns.
    const std::string threads = std::to_string(platform::engine_thread_count());
    std::vector<std::string> argv = {path_arg(program),       "--model",  path_arg(model),  "--file",
                                     path_arg(prompt_file.path), "--predict", std::to_string(max_tokens),
                                     "--temp",                "0.1",      "--threads",      threads,
                                     "-c",                    "4096",     "--repeat-penalty", "1.1"};
    if (kind == EngineKind::ConsoleCli) {
        argv.insert(argv.end(), {"--single-turn", "--output-file", path_arg(answer_file.path)});
    } else {
        argv.insert(argv.end(), {"--no-display-prompt", "--special"});
        if (kind == EngineKind::Completion) argv.push_back("-no-cnv");
    }
    append_llm_log(state, "Spawning " + name + (rule == StopRule::JsonObject ? ": " : " (full stream): ") +
                              "model=" + file_name_text(model) + " predict=" + std::to_string(max_tokens) +
                              " timeout=" + std::to_string(timeout_secs) + "s",
                   log::Level::Info);

    platform::SpawnOptions options;
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(argv, options);
    if (!child) return fail("Failed to spawn " + name + ": " + child.error());
    if (child->stdout_fd() < 0) return fail("Failed to capture " + name + " stdout");
    // The engine says why it failed, or that its context was full, only on its standard error.
    EngineStderr engine_says;
    std::thread stderr_reader([&engine_says, fd = child->stderr_fd()] {
        char bytes[1024];
        while (fd >= 0) {
            auto n = ::read(fd, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            engine_says.feed(std::string_view(bytes, static_cast<std::size_t>(n)));
        }
        engine_says.finish();
    });

    auto run_end = std::make_shared<RunEnd>();
    auto cut = std::make_shared<std::atomic<StreamCut>>(StreamCut::None);
    int pidfd = pidfd_open_for(child->pid());
    // A background run that waited its whole limit is not stopped again: the user's calls cannot
    // keep it from ever ending, nor one of theirs that waits for it.
    const LlmState* yield_to = priority == RunPriority::Background && !slot.at_limit() ? &state : nullptr;
    std::thread watchdog(local_llm_watchdog, run_end, cut, cancel, yield_to, timeout_secs * 1000, pidfd);

    const std::size_t cap = rule == StopRule::JsonObject ? 100000 : 200000;
    std::string output;
    StreamDecoder decoder;
    // The pieces the user watches carry no marker or trailer of the engine.
    StreamCleaner shown;
    auto show = [&](std::string_view text) {
        if (auto piece = shown.feed(text); !piece.empty()) token_event(piece, false);
    };
    char buffer[512];
    bool stopped = false;
    std::optional<std::string> engine_error;
    while (true) {
        auto n = ::read(child->stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) append_llm_log(state, "reading " + name + "'s output failed: " + std::strerror(errno), log::Level::Info);
        if (n <= 0) break;
        std::string text = decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        output += text;
        const bool console = kind == EngineKind::ConsoleCli;
        // The console's screen is no answer: only its errors and its prompts matter there.
        if (!console) show(text);
        if (console && (engine_error = console_error(output))) {
            stopped = true;
        } else if (console && console_waits_for_input(output)) {
            append_llm_log(state, name + " waits for another turn — terminating", log::Level::Debug);
            stopped = true;
        } else if (!console && rule == StopRule::AssistantMarkers && assistant_stop(output)) {
            stopped = true;
        } else if (!console && rule == StopRule::JsonObject && extract_json_from_reply(output)) {
            append_llm_log(state, "Valid JSON found — terminating early", log::Level::Debug);
            stopped = true;
        } else if (output.size() > cap) {
            append_llm_log(state, "Output cap reached — terminating", log::Level::Info);
            stopped = true;
        }
        if (stopped) {
            child->kill(SIGKILL);
            break;
        }
    }
    if (!stopped) {
        if (auto rest = decoder.finish(); !rest.empty()) {
            output += rest;
            if (kind != EngineKind::ConsoleCli) show(rest);
        }
    }
    auto status = child->wait();
    run_end->finish();
    watchdog.join();
    stderr_reader.join();
    // Ended for a user's call before its end: what it wrote is thrown away and the run made again.
    // A program that had written its whole answer as it was killed keeps it.
    if (run_end->yielded && !stopped && !(status && *status == 0)) {
        yielded = true;
        return std::string();
    }
    if (kind != EngineKind::ConsoleCli)
        if (auto rest = shown.finish(); !rest.empty()) token_event(rest, false);

    auto finish = [&](std::optional<std::string> error) -> Result<std::string> {
        if (final_event) token_event("", true);
        if (error) {
            append_llm_log(state, *error);
            return fail(*error);
        }
        append_llm_log(state,
                       std::string(rule == StopRule::JsonObject ? "run_prompt complete, output length: "
                                                                : "run_prompt_full complete, output length: ") +
                           std::to_string(output.size()) +
                           (stopped ? " (ended here by a stop rule)"
                                    : status ? " (exit status " + std::to_string(*status) + ")" : " (exit status unknown)"),
                       log::Level::Info);
        return output;
    };
    if (engine_error) return finish(name + " failed: " + *engine_error);

    // How the run ended short, if it did. A program that exited 0, or that a stop rule here ended,
    // wrote its whole answer (a watchdog that fired as it exited ended nothing); the token limit
    // is such an end. Otherwise the watchdog killed it, the program's quit ended it, or it failed
    // by itself (an exit status, a signal) after writing what may be half an answer.
    StreamCut ended_short = StreamCut::None;
    bool end_lost = false;
    std::string reason;
    if (!stopped && status && *status != 0) {
        ended_short = cut->load();
        if (ended_short == StreamCut::TimedOut) {
            reason = name + " did not finish within its time limit (" + std::to_string(timeout_secs) + " s)";
        } else if (ended_short == StreamCut::Cancelled) {
            reason = name + " was stopped before the end";
        } else if (platform::children_stopping()) {
            ended_short = StreamCut::Cancelled;
            reason = name + " was stopped: the program is shutting down";
        } else {
            ended_short = StreamCut::EngineFailed;
            reason = name + " failed with exit status " + std::to_string(*status);
            if (engine_says.error()) reason += ": " + *engine_says.error();
        }
    } else if (!stopped && status && engine_says.context_full()) {
        // It exits 0 as at the answer's end, though the answer was cut where the context filled.
        ended_short = StreamCut::ContextFull;
        reason = name + " stopped: " + kContextFullWords;
    } else if (!stopped && status && kind == EngineKind::Completion && !engine_says.closing_statistics()) {
        // Its log writes the answer, the end marker and then the statistics from a thread of its
        // own, which the exit can outrun: what came may stop anywhere, even mid-sentence.
        ended_short = StreamCut::EngineFailed;
        reason = name + " exited before writing the end of its output";
        end_lost = true;
    }
    if (stop) stop->prompt_tokens = engine_says.prompt_tokens();
    if (ended_short != StreamCut::None) {
        if (!stop) return finish(reason);  // the caller would take the output for a whole answer
        // The console's screen is no answer, and its transcript is written only at its end.
        if (kind == EngineKind::ConsoleCli) output.clear();
        append_llm_log(state, reason + "; " + std::to_string(output.size()) + " bytes written before", log::Level::Info);
        stop->cut = ended_short;
        stop->reason = std::move(reason);
        stop->end_lost = end_lost;
        if (final_event) token_event("", true);
        return output;
    }
    if (kind == EngineKind::ConsoleCli) {
        auto transcript = read_file(answer_file.path);
        auto answer = transcript ? console_answer(*transcript) : std::nullopt;
        if (!answer) return finish(name + " gave no answer");
        output = *answer;
        show(output);
        if (auto rest = shown.finish(); !rest.empty()) token_event(rest, false);
    }
    return finish(std::nullopt);
}

Result<std::string> run_engine(const lib::AppHandle& app, const RunRequest& run, LlmState& state,
                               const std::filesystem::path& program, const std::filesystem::path& model) {
    const EngineKind kind = engine_kind(program);
    while (true) {
        bool yielded = false;
        auto done = run_attempt(app, run, state, program, model, kind, yielded);
        if (!yielded) return done;
        append_llm_log(state,
                       file_name_text(program) +
                           " gave the engine to a call the user asked for; the background run starts again after it",
                       log::Level::Info);
    }
}

}  // namespace

LocalRunSlot::~LocalRunSlot() {
    if (!taken_) return;
    if (auto busy = state_->local_run_busy.lock()) **busy = false;
}

LocalRunOutput fit_output(std::string text, const RunStop& stop) {
    LocalRunOutput out{std::move(text)};
    if (stop.cut == StreamCut::ContextFull) out.promptTokensAtFullContext = stop.prompt_tokens;
    return out;
}

RunPriority run_priority_for(RouterTask task) {
    return task == RouterTask::Tagging ? RunPriority::Background : RunPriority::User;
}

bool user_calls_pending(const LlmState& state) {
    return state.user_runs_waiting.load() > 0 || state.user_calls_ahead.load() > 0;
}

UserCallAhead::UserCallAhead(const lib::AppHandle& app, RouterTask task) {
    if (run_priority_for(task) != RunPriority::User) return;
    auto* state = app.states().get<LlmState>();
    if (!state) return;
    // Without an engine there is no background run to hold back (and the route need not be
    // resolved once more); a call that goes to a server leaves the engine to the background work.
    if (!find_local_engine(app)) return;
    auto route = resolve_task_route(app, task);
    if (!route || route->providerId != "local") return;
    state_ = state;
    ++state_->user_calls_ahead;
}

UserCallAhead::~UserCallAhead() {
    if (state_) --state_->user_calls_ahead;
}

LocalRunSlot wait_for_local_run_slot(LlmState& state, std::uint64_t limit_secs, const RunClock& clock,
                                     RunPriority priority, const net::CancelFlag* cancel) {
    const bool user = priority == RunPriority::User;
    if (user) ++state.user_runs_waiting;
    struct NoLongerWaiting {
        LlmState& state;
        bool user;
        ~NoLongerWaiting() {
            if (user) --state.user_runs_waiting;
        }
    } waiting{state, user};
    auto start = clock.now();
    while (true) {
        if (cancel && cancel->cancelled()) return LocalRunSlot(state, false);
        if (user || !user_calls_pending(state)) {
            auto busy = state.local_run_busy.lock();
            if (busy && !**busy) {
                **busy = true;
                return LocalRunSlot(state, true);
            }
        }
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
        if (static_cast<std::uint64_t>(waited) >= limit_secs) {
            auto busy = state.local_run_busy.lock();
            if (!busy) return LocalRunSlot(state, false, true);  // a poisoned slot is never free
            **busy = true;
            return LocalRunSlot(state, true, true);
        }
        clock.sleep(std::chrono::milliseconds(50));
    }
}

Result<std::string> run_prompt_full(const lib::AppHandle& app, std::string_view prompt, std::uint32_t max_tokens,
                                    std::uint64_t timeout_secs, std::string_view event_name, LlmState& state,
                                    const std::optional<std::filesystem::path>& model_path, RunPriority priority,
                                    bool final_event, const std::optional<std::string>& request_id, RunStop* stop) {
    auto program = find_local_engine(app);
    if (!program) return fail("llama-completion/llama-cli binary not found");
    auto model = model_path ? model_path : find_local_model_file(app);
    if (!model) return fail("Local model not found");
    return run_engine(app,
                      {prompt, max_tokens, timeout_secs, event_name, StopRule::AssistantMarkers, priority, final_event, request_id,
                       stop},
                      state, *program, *model);
}

Result<std::string> run_prompt(const lib::AppHandle& app, std::string_view prompt, std::uint32_t max_tokens,
                               std::uint64_t timeout_secs, std::string_view event_name, LlmState& state) {
    auto program = find_local_engine(app);
    if (!program) return fail("llama-completion/llama-cli binary not found");
    auto model = find_local_model_file(app);
    if (!model) return fail("Phi-3 model not found");
    RunRequest run;
    run.prompt = prompt;
    run.max_tokens = max_tokens;
    run.timeout_secs = timeout_secs;
    run.event_name = event_name;
    run.rule = StopRule::JsonObject;
    return run_engine(app, run, state, *program, *model);
}

std::string format_local_completion(const std::filesystem::path& model, std::string_view system, std::string_view user) {
    switch (model_family(model.string())) {
        case ChatFamily::Gemma: return format_gemma_prompt(system, user);
        case ChatFamily::Llama3:
            return "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n" + std::string(system) +
                   "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n" + std::string(user) +
                   "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n";
        case ChatFamily::Phi3: break;
    }
    return "<|system|>\n" + std::string(system) + "<|end|>\n<|user|>\n" + std::string(user) + "<|end|>\n<|assistant|>\n";
}

Result<std::string> run_local_completion(const lib::AppHandle& app, std::string_view system, std::string_view user,
                                         std::uint32_t max_tokens, std::uint64_t timeout_secs,
                                         std::string_view event_name, LlmState& state) {
    auto model = find_local_model_file(app);
    if (!model) return fail("Local model not found");
    return run_prompt(app, format_local_completion(*model, system, user), max_tokens, timeout_secs, event_name, state);
}

}  // namespace quorlen::llm
