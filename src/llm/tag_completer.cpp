/*
 * Bridges the notes library to the router: each completion request is turned into a tagging
 * RouterRequest, and only the reply's content or its error goes back.
 */
#include "llm/tag_completer.h"

#include <memory>

#include "lib/app.h"
#include "llm/router.h"
#include "notes_library/suggest.h"

namespace quorlen::llm {

void register_tag_completer(lib::AppHandle& app) {
    // The lambda outlives this function, so it holds its own handle, not the reference.
    lib::AppHandle handle = app;
    auto completer = std::make_shared<notes_library::TagCompleter>();
    completer->complete = [handle](const notes_library::TagCompletionRequest& r) -> Result<std::string> {
        RouterRequest request;
        request.task = RouterTask::Tagging;
        request.system = r.system_prompt;
        request.messages = {Message{Role::User, r.user_message}};
        // Clamped first, because casting -1 to unsigned would ask for 4294967295 tokens.
        request.maxTokens = static_cast<std::uint32_t>(std::max(0, r.max_tokens));
        request.temperature = static_cast<float>(r.temperature);
        if (r.json_format) request.responseFormat = ResponseFormat::Json;
        auto answer = router_complete(handle, std::move(request));
        if (!answer) return fail(answer.error());
        return answer->content;
    };
    app.states().manage(completer);
}

}  // namespace quorlen::llm
