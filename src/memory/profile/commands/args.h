#pragma once
// Shared pieces of the memory profile commands: record arguments read by their field lists, and
// the two forms of a poisoned-lock answer.
#include <string>
#include <string_view>

#include "core/json_fields.h"
#include "db/db_state.h"
#include "lib/command.h"
#include "memory/profile/inference.h"

namespace quorlen::memory::profile {

// A record argument (object or array form); refused with the dispatcher's argument error.
template <class R, class Read>
R record_arg(lib::Invocation& inv, std::string_view key, Read read) {
    const Json value = inv.arg<Json>(key);
    auto record = read(value);
    if (!record)
        throw lib::ArgumentError("invalid args `" + std::string(key) + "` for command `" + inv.command() +
                                 "`: " + record.error());
    return std::move(*record);
}

template <class R>
R record_arg(lib::Invocation& inv, std::string_view key) {
    return record_arg<R>(inv, key, [](const Json& v) {
        fields::ReadContext ctx;
        return fields::Codec<R>::read(v, ctx);
    });
}

inline db::DbState& db_state(lib::Invocation& inv) { return inv.state<db::DbState>("state"); }

// Runs prompts on the local model with the call's LlmState, streaming to the front end.
Completer local_completer(lib::Invocation& inv);

void register_profile_commands(lib::CommandRegistry& registry);
void register_tag_commands(lib::CommandRegistry& registry);
void register_cluster_commands(lib::CommandRegistry& registry);
void register_inference_commands(lib::CommandRegistry& registry);
void register_data_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::memory::profile
