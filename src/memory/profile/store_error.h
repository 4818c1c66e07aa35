#pragma once
// Errors of the vocabulary store: an outermost message (a step label such as "insert_tag") over
// the underlying cause (usually the database's own words). Most commands answer the label alone,
// a few the whole chain.
#include <expected>
#include <string>
#include <string_view>

namespace quorlen::memory::profile {

struct StoreError {
    std::string message;
    std::string cause;  // empty when the message is all there is

    std::string chain() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(std::string message, std::string cause = {}) {
    return std::unexpected<StoreError>(StoreError{std::move(message), std::move(cause)});
}

// The outermost message, the form most commands answer. The cause that this form leaves out (a
// broken constraint, a locked database) is logged under the command's name, so a refused write
// still says why somewhere.
std::string answer_message(std::string_view command, const StoreError& error);
std::string answer_message(std::string_view command, std::string label, std::string_view cause);

// A poisoned database lock, as the profile's steps report it.
inline std::string db_lock_error(const std::string& cause) { return "db lock: " + cause; }

}  // namespace quorlen::memory::profile

// PTRY(expr): a StoreResult's value, or returns its error from the enclosing function.
// PTRY_LABEL(label, expr): the same for a Result<T> (string error), whose text becomes the cause
// beneath `label`.
#define PTRY(expr)                                                                         \
    ({                                                                                     \
        auto&& ptry_result_ = (expr);                                                      \
        if (!ptry_result_) return std::unexpected(std::move(ptry_result_).error());        \
        std::move(ptry_result_).value();                                                   \
    })

#define PTRY_LABEL(label, expr)                                                            \
    ({                                                                                     \
        auto&& ptry_result_ = (expr);                                                      \
        if (!ptry_result_)                                                                 \
            return ::quorlen::memory::profile::store_fail(label, std::move(ptry_result_).error()); \
        std::move(ptry_result_).value();                                                   \
    })
