#include "llm/local_route.h"

#include "core/log.h"
#include "lib/app.h"
#include "llm/chat_template.h"
#include "llm/llama_binary.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "llm/output_cleanup.h"
#include "llm/registry.h"

namespace quorlen::llm {
namespace {

bool has_text(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
    return false;
}

Result<std::string> run_once(const lib::AppHandle& app, const std::string& prompt, std::uint32_t max_tokens, LlmState& state,
                             const std::optional<std::filesystem::path>& model_file, const LocalRouteOptions& options,
                             RunStop& stop) {
    auto out = run_prompt_full(app, prompt, max_tokens, state.routed_run_limit_secs,
                               options.stream_event.value_or(kLocalRouteEvent), state, model_file, run_priority_for(options.task),
                               !options.stream_event, options.request_id, &stop);
    if (!out) return fail("Local model error: " + out.error());
    return clean_local_output(*out);
}

// The answer of a run with text; one that ended short is kept, marked, only for a caller that
// keeps such answers, as a cloud stream cut short is.
Result<CompletionResponse> local_answer(std::string content, const RunStop& stop, const LocalRouteOptions& options) {
    if (stop.cut != StreamCut::None && !options.keep_cut) return fail("Local model error: " + stop.reason);
    CompletionResponse r;
    r.content = std::move(content);
    r.finishReason = FinishReason::Stop;
    r.cut = stop.cut;
    if (stop.cut == StreamCut::EngineFailed) r.cutReason = stop.reason;
    return r;
}

// A run without text: stopped, or ended short some other way, it has no answer to give.
std::optional<std::string> no_text_failure(const RunStop& stop) {
    if (stop.cut == StreamCut::Cancelled) return kLocalStopped;
    if (stop.cut != StreamCut::None) return "Local model error: " + stop.reason;
    return std::nullopt;
}

}  // namespace

Result<CompletionResponse> route_local(const lib::AppHandle& app, const std::string& model_id,
                                       const CompletionRequest& request, const LocalRouteOptions& options) {
    auto* state = app.states().get<LlmState>();
    if (!state) return fail("Local model error: the local model state is not ready");
    auto model_file = resolve_local_model_file(app, model_id);
    RunStop stop{request.cancel};
    auto text = QTRY(run_once(app, apply_chat_template(request, model_family(model_id)), request.maxTokens, *state, model_file, options,
                              stop));
    if (has_text(text)) return local_answer(std::move(text), stop, options);
    if (auto failure = no_text_failure(stop)) return fail(*failure);
    if (!model_file) return fail(kLocalEmptyOutput);

    log::warn(kLlmLogTarget,
              "local model '{}' produced no output (likely unsupported by the bundled llama.cpp engine); falling back to "
              "the built-in model",
              model_id);
    auto builtin = find_local_model_file(app);
    auto family = builtin ? model_family(builtin->string()) : ChatFamily::Phi3;
    text = QTRY(run_once(app, apply_chat_template(request, family), request.maxTokens, *state, std::nullopt, options, stop));
    if (has_text(text)) return local_answer(std::move(text), stop, options);
    return fail(no_text_failure(stop).value_or(kLocalEmptyOutput));
}

}  // namespace quorlen::llm
