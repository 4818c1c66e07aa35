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

// The inputs of adding and of updating an interest or a cluster: the same fields, read under the
// record names `Names` gives (they appear in argument errors).
template <class Names>
struct VocabularyAddInput {
    std::string name;
    std::string display_name;
    std::string description;
    float weight = 1.0f;
    std::string source;
};
template <class Names>
struct VocabularyUpdateInput {
    std::string display_name;
    std::string description;
    float weight = 1.0f;
};
struct InterestInputNames {
    static constexpr const char* add = "InterestAddInput";
    static constexpr const char* update = "InterestUpdateInput";
};
struct ClusterInputNames {
    static constexpr const char* add = "ClusterAddInput";
    static constexpr const char* update = "ClusterUpdateInput";
};

// Runs prompts on the local model with the call's LlmState, streaming to the front end.
Completer local_completer(lib::Invocation& inv);

void register_profile_commands(lib::CommandRegistry& registry);
void register_tag_commands(lib::CommandRegistry& registry);
void register_cluster_commands(lib::CommandRegistry& registry);
void register_inference_commands(lib::CommandRegistry& registry);
void register_data_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::memory::profile

namespace quorlen::fields {
template <class Names>
struct Record<memory::profile::VocabularyAddInput<Names>> {
    using In = memory::profile::VocabularyAddInput<Names>;
    static constexpr const char* name = Names::add;
    static constexpr auto list = std::tuple{required("name", &In::name), required("displayName", &In::display_name),
                                            required("description", &In::description), required("weight", &In::weight),
                                            required("source", &In::source)};
};
template <class Names>
struct Record<memory::profile::VocabularyUpdateInput<Names>> {
    using In = memory::profile::VocabularyUpdateInput<Names>;
    static constexpr const char* name = Names::update;
    static constexpr auto list = std::tuple{required("displayName", &In::display_name),
                                            required("description", &In::description), required("weight", &In::weight)};
};
}  // namespace quorlen::fields
