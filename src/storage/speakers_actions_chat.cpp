// Stored speakers, action items and meeting chat.
#include "core/time.h"
#include "core/uuid.h"
#include "storage/records.h"
#include "storage/store.h"

namespace quorlen::storage {

using lib::Invocation;

namespace {
// Serves the commands for speakers, action items and chat messages. Lists of one meeting go
// through this helper, which binds the "meetingId" argument to ?1, so the SQL handed in must use
// that one parameter and no other; the reader turns each row into JSON. The other handlers take
// the connection lock themselves and run their own statement. Completing an action is the one
// command that reaches further, changing the board's tables in the same transaction.
template <class Reader>
Result<Json> list_by_meeting(Invocation& inv, const char* sql, Reader read) {
    auto meeting_id = inv.arg<std::string>("meetingId");
    auto& db = inv.state<db::DbState>("db");
    auto conn = QTRY(db.conn.lock());
    auto stmt = QTRY(conn->prepare(sql));
    stmt.bind(1, meeting_id);
    return collect_rows(stmt, read);
}

auto action_reader = [](const db::Statement& row) { return read_action_row(row); };
}  // namespace

void register_speaker_action_chat_commands(lib::CommandRegistry& registry) {
    registry.sync("db_get_speakers", [](Invocation& inv) -> Result<Json> {
        return list_by_meeting(inv, "SELECT * FROM legacy_speakers WHERE meeting_id = ?1",
                               [](const db::Statement& row) { return read_speaker_row(row); });
    });

    registry.sync("db_get_actions", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_actions ORDER BY created_at DESC"));
        return collect_rows(stmt, action_reader);
    });

    registry.sync("db_get_actions_for_meeting", [](Invocation& inv) -> Result<Json> {
        return list_by_meeting(inv, "SELECT * FROM legacy_actions WHERE meeting_id = ?1 ORDER BY created_at DESC",
                               action_reader);
    });

    registry.sync("db_save_action", [](Invocation& inv) -> Result<Json> {
        auto a = inv.arg<Action>("action");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        QCHECK(conn->execute(
            "INSERT OR REPLACE INTO legacy_actions (id, meeting_id, text, owner, due_date, priority, status, source, "
            "created_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            a.id, a.meetingId, a.text, a.owner, a.dueDate, a.priority, a.status, a.source, a.createdAt, a.completedAt));
        return Json(nullptr);
    });

    registry.sync("db_complete_action", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        // A clock set before 1970 would give a negative time; it is stored as 0.
        std::int64_t now_ms = std::max<std::int64_t>(0, unix_millis_now());
        auto conn = QTRY(db.conn.lock());
        // The board's copy of the item (made from it when the meeting was opened) is finished with
        // it, its history saying so; a board would otherwise keep it to do.
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            // This table keeps the time in milliseconds, while the board's tables below take
            // SQLite's datetime text. An item already completed is matched again and gets the
            // newer time.
            QTRY(c.execute("UPDATE legacy_actions SET status = 'completed', completed_at = ?1 WHERE id = ?2", now_ms, id));
            // Shared by the next two statements, so that the history is written for the same rows
            // that are then changed. ?1 is the action item's id in both.
            constexpr const char* kOpenCopy = "source_action_id = ?1 AND deleted_at IS NULL AND status != 'done'";
            // Has to run before the update below: it copies the old status into from_value, and
            // once the status is 'done' the condition matches nothing and no history would be
            // written. With no open copy the SELECT yields no row, so nothing is inserted. The
            // arguments follow the parameter numbers, not their places in the text: ?1 is the
            // item, ?2 the new entry's id.
            QTRY(c.execute(std::string("INSERT INTO task_activity (id, action_id, activity_type, actor, from_value, "
                                       "to_value, created_at) SELECT ?2, id, 'status_changed', 'user', status, 'done', "
                                       "datetime('now') FROM actions WHERE ") + kOpenCopy,
                           id, uuid_v7()));
            QTRY(c.execute(std::string("UPDATE actions SET status = 'done', updated_at = datetime('now') WHERE ") + kOpenCopy,
                           id));
            return {};
        }));
        return Json(nullptr);
    });

    registry.sync("db_delete_action", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // Only the stored item goes; this command does not touch the board's copy in the actions
        // table.
        QCHECK(conn->execute("DELETE FROM legacy_actions WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("db_get_chat_messages", [](Invocation& inv) -> Result<Json> {
        // Oldest first, so the chat reads in the order it was held; the action lists put the
        // newest first.
        return list_by_meeting(inv, "SELECT * FROM legacy_chat_messages WHERE meeting_id = ?1 ORDER BY created_at ASC",
                               [](const db::Statement& row) { return read_chat_message_row(row); });
    });

    registry.sync("db_clear_chat_history", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // A meeting without messages matches no row, which is no error.
        QCHECK(conn->execute("DELETE FROM legacy_chat_messages WHERE meeting_id = ?1", meeting_id));
        return Json(nullptr);
    });
}

}  // namespace quorlen::storage
