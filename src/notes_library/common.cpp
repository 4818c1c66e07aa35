/*
 * Common helpers for the library's commands: preparing SQL with errors that quote it, a clock that
 * is never negative, cutting text at character boundaries, and one call that registers the command
 * families.
 */
#include "notes_library/common.h"

#include <algorithm>

#include "core/time.h"
#include "core/utf8.h"

namespace quorlen::notes_library {

Result<db::Statement> prepare(db::Connection& conn, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        if (raw) sqlite3_finalize(raw);
        // Copied at once, because SQLite owns the message and a later call on the connection may
        // overwrite it.
        std::string message = sqlite3_errmsg(conn.handle());
        // SQLite gives -1 when the error has no position; the message then says 0.
        int offset = sqlite3_error_offset(conn.handle());
        return fail(message + " in " + std::string(sql) + " at offset " + std::to_string(std::max(offset, 0)));
    }
    return db::Statement(conn.handle(), raw);
}

std::int64_t now_millis() { return std::max<std::int64_t>(0, unix_millis_now()); }

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    // Advances by whole sequences: for "héllo" and n = 2 it steps 1 byte, then 2, and keeps 3
    // bytes.
    for (std::size_t count = 0; count < n && at < text.size(); ++count) {
        std::size_t len = utf8_sequence_length(text, at);
        at += len == 0 ? 1 : len;  // a stray byte counts as one character
    }
    return std::string(text.substr(0, std::min(at, text.size())));
}

void register_commands(lib::CommandRegistry& registry) {
    register_workspace_commands(registry);
    register_node_commands(registry);
    register_manual_note_commands(registry);
    register_card_tag_commands(registry);
    register_document_commands(registry);
    register_file_commands(registry);
    register_gather_commands(registry);
    register_suggest_commands(registry);
    register_node_tag_commands(registry);
    register_board_commands(registry);
    register_people_commands(registry);
}

}  // namespace quorlen::notes_library
