/*
 * Gives a command its short error text, logging the full chain first when a cause lies beneath it;
 * the label form builds a StoreError and takes the same path.
 */
#include "memory/profile/store_error.h"

#include "core/log.h"

namespace quorlen::memory::profile {

std::string answer_message(std::string_view command, const StoreError& error) {
    if (!error.cause.empty()) log::warn("quorlen::memory::profile", "{} failed: {}", command, error.chain());
    return error.message;
}

std::string answer_message(std::string_view command, std::string label, std::string_view cause) {
    return answer_message(command, StoreError{std::move(label), std::string(cause)});
}

}  // namespace quorlen::memory::profile
