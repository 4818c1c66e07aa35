#pragma once
// A small RAII layer over the SQLite C API: a connection, prepared statements bound by ?N,
// typed column reads and a transaction guard that rolls back unless committed.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quorlen::db {

// A value to bind or a column read as whatever type SQLite holds.
struct Null {};

// A result code that says the file itself is damaged (a corrupt page, not a database at all).
inline bool is_damage(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Called whenever a statement of this wrapper (prepare, step, exec) meets a damaged file, with
// its connection and SQLite's message. One hook for the process; an empty one removes it. It runs
// on the statement's thread while the caller holds whatever lock it holds, so it must not use
// that connection; calls of the hook never overlap, and setting a new one waits for a call in
// progress.
using DamageHook = std::function<void(sqlite3* db, const std::string& message)>;
void set_damage_hook(DamageHook hook);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ...).
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, Null) { return bind(index, nullptr); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, unsigned value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind_blob(int index, const void* data, size_t size);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }
    // Binds a JSON scalar (null, bool, number, string); arrays and objects bind as their text.
    Statement& bind_json(int index, const Json& value);

    // Binds all values in order as ?1, ?2, ...
    template <class... Args>
    Statement& bind_all(Args&&... args) {
        int i = 1;
        (bind(i++, std::forward<Args>(args)), ...);
        return *this;
    }

    // Steps once: true with a row, false when done. Errors carry SQLite's message.
    Result<bool> step();
    // Runs to completion (for writes); gives the number of changed rows.
    Result<int> run();
    Status reset();

    int column_count() const;
    std::string column_name(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    bool is_null(int col) const;
    std::int64_t get_int(int col) const;
    double get_double(int col) const;
    std::string get_text(int col) const;  // NULL reads as ""
    std::vector<unsigned char> get_blob(int col) const;
    std::optional<std::string> get_opt_text(int col) const;
    std::optional<std::int64_t> get_opt_int(int col) const;
    std::optional<double> get_opt_double(int col) const;
    // "Invalid column type Text at index: 2, name: title": the text for a column whose stored
    // type is not the one a reader expects.
    std::string invalid_column_type(int col) const;
    // The column as a JSON value of its stored type (BLOBs as null).
    Json get_json(int col) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<std::string> bind_error_;
    friend class Connection;
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens (creating when missing) with the variable limit raised to 32766.
    static Result<Connection> open(const std::filesystem::path& path);
    // Opens with the given SQLite open flags (SQLITE_OPEN_*), also with the variable limit raised.
    static Result<Connection> open_with_flags(const std::filesystem::path& path, int flags);
    static Result<Connection> open_memory();
    static Result<Connection> open_readonly(const std::filesystem::path& path);

    bool is_open() const { return db_ != nullptr; }
    const std::filesystem::path& path() const { return path_; }

    // Runs one or more statements without parameters.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    // Convenience: prepare, bind in order, run; gives the number of changed rows.
    template <class... Args>
    Result<int> execute(std::string_view sql, Args&&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return fail(stmt.error());
        stmt->bind_all(std::forward<Args>(args)...);
        return stmt->run();
    }

    // Convenience: first column of the first row, or nullopt when there is no row.
    template <class... Args>
    Result<std::optional<std::int64_t>> query_int(std::string_view sql, Args&&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return fail(stmt.error());
        stmt->bind_all(std::forward<Args>(args)...);
        auto has = stmt->step();
        if (!has) return fail(has.error());
        if (!*has) return std::optional<std::int64_t>{};
        return stmt->get_opt_int(0);
    }
    template <class... Args>
    Result<std::optional<std::string>> query_text(std::string_view sql, Args&&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return fail(stmt.error());
        stmt->bind_all(std::forward<Args>(args)...);
        auto has = stmt->step();
        if (!has) return fail(has.error());
        if (!*has) return std::optional<std::string>{};
        return stmt->get_opt_text(0);
    }

    std::int64_t last_insert_rowid() const;
    int changes() const;
    std::string last_error() const;
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
};

// Begins a transaction; rolls back on destruction unless commit() succeeded.
class Transaction {
public:
    static Result<Transaction> begin(Connection& conn, std::string_view mode = "DEFERRED");
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Status commit();
    void rollback();

private:
    explicit Transaction(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

// Runs `body(conn)` inside one transaction and commits when it succeeds. When it returns an
// error, or leaves by an exception, the transaction is rolled back right there, before the caller
// releases any lock it holds (the exception then goes on).
template <class F>
auto with_transaction(Connection& conn, F&& body, std::string_view mode = "DEFERRED") -> decltype(body(conn)) {
    auto tx = Transaction::begin(conn, mode);
    if (!tx) return fail(tx.error());
    auto result = body(conn);
    if (!result) {
        tx->rollback();
        return result;
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return result;
}

}  // namespace quorlen::db
