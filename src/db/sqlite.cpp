/*
 * Runs SQL against SQLite and turns its return codes into Result and Status values. A Connection
 * owns the database handle, prepare() makes a Statement from it, and a Transaction brackets work
 * with BEGIN and COMMIT or ROLLBACK through Connection::exec. Bind calls can be chained because
 * they report nothing themselves: the first failure is stored and comes out of the next step().
 * Failures in step(), exec() and prepare() pass through error_text for their wording and
 * tell_damage for the process-wide hook before the caller sees them.
 */
#include "db/sqlite.h"

#include <cerrno>
#include <mutex>
#include <string>

#include "core/fs.h"

namespace quorlen::db {

// The statement held so far is finalized before the other's is taken. The source is left with null
// pointers, so its destructor finalizes nothing and each sqlite3_stmt is released once.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

namespace {

// SQLite says "disk I/O error" for most writes that found no room (only a plain ENOSPC on the
// database file becomes SQLITE_FULL), which reads like damage: the user is told the disk is full.
// `err` is errno as the failed call left it: SQLite does not always keep the system's error
// for sqlite3_system_errno.
std::string error_text(sqlite3* db, int err = 0) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
    // 0xff gives 10, SQLITE_IOERR. Without the mask no extended I/O error would match below.
    const int code = sqlite3_extended_errcode(db) & 0xff;
    if (code == SQLITE_FULL ||
        (code == SQLITE_IOERR && (is_disk_full_error(sqlite3_system_errno(db)) || is_disk_full_error(err))))
        return std::string(kDiskFullText);
    return sqlite3_errmsg(db);
}

// Recursive: a hook whose work meets the damage again must not wait for itself.
std::recursive_mutex g_damage_hook_mutex;
DamageHook g_damage_hook;

// Damage is told where it is met, whichever statement meets it first.
void tell_damage(sqlite3* db, int rc, const std::string& message) {
    // The hook runs under the lock, inside the failing call and before its caller gets the error.
    // Another thread that meets damage or calls set_damage_hook meanwhile waits until the hook
    // returns.
    if (!is_damage(rc)) return;
    std::lock_guard<std::recursive_mutex> lock(g_damage_hook_mutex);
    if (g_damage_hook) g_damage_hook(db, message);
}

void check_bind(sqlite3* db, int rc, std::optional<std::string>& error) {
    // Only the first failure is kept, since later binds in a chain would otherwise hide the cause.
    // It stays until Statement::reset().
    if (rc != SQLITE_OK && !error) error = sqlite3_errmsg(db);
}
}  // namespace

void set_damage_hook(DamageHook hook) {
    std::lock_guard<std::recursive_mutex> lock(g_damage_hook_mutex);
    g_damage_hook = std::move(hook);
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check_bind(db_, sqlite3_bind_null(stmt_, index), bind_error_);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(db_, sqlite3_bind_int64(stmt_, index, value), bind_error_);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(db_, sqlite3_bind_double(stmt_, index, value), bind_error_);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point to a
    // temporary that is gone before step().
    check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
               bind_error_);
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
    check_bind(db_, sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT), bind_error_);
    return *this;
}

// Scalars keep their own storage class, while arrays and objects are stored as their serialized
// text. get_json does not parse text, so such a value comes back as a JSON string, not as the
// array or object.
Statement& Statement::bind_json(int index, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return bind(index, nullptr);
        case Json::value_t::boolean: return bind(index, value.get<bool>());
        case Json::value_t::number_integer: return bind(index, value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return bind(index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
        case Json::value_t::number_float: return bind(index, value.get<double>());
        case Json::value_t::string: return bind(index, value.get_ref<const std::string&>());
        default: return bind(index, dump_json(value));
    }
}

// True means a row is ready to read, false that the statement has finished. A stored bind error
// fails it before SQLite is called, so a statement with a missing parameter value never runs.
Result<bool> Statement::step() {
    if (bind_error_) return fail(*bind_error_);
    // SQLite does not clear errno. An ENOSPC left by earlier, unrelated work would make error_text
    // report an I/O error here as a full disk.
    errno = 0;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The text is taken before the reset, while errno and the connection's error still belong to
    // this step. The hook comes after the reset, so this statement is no longer running when it is
    // called.
    std::string message = error_text(db_, errno);
    sqlite3_reset(stmt_);
    tell_damage(db_, rc, message);
    return fail(message);
}

Result<int> Statement::run() {
    while (true) {
        auto r = step();
        if (!r) return fail(r.error());
        if (!*r) break;
    }
    // SQLite counts the rows of the latest INSERT, UPDATE or DELETE. After any other kind of
    // statement this is still the count of an earlier one.
    return sqlite3_changes(db_);
}

// Readies the statement for another run with every parameter back to NULL, so all values must be
// bound again. The code from sqlite3_reset is dropped because it only repeats the failure of the
// last step.
Status Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}
// Ask for the type before reading the value: a getter that makes SQLite convert the column leaves
// the reported type undefined afterwards.
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::get_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::get_text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) return {};
    // The byte count is asked for after sqlite3_column_text, which may convert the value and
    // change its length. Using the count also keeps text with embedded NUL bytes whole.
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::vector<unsigned char> Statement::get_blob(int col) const {
    const void* b = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for a zero-length blob too, so NULL and an empty blob both
    // give an empty vector.
    if (!b || n <= 0) return {};
    const auto* p = static_cast<const unsigned char*>(b);
    return std::vector<unsigned char>(p, p + n);
}

// Only NULL gives nullopt here and in the two getters below; a value of another storage class is
// converted, so the text "12" read by get_opt_int gives 12.
std::optional<std::string> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_text(col);
}

std::optional<std::int64_t> Statement::get_opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_int(col);
}

std::optional<double> Statement::get_opt_double(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_double(col);
}

std::string Statement::invalid_column_type(int col) const {
    const char* kind = "Null";
    switch (column_type(col)) {
        case SQLITE_INTEGER: kind = "Integer"; break;
        case SQLITE_FLOAT: kind = "Real"; break;
        case SQLITE_TEXT: kind = "Text"; break;
        case SQLITE_BLOB: kind = "Blob"; break;
        default: break;
    }
    return "Invalid column type " + std::string(kind) + " at index: " + std::to_string(col) +
           ", name: " + column_name(col);
}

Json Statement::get_json(int col) const {
    switch (column_type(col)) {
        case SQLITE_INTEGER: return get_int(col);
        case SQLITE_FLOAT: return get_double(col);
        case SQLITE_TEXT: return get_text(col);
        default: return nullptr;
    }
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // sqlite3_close_v2 accepts a handle with unfinalized statements and frees it once the last
        // of them is finalized, where sqlite3_close would refuse with SQLITE_BUSY.
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so two threads must
    // not use one Connection at the same time.
    return open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_with_flags(const std::filesystem::path& path, int flags) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. It carries the detailed
        // message, which must be read before the close, and it would leak if not closed.
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        if (handle) sqlite3_close_v2(handle);
        return fail(message);
    }
    // Parameter numbers above 32766 are refused by prepare(). SQLite lowers this value silently if
    // it was built with a smaller maximum.
    sqlite3_limit(handle, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
    Connection c;
    c.db_ = handle;
    c.path_ = path;
    return c;
}

Result<Connection> Connection::open_readonly(const std::filesystem::path& path) {
    return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_memory() {
    return open_with_flags(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
}

Status Connection::exec(std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise. It runs
    // the statements in turn and stops at the first failure; earlier ones stay in effect unless a
    // surrounding transaction is rolled back.
    std::string text(sql);
    errno = 0;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string message = error_text(db_, errno);
        if (err && message != kDiskFullText) message = err;
        sqlite3_free(err);
        tell_damage(db_, rc, message);
        return fail(message);
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The first statement reads the schema, which in WAL mode needs room for the shared-memory
    // file: a full disk shows here first.
    errno = 0;
    // Only the first statement in the text is compiled, and the null last argument drops the
    // position of the rest. Scripts of several statements go through exec().
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = error_text(db_, errno);
        if (stmt) sqlite3_finalize(stmt);
        tell_damage(db_, rc, message);
        return fail(message);
    }
    return Statement(db_, stmt);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::string Connection::last_error() const { return error_text(db_); }
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The mode, such as "IMMEDIATE", is appended to BEGIN as it is. The Transaction keeps a pointer to
// the connection, which must outlive it and not be moved meanwhile.
Result<Transaction> Transaction::begin(Connection& conn, std::string_view mode) {
    QCHECK(conn.exec("BEGIN " + std::string(mode)));
    return Transaction(&conn);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
    if (!conn_) return fail("transaction already finished");
    auto r = conn_->exec("COMMIT");
    if (!r) {
        // A failed COMMIT, for example with SQLITE_BUSY, can leave the transaction open, so it is
        // ended here. The COMMIT's error is already held in the result, and that is what the
        // caller gets.
        rollback();
        return r;
    }
    conn_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (conn_) {
        // SQLite rolls back by itself after some errors, such as a full disk, and a further
        // ROLLBACK would then fail. Clearing the pointer makes a second call, or the destructor
        // after a commit, do nothing.
        if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
        conn_ = nullptr;
    }
}

}  // namespace quorlen::db
