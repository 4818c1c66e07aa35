#pragma once
// Small helpers shared by the content store: typed column reads that refuse the wrong storage
// type, labelled repository errors, and the transaction shape of the record commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::content {

// The database layer's text for a single-row read that found nothing.
inline constexpr const char* kNoRows = "Query returned no rows";

// A failure of a repository step: its label and, when the database caused it, the cause.
struct RepoError {
    std::string label;
    std::optional<std::string> cause;
    // The label followed by ": " and the cause, when there is one.
    std::string chain() const { return cause ? label + ": " + *cause : label; }
};

template <class T>
using RepoResult = std::expected<T, RepoError>;

inline std::unexpected<RepoError> repo_fail(std::string label, std::optional<std::string> cause = std::nullopt) {
    return std::unexpected<RepoError>(RepoError{std::move(label), std::move(cause)});
}

// Column reads by storage type. Text wants TEXT; reals accept REAL and INTEGER; integers want
// INTEGER (and i32 its range). The optional forms read NULL as absent.
Result<std::string> col_text(const db::Statement& s, int col);
Result<std::optional<std::string>> col_opt_text(const db::Statement& s, int col);
Result<std::int64_t> col_i64(const db::Statement& s, int col);
Result<std::optional<std::int64_t>> col_opt_i64(const db::Statement& s, int col);
Result<std::int32_t> col_i32(const db::Statement& s, int col);
Result<std::optional<std::int32_t>> col_opt_i32(const db::Statement& s, int col);
Result<double> col_f64(const db::Statement& s, int col);
Result<std::optional<double>> col_opt_f64(const db::Statement& s, int col);

// Steps once and fails with kNoRows when there is no row.
Status step_row(db::Statement& s);

// Runs "ROLLBACK" when the connection is still inside a transaction; its own error is ignored.
void rollback_if_open(db::Connection& conn);

}  // namespace quorlen::content
