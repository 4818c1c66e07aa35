#pragma once
#include "lib/command.h"
#include "llm/dispatcher.h"
#include "llm/types.h"

namespace quorlen::llm {

// Adds the provider key, base URL, provider listing and key-check commands.
void register_commands(lib::CommandRegistry& registry);
// Task routes, budget and usage, queued cloud calls, and one routed completion.
void register_router_commands(lib::CommandRegistry& registry);
// The local-model commands (availability, debug log, listing, downloads, note chat).
void register_local_model_commands(lib::CommandRegistry& registry);

struct ValidateKeyArgs {
    std::string providerId;
    std::optional<std::string> keyOverride;
    std::optional<std::string> baseUrlOverride;
    std::optional<std::string> validationModelOverride;
};

// The body of llm_validate_provider_key.
Result<ProviderValidation> validate_provider_key(const LlmDispatcher& dispatcher, const ValidateKeyArgs& args);

}  // namespace quorlen::llm
