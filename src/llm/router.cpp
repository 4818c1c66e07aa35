/*
 * Runs one language-model task, either for a whole answer or as a stream of text events. Both
 * entry points share a preparation step that settles the route and, for a cloud route, the budget,
 * key and base URL. A "local" route then goes to the on-device model, any other through the
 * dispatcher, with usage recorded here. The whole-answer path may queue a failed call for later;
 * the streaming path may keep an answer that was cut short. The hooks and the table of calls per
 * server are shared by the whole process, each under its own mutex.
 */
#include "llm/router.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/budget.h"
#include "llm/cloud_queue.h"
#include "llm/dispatcher.h"
#include "llm/local_route.h"
#include "llm/provider_keys.h"
#include "llm/router_support.h"
#include "llm/routes.h"
#include "llm/stream_calls.h"
#include "llm/token_events.h"

namespace quorlen::llm {
namespace {

constexpr const char* kRouterLog = "quorlen::llm::router";

// One mutex guards both hooks. Callers copy a hook under the lock and run the copy after releasing
// it, so a slow hook blocks nobody and a hook may itself set hooks without a deadlock.
struct Hooks {
    std::mutex mutex;
    MemoryContextHook memory;
    VoicePresetHook voice;
};
Hooks& hooks() {
    static Hooks h;
    return h;
}

// What the steps before the model call settle: the route and the request for it.
struct Prepared {
    RouteRecommendation route;
    CompletionRequest request;
    // Stays 0 for a local route, as preparation returns before the estimate is made.
    std::uint32_t estimate = 0;
};

// Leaves the key, base URL and cancel flag unset: preparation fills the first two for cloud
// routes, the streaming path sets the third.
CompletionRequest request_for(const RouteRecommendation& route, const RouterRequest& r) {
    CompletionRequest c;
    c.model = route.modelId;
    c.system = r.system;
    c.messages = r.messages;
    c.maxTokens = r.maxTokens;
    c.temperature = r.temperature;
    c.responseFormat = r.responseFormat;
    return c;
}

void apply_voice_preset(const lib::AppHandle& app, RouterRequest& request) {
    VoicePresetHook hook;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        hook = hooks().voice;
    }
    if (hook) hook(app, request.task, request);
}

// Voice preset, route, and for a cloud route the estimate, budget, key and base URL.
Result<Prepared> prepare(const lib::AppHandle& app, RouterRequest& request) {
    // Must come first: the route, the request copy and the token estimate below all read
    // `request`, so whatever the hook changes there has to be in place by then.
    apply_voice_preset(app, request);
    Prepared p;
    p.route = QTRY(resolve_task_route(app, request.task));
    // An empty provider id means no route was found; the route's reason then explains why.
    if (p.route.providerId.empty())
        return fail("No model available for task " + router_task_display(request.task) + ": " + p.route.reason);
    p.request = request_for(p.route, request);
    // A local run passes no budget check and needs neither key nor base URL.
    if (p.route.providerId == "local") return p;

    p.estimate = QTRY(estimate_input_tokens(app, p.route, request));
    auto check = QTRY(check_budget(app, p.route.providerId, p.route.modelId, p.estimate, request.maxTokens));
    // log_router_failure recognises this prefix and "BUDGET_WARN:" below, so a change of wording
    // has to be made in both places. The user's confirmation lifts a warning but not a block.
    if (auto* b = std::get_if<BudgetBlockedAtCap>(&check)) return fail("BUDGET_BLOCKED: " + b->message);
    if (auto* w = std::get_if<BudgetWarnUser>(&check); w && !request.userConfirmedOverWarn)
        return fail("BUDGET_WARN: " + w->message);

    // A failed lookup and an absent key are treated alike: the request goes on without a key.
    auto key = keyring_get_api_key(p.route.providerId);
    if (key && *key) p.request.apiKey = **key;
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("database not ready");
    p.request.baseUrlOverride = QTRY(read_provider_base_url(p.route.providerId, *db));
    return p;
}

std::uint32_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Capped at 0xFFFFFFFF ms, about 49.7 days, so a longer span doesn't wrap round to a small
    // number.
    return ms < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFFFFFF));
}

const LlmDispatcher* dispatcher_of(const lib::AppHandle& app) { return app.states().get<LlmDispatcher>(); }

// This program's calls under way at each model server the user runs (an Ollama or a custom
// server, by address). Such a server has few slots, often one, as a llama-server on a laptop:
// the next call waits for the one before without a byte sent, and counting our own calls lets
// the view say so instead of staying silent. A cloud service serves many at once: not counted.
class ServerInUse {
public:
    // For any other provider the key stays empty, which tells the destructor that nothing was
    // entered.
    ServerInUse(const Prepared& p, RouterTask task) : task_(task) {
        if (p.route.providerId != "ollama" && p.route.providerId != "openai-compat-custom") return;
        // The line feed keeps provider id and address apart within one map key.
        key_ = p.route.providerId + '\n' + p.request.baseUrlOverride.value_or("");
        std::lock_guard<std::mutex> lock(mutex());
        auto& here = calls()[key_];
        // Copied before this call enters itself, so `others_` holds just the calls that were there
        // first; later arrivals don't change it.
        others_ = here;
        here.insert(task_);
    }
    ~ServerInUse() {
        if (key_.empty()) return;
        std::lock_guard<std::mutex> lock(mutex());
        auto it = calls().find(key_);
        if (it == calls().end()) return;
        // Erases through the iterator to take out one entry. Erasing by value would also remove
        // other running calls of the same task.
        if (auto one = it->second.find(task_); one != it->second.end()) it->second.erase(one);
        // Without this, the map would keep an entry for each address ever used.
        if (it->second.empty()) calls().erase(it);
    }
    // A copy's destructor would take out an entry that the copy never put in.
    ServerInUse(const ServerInUse&) = delete;
    ServerInUse& operator=(const ServerInUse&) = delete;

    // Other calls of ours were at this server when this one began.
    bool shared() const { return !others_.empty(); }

    // A time-out of a call that waited behind our own: the error says what the server was busy
    // with, as the time-out alone reads like a server that is away or broken.
    std::string with_cause(std::string error) const {
        if (others_.empty() || !timed_out_after_send(error)) return error;
        std::string what;
        for (auto task : others_) {
            auto name = own_call_name(task);
            // Names each kind of work once: two summaries ahead of this call still read "summary".
            if (what.find(name) != std::string::npos) continue;
            what += (what.empty() ? "" : " and ") + name;
        }
        return error + " (the model server was busy with this program's own " + what +
               ", which it took first; this request waited for it)";
    }

private:
    static std::string own_call_name(RouterTask task) {
        switch (task) {
            case RouterTask::Summarization: return "summary";
            case RouterTask::Tagging: return "tagging";
            case RouterTask::Qna: return "answer to another question";
            case RouterTask::MemoryRetrieval: return "memory search";
            case RouterTask::NoteExpansion: return "note expansion";
        }
        return "request";
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Touch this map only with mutex() held, as the constructor and destructor do.
    static std::map<std::string, std::multiset<RouterTask>>& calls() {
        static std::map<std::string, std::multiset<RouterTask>> c;
        return c;
    }
    RouterTask task_;
    std::string key_;
    std::multiset<RouterTask> others_;
};

}  // namespace

void set_memory_context_hook(MemoryContextHook hook) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().memory = std::move(hook);
}

void set_voice_preset_hook(VoicePresetHook hook) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().voice = std::move(hook);
}

// With no hook set the result is an empty string, not an error, so callers go on without memory
// text.
Result<std::string> memory_context(const lib::AppHandle& app, const std::string& query, std::uint32_t budget_tokens) {
    MemoryContextHook hook;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        hook = hooks().memory;
    }
    if (!hook) return std::string();
    return hook(app, query, budget_tokens);
}

void log_router_failure(std::string_view context, std::string_view text) {
    if (text.starts_with("BUDGET_WARN:") || text.starts_with("BUDGET_BLOCKED:")) {
        // Just the first line is logged. Without a line feed, find gives npos and substr takes the
        // whole text.
        auto line = text.substr(0, text.find('\n'));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        log::info(kRouterLog, "{}: budget gate — {}", context, line);
    } else if (text.starts_with(kOfflineFailurePrefix)) {
        log::debug(kRouterLog, "{}: queued for retry (offline)", context);
    } else {
        log::warn(kRouterLog, "{}: router error — {}", context, text);
    }
}

// Returns the answer, or an error text that is either the failure itself or the message of the
// queue that took the call for a retry.
Result<CompletionResponse> router_complete(const lib::AppHandle& app, RouterRequest request) {
    auto p = QTRY(prepare(app, request));
    // An answer for a subject whose earlier call waits in the queue makes that one needless.
    auto answered = [&](Result<CompletionResponse> answer) {
        // Only a success makes the waiting call needless. If taking it out fails, that is logged
        // and the answer is still returned.
        if (answer && request.followUp)
            if (auto dropped = drop_superseded_calls(app, *request.followUp); !dropped)
                log::warn(kRouterLog, "the waiting call of {} was not taken out of the queue: {}", request.followUp->subject,
                          dropped.error());
        return answer;
    };
    if (p.route.providerId == "local") {
        LocalRouteOptions options;
        options.task = request.task;
        options.retry_empty_on_builtin = !request.noSecondLocalRun;
        return answered(route_local(app, p.route.modelId, p.request, options));
    }

    const auto* dispatcher = dispatcher_of(app);
    if (!dispatcher) return fail("the language-model clients are not ready");
    auto started = std::chrono::steady_clock::now();
    // Held in an optional so that the entry can be ended before the function returns.
    std::optional<ServerInUse> in_use(std::in_place, p, request.task);
    // A clone is sent because p.request is needed again below if the call has to be queued.
    auto answer = dispatcher_complete(*dispatcher, app, p.route.providerId, clone_completion_request(p.request));
    auto duration = elapsed_ms_since(started);
    if (answer) {
        // The server is done with this call, so the entry goes before the bookkeeping; otherwise a
        // call that starts meanwhile would count this one as still ahead of it.
        in_use.reset();
        record_usage(app, usage_entry(app, p.route.providerId, p.route.modelId, router_task_id(request.task), answer->usage, duration),
                     "Failed to write usage ledger: ");
        return answered(std::move(answer));
    }
    // From here on only the redacted text is used, in the ledger, the queue and the returned
    // error.
    auto text = redact_error(answer.error(), p.request.apiKey);
    record_failed_call(app, p.route.providerId, p.route.modelId, router_task_id(request.task), text, duration,
                       "Failed to write usage ledger: ");
    // An unclassified failure goes straight back to the caller, with the cause added while the
    // entry still exists; a classified one is queued.
    if (!classify_error(text)) return fail(in_use->with_cause(std::move(text)));
    in_use.reset();
    // The key is not to be queued with the request. It can't be cleared earlier, as the redaction
    // above needs it.
    p.request.apiKey.clear();
    // Even a call queued without trouble returns as a failure, since there is no answer yet: the
    // text from the queue becomes the error.
    return fail(QTRY(queue_failed_call(app, request.task, p.route.providerId, p.request, request.userConfirmedOverWarn, text,
                                       request.followUp)));
}

Result<CompletionResponse> router_stream_complete(const lib::AppHandle& app, RouterRequest request,
                                                  const std::string& event_name) {
    return router_stream_complete(app, std::move(request), StreamTarget{event_name});
}

std::string cut_off_note(StreamCut cut, std::string_view reason) {
    // "[Answer cut off: <what stopped it> with an error (<reason>).]", the reason without its full stop.
    auto with_error = [&](std::string_view who) {
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.remove_suffix(1);
        if (reason.empty()) return "[Answer cut off: " + std::string(who) + " with an error.]";
        return "[Answer cut off: " + std::string(who) + " with an error (" + std::string(reason) + ").]";
    };
    switch (cut) {
        case StreamCut::TimedOut: return "[Answer cut off: the model did not finish within its time limit.]";
        case StreamCut::Cancelled: return "[Answer stopped before the end.]";
        case StreamCut::Lost: return "[Answer cut off: the connection to the model broke.]";
        case StreamCut::ServerError: return with_error("the model server stopped it");
        case StreamCut::EngineFailed: return with_error("the on-device model stopped");
        case StreamCut::ContextFull: return "[Answer cut off: the model's context was full.]";
        case StreamCut::None: break;
    }
    return {};
}

std::string cut_off_note(const CompletionResponse& answer) { return cut_off_note(answer.cut, answer.cutReason); }

Result<CompletionResponse> router_stream_complete(const lib::AppHandle& app, RouterRequest request,
                                                  const StreamTarget& target) {
    const std::string& event_name = target.event;
    StreamCall call(target.requestId);
    // Adds the request id in one place, so the waiting, text and closing events sent from here all
    // carry it. A failed emit is ignored and the call goes on.
    auto emit_event = [&](Json payload) {
        if (target.requestId) payload["requestId"] = *target.requestId;
        (void)emit_text_event(app, event_name, payload);
    };
    // An error here returns before any event is sent, so the caller learns of it from the result
    // alone.
    auto p = QTRY(prepare(app, request));
    // Set after preparation, which builds the request from scratch.
    p.request.cancel = call.flag();
    auto final_event = [&](std::optional<std::string> error) { emit_event(token_stream_event("", true, std::move(error))); };

    if (p.route.providerId == "local") {
        // The engine's pieces go to the caller's event as it writes them.
        auto local = route_local(app, p.route.modelId, p.request,
                                 {request.task, event_name, target.requestId, target.keepCutAnswer});
        if (!local) {
            final_event(local.error());
            return local;
        }
        // A kept partial answer counts as a success, so its closing event carries the note in
        // "cutOff" instead of an error.
        if (local->cut != StreamCut::None) {
            Json end = token_stream_event("", true);
            end["cutOff"] = cut_off_note(*local);
            emit_event(std::move(end));
        } else {
            final_event(std::nullopt);
        }
        local->rawResponseId.reset();
        return local;
    }

    // A reference, not a copy: `failed` and the loop below redact with it, so the key must stay in
    // p.request until the stream is over, unlike in router_complete.
    const auto& key = p.request.apiKey;
    // Empty until just before the send, so `failed` adds no cause to errors from the catalogue or
    // dispatcher checks.
    std::optional<ServerInUse> in_use;
    auto failed = [&](const std::string& raw) -> Result<CompletionResponse> {
        auto text = redact_error(raw, key);
        if (in_use) text = in_use->with_cause(std::move(text));
        final_event(text);
        return fail(text);
    };
    auto catalog = load_cloud_catalog(app);
    if (!catalog) return failed(catalog.error());
    const auto* dispatcher = dispatcher_of(app);
    if (!dispatcher) return failed("the language-model clients are not ready");
    auto started = std::chrono::steady_clock::now();
    // Stays entered until the function returns, so calls that begin while this stream runs see it.
    in_use.emplace(p, request.task);
    if (in_use->shared()) {
        // The server may hold this call until the other ends: the view says the question waits.
        Json waiting = token_stream_event("", false);
        waiting["waiting"] = true;
        emit_event(std::move(waiting));
    }
    // Every stream sent is counted once, however it ends; many servers send no usage record in a
    // stream, so the ledger and the budget get the estimate of what was sent and written.
    constexpr const char* kLedgerWarning = "Failed to write usage ledger (streaming): ";
    auto count_call = [&](CallOutcome outcome, TokenUsage used) {
        record_usage(app, usage_entry(app, p.route.providerId, p.route.modelId, router_task_id(request.task), used,
                                      elapsed_ms_since(started), outcome),
                     kLedgerWarning);
    };
    auto stream = dispatcher_stream(app.runtime(), *dispatcher, **catalog, p.route.providerId, clone_completion_request(p.request));
    // The stream did not open, so this goes to the ledger as a failed call and not through
    // count_call.
    if (!stream) {
        record_failed_call(app, p.route.providerId, p.route.modelId, router_task_id(request.task),
                           redact_error(stream.error(), key), elapsed_ms_since(started), kLedgerWarning);
        return failed(stream.error());
    }

    std::string collected;
    TokenUsage usage;
    FinishReason finish = FinishReason::Other;
    StreamCut cut = StreamCut::None;
    std::string cut_reason;
    bool finished = false;
    while (auto chunk = stream->recv()) {
        if (auto* d = std::get_if<StreamDelta>(&*chunk)) {
            collected += d->text;
            emit_event(token_stream_event(d->text, false));
        } else if (auto* done = std::get_if<StreamDone>(&*chunk)) {
            // Replaces the collected pieces instead of adding to them, as the closing record
            // brings the whole text.
            collected = done->text;
            usage = done->usage;
            finish = done->finishReason;
            finished = true;
            final_event(std::nullopt);
        } else {
            const auto& error = std::get<StreamError>(*chunk);
            auto message = in_use->with_cause(redact_error(error.message, key));
            // Fails unless the caller keeps cut answers, the error is a cut and some text has
            // come. A time-out after 200 bytes can thus be a kept answer, while one before the
            // first byte is an error.
            if (!target.keepCutAnswer || error.cut == StreamCut::None || collected.empty()) {
                // A refusal or a failure before the transfer began is told by its words.
                auto outcome = error.cut != StreamCut::None ? std::optional(stream_cut_outcome(error.cut))
                                                            : sent_call_outcome(message);
                // Without an outcome nothing is counted. A counted call that wrote nothing is
                // entered with zero usage.
                if (outcome)
                    count_call(*outcome, collected.empty() ? TokenUsage{}
                                                           : usage_or_estimate(usage, p.route.modelId, p.estimate, collected));
                final_event(message);
                return fail("Streaming error: " + message);
            }
            // What the model wrote before the stop stays the answer; the note says it is not whole.
            log::info(kRouterLog, "stream stopped early ({}); keeping {} bytes of answer", message, collected.size());
            cut = error.cut;
            // The notes for a time-out, a cancel, a lost connection and a full context quote no
            // reason, so it is kept for a server error alone.
            if (cut == StreamCut::ServerError) cut_reason = message;
            Json end = token_stream_event("", true);
            end["cutOff"] = cut_off_note(cut, cut_reason);
            emit_event(std::move(end));
            finished = true;
            break;
        }
    }
    // A stream that ends with neither a closing record nor an error still needs its closing event,
    // or the view would go on waiting.
    if (!finished) final_event(std::nullopt);

    usage = usage_or_estimate(usage, p.route.modelId, p.estimate, collected);
    // Counts streams that return an answer; the error return inside the loop has done its own
    // counting, so no stream is entered twice.
    count_call(cut == StreamCut::None ? CallOutcome::Success : stream_cut_outcome(cut), usage);
    CompletionResponse out;
    // Moved only now, because the usage estimate above still reads the text.
    out.content = std::move(collected);
    out.usage = usage;
    out.finishReason = finish;
    out.cut = cut;
    out.cutReason = std::move(cut_reason);
    return out;
}

// Fields not set here keep their defaults, so callers that need a follow-up subject or a response
// format set them on the result.
RouterRequest one_message_request(RouterTask task, std::string system, std::string prompt, std::uint32_t max_tokens,
                                  float temperature) {
    RouterRequest request;
    request.task = task;
    request.system = std::move(system);
    request.messages = {Message{Role::User, std::move(prompt)}};
    request.maxTokens = max_tokens;
    request.temperature = temperature;
    return request;
}

}  // namespace quorlen::llm
