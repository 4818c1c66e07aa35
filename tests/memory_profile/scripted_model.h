#pragma once
// A model stand-in for the proposing operations: answers its replies in order and records what
// it was asked. A reply without text is a failed run.
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "memory/profile/inference.h"

namespace quorlen::memory::profile::testing {

struct ScriptedModel {
    struct Call {
        std::string system;
        std::string user;
        std::uint32_t max_tokens;
        std::string event;
    };
    std::deque<std::optional<std::string>> replies;
    std::vector<Call> calls;

    Completer completer() {
        return [this](std::string_view system, std::string_view user, std::uint32_t max_tokens, std::uint64_t,
                      std::string_view event) -> Result<std::string> {
            calls.push_back({std::string(system), std::string(user), max_tokens, std::string(event)});
            if (replies.empty()) return fail("no reply scripted");
            auto reply = replies.front();
            replies.pop_front();
            if (!reply) return fail("Local model not found");
            return *reply;
        };
    }
};

}  // namespace quorlen::memory::profile::testing
