/*
 * Reads typed values from SQLite result columns and refuses a stored type that doesn't match,
 * where SQLite's own getters would convert silently. The optional readers deal with NULL first and
 * then apply the same check as the plain ones.
 */
#include "db/commands/content/sql_util.h"

#include <limits>

namespace quorlen::content {

namespace {
std::unexpected<std::string> bad_type(const db::Statement& s, int col) { return fail(s.invalid_column_type(col)); }
}  // namespace

Result<std::string> col_text(const db::Statement& s, int col) {
    // An ordinary SQLite column can hold values of differing types, so the check looks at this
    // row's value. It comes before the read because a converting read leaves the reported type
    // undefined.
    if (s.column_type(col) != SQLITE_TEXT) return bad_type(s, col);
    return s.get_text(col);
}

Result<std::optional<std::string>> col_opt_text(const db::Statement& s, int col) {
    if (s.is_null(col)) return std::optional<std::string>{};
    if (s.column_type(col) != SQLITE_TEXT) return bad_type(s, col);
    return std::optional<std::string>(s.get_text(col));
}

Result<std::int64_t> col_i64(const db::Statement& s, int col) {
    if (s.column_type(col) != SQLITE_INTEGER) return bad_type(s, col);
    return s.get_int(col);
}

Result<std::optional<std::int64_t>> col_opt_i64(const db::Statement& s, int col) {
    if (s.is_null(col)) return std::optional<std::int64_t>{};
    return col_i64(s, col);
}

Result<std::int32_t> col_i32(const db::Statement& s, int col) {
    auto v = QTRY(col_i64(s, col));
    // Compared as 64 bits before narrowing: 2147483648 is refused, where a bare cast would turn it
    // into -2147483648.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return fail("Integral value out of range at index " + std::to_string(col) + ": " + std::to_string(v));
    return static_cast<std::int32_t>(v);
}

Result<std::optional<std::int32_t>> col_opt_i32(const db::Statement& s, int col) {
    if (s.is_null(col)) return std::optional<std::int32_t>{};
    return col_i32(s, col);
}

Result<double> col_f64(const db::Statement& s, int col) {
    int t = s.column_type(col);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return bad_type(s, col);
    return s.get_double(col);
}

Result<std::optional<double>> col_opt_f64(const db::Statement& s, int col) {
    if (s.is_null(col)) return std::optional<double>{};
    return col_f64(s, col);
}

Status step_row(db::Statement& s) {
    auto has = QTRY(s.step());
    // QTRY has already passed on a step error, so false here means the statement ran and found
    // nothing.
    if (!has) return fail(kNoRows);
    return {};
}

void rollback_if_open(db::Connection& conn) {
    // SQLite rolls back by itself on some errors, and a second ROLLBACK would then fail.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

}  // namespace quorlen::content
