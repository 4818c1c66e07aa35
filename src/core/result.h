#pragma once
// Result<T>: a value or an error text, the error form every layer passes upwards.
#include <expected>
#include <string>
#include <utility>

namespace quorlen {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace quorlen

// QTRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value. QTRY_CTX prefixes the error text with a fixed context.
// Statement expressions are a GCC/Clang extension, used here for the brevity of the call sites.
// Do not use QTRY inside a braced initializer (`T{QTRY(a), QTRY(b)}`) or an initializer list
// (`Json{{"k", QTRY(a)}, ...}`) where a later one can fail: GCC then skips destroying what was
// already built and leaks it. Read into locals first.
#define QTRY(expr)                                                              \
    ({                                                                          \
        auto&& qtry_result_ = (expr);                                           \
        if (!qtry_result_) return ::quorlen::fail(std::move(qtry_result_).error()); \
        std::move(qtry_result_).value();                                        \
    })

#define QTRY_CTX(context, expr)                                                 \
    ({                                                                          \
        auto&& qtry_result_ = (expr);                                           \
        if (!qtry_result_)                                                      \
            return ::quorlen::fail(std::string(context) + std::move(qtry_result_).error()); \
        std::move(qtry_result_).value();                                        \
    })

// For Result<void>: returns the error from the enclosing function, else does nothing.
#define QCHECK(expr)                                                            \
    do {                                                                        \
        auto&& qtry_result_ = (expr);                                           \
        if (!qtry_result_) return ::quorlen::fail(std::move(qtry_result_).error()); \
    } while (0)

#define QCHECK_CTX(context, expr)                                               \
    do {                                                                        \
        auto&& qtry_result_ = (expr);                                           \
        if (!qtry_result_)                                                      \
            return ::quorlen::fail(std::string(context) + std::move(qtry_result_).error()); \
    } while (0)
