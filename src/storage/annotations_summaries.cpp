// Stored annotations and the one summary of a meeting.
#include "core/log.h"
#include "core/time.h"
#include "storage/record_fields.h"
#include "storage/record_mirror.h"
#include "storage/records.h"
#include "storage/store.h"

namespace quorlen::storage {

using lib::Invocation;

// Registers the commands that save, list and delete a meeting's annotations and that save and read
// its summary. Each handler reads its arguments first, then locks the connection of the shared
// "db" state and holds it until it returns; a failed lock or statement ends the command with that
// error. The writing commands answer with JSON null. Saving a summary also passes its action items
// to add_summary_actions, whose failure is logged and does not fail the command.
void register_annotation_summary_commands(lib::CommandRegistry& registry) {
    registry.sync("storage_save_annotation", [](Invocation& inv) -> Result<Json> {
        auto a = inv.arg<Annotation>("annotation");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        QCHECK(conn->execute(
            "INSERT OR REPLACE INTO legacy_annotations (id, meeting_id, transcript_line_id, text, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5)",
            a.id, a.meetingId, a.transcriptLineId, a.text, a.createdAt));
        return Json(nullptr);
    });

    registry.add("storage_get_annotations_for_meeting", lib::CommandKind::Dispatcher, [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // Oldest first; annotations with the same created_at come in no promised order.
        auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_annotations WHERE meeting_id = ?1 ORDER BY created_at ASC"));
        stmt.bind(1, meeting_id);
        return collect_rows(stmt, [](const db::Statement& row) { return read_annotation_row(row); });
    });

    registry.sync("storage_delete_annotation", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // An id that matches no row is no error, so deleting twice succeeds both times.
        QCHECK(conn->execute("DELETE FROM legacy_annotations WHERE id = ?1", id));
        return Json(nullptr);
    });

    registry.sync("storage_get_summary", [](Invocation& inv) -> Result<Json> {
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_summaries WHERE meeting_id = ?1"));
        stmt.bind(1, meeting_id);
        Json rows = collect_rows(stmt, [](const db::Statement& row) { return read_summary_row(row); });
        // A meeting without a summary answers null, not an error.
        return rows.empty() ? Json(nullptr) : rows.front();
    });

    registry.sync("storage_save_summary", [](Invocation& inv) -> Result<Json> {
        auto s = inv.arg<Summary>("summary");
        // Sorted keys make equal lists give equal text, whatever order their keys came in. This is
        // done before the lock is taken, so the connection stays free meanwhile.
        std::string key_points = canonical_json_text(s.keyPoints);
        std::string action_items = canonical_json_text(s.actionItems);
        std::string decisions = canonical_json_text(s.decisions);
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        // createdAt is passed on as it came and may be absent; only the action items below fall
        // back to the current time.
        QCHECK(conn->execute(
            "INSERT OR REPLACE INTO legacy_summaries (meeting_id, tldr, key_points, action_items, decisions, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            s.meetingId, s.tldr, key_points, action_items, decisions, s.createdAt));
        // The summary is stored whatever becomes of its action items.
        if (auto added = add_summary_actions(*conn, s.meetingId, s.actionItems, s.createdAt.value_or(unix_millis_now()));
            !added)
            log::warn("quorlen::storage", "action items of the summary not stored meeting_id={} error={}", s.meetingId,
                      added.error());
        return Json(nullptr);
    });
}

}  // namespace quorlen::storage
