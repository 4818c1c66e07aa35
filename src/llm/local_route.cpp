#include "llm/local_route.h"

#include "core/log.h"
#include "lib/app.h"
#include "llm/chat_template.h"
#include "llm/context_fit.h"
#include "llm/llama_binary.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "llm/output_cleanup.h"
#include "llm/registry.h"
#include "llm/token_events.h"

namespace quorlen::llm {
namespace {

bool has_text(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
    return false;
}

// A run without text: stopped, or ended short some other way, it has no answer to give.
std::optional<std::string> no_text_failure(const RunStop& stop) {
    if (stop.cut == StreamCut::Cancelled) return kLocalStopped;
    if (stop.cut != StreamCut::None) return "Local model error: " + stop.reason;
    return std::nullopt;
}

// The cleaned output of the request's run, its prompt fitted to the engine's context. A run that
// wrote nothing and ended short fails, so that a refusal of the prompt for its size is seen.
Result<LocalFit> run_once(const lib::AppHandle& app, const CompletionRequest& request, ChatFamily family, LlmState& state,
                          const std::optional<std::filesystem::path>& model_file, const LocalRouteOptions& options,
                          RunStop& stop) {
    bool ran = false;
    auto fitted = QTRY(run_within_local_context(request, family, [&](const std::string& prompt) -> Result<LocalRunOutput> {
        // A prompt fitted again after a run has shown its first words: the view that shows them
        // starts its answer over, so the new run's words do not follow the old one's.
        if (std::exchange(ran, true) && options.stream_event) {
            Json restart = token_stream_event("", false);
            restart["restart"] = true;
            if (options.request_id) restart["requestId"] = *options.request_id;
            (void)emit_text_event(app, *options.stream_event, restart);
        }
        auto out = run_prompt_full(app, prompt, request.maxTokens, state.routed_run_limit_secs,
                                   options.stream_event.value_or(kLocalRouteEvent), state, model_file,
                                   run_priority_for(options.task), !options.stream_event, options.request_id, &stop);
        if (!out) return fail("Local model error: " + out.error());
        auto text = clean_local_output(*out);
        // A context that filled before the first word is fitted again like one that filled after
        // a few, by the engine's count.
        const bool crowded = stop.cut == StreamCut::ContextFull && stop.prompt_tokens;
        if (!has_text(text) && !crowded)
            if (auto failure = no_text_failure(stop)) return fail(*failure);
        return fit_output(std::move(text), stop);
    }));
    if (fitted.shortened)
        log::info(kLlmLogTarget, "the prompt was shortened to fit the on-device model's context of {} tokens",
                  kLocalContextTokens);
    if (!has_text(fitted.output))
        if (auto failure = no_text_failure(stop)) return fail(*failure);
    return fitted;
}

// The answer of a run with text; one that ended short is kept, marked, only for a caller that
// keeps such answers, as a cloud stream cut short is.
Result<CompletionResponse> local_answer(LocalFit fitted, const RunStop& stop, const LocalRouteOptions& options) {
    if (stop.cut != StreamCut::None && !options.keep_cut) return fail("Local model error: " + stop.reason);
    CompletionResponse r;
    r.content = std::move(fitted.output);
    r.promptShortened = fitted.shortened;
    r.finishReason = FinishReason::Stop;
    r.cut = stop.cut;
    if (stop.cut == StreamCut::EngineFailed || stop.cut == StreamCut::ContextFull) r.cutReason = stop.reason;
    return r;
}

}  // namespace

Result<CompletionResponse> route_local(const lib::AppHandle& app, const std::string& model_id,
                                       const CompletionRequest& request, const LocalRouteOptions& options) {
    auto* state = app.states().get<LlmState>();
    if (!state) return fail("Local model error: the local model state is not ready");
    auto model_file = resolve_local_model_file(app, model_id);
    RunStop stop{request.cancel};
    auto first = run_once(app, request, model_family(model_id), *state, model_file, options, stop);
    // The end the engine lost at its exit is no answer to keep as whole; a caller that shows the
    // run to nobody (a summary, a report) gets one run more instead of a failure, unseen.
    if (stop.end_lost && !options.keep_cut && !options.stream_event) {
        log::warn(kLlmLogTarget, "local model '{}': {}; running it once more", model_id, stop.reason);
        stop = RunStop{request.cancel};
        first = run_once(app, request, model_family(model_id), *state, model_file, options, stop);
    }
    auto fitted = QTRY(std::move(first));
    if (has_text(fitted.output)) return local_answer(std::move(fitted), stop, options);
    if (!model_file || !options.retry_empty_on_builtin) return fail(kLocalEmptyOutput);
    // The built-in model is often the very file that just answered nothing (the only one
    // downloaded): a second run of it costs as much and answers the same.
    auto builtin = find_local_model_file(app);
    std::error_code same_ec;
    if (builtin && std::filesystem::equivalent(*builtin, *model_file, same_ec)) return fail(kLocalEmptyOutput);

    log::warn(kLlmLogTarget,
              "local model '{}' produced no output (likely unsupported by the bundled llama.cpp engine); falling back to "
              "the built-in model",
              model_id);
    auto family = builtin ? model_family(builtin->string()) : ChatFamily::Phi3;
    fitted = QTRY(run_once(app, request, family, *state, std::nullopt, options, stop));
    if (has_text(fitted.output)) return local_answer(std::move(fitted), stop, options);
    return fail(kLocalEmptyOutput);
}

}  // namespace quorlen::llm
