#include "sync/window_follow.h"

#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/content/placement.h"
#include "db/commands/meeting_records/store_actions.h"
#include "storage/meeting_rows.h"
#include "storage/store.h"

namespace quorlen::sync {

namespace {

Status lift(const content::RepoError& e) { return fail(e.chain()); }

// The store's rows of a meeting and its passages in the memory. The synced rows keep their
// soft delete (the devices' copy); the meeting's element is marked deleted like any element
// taken off a note.
Status remove_from_window(db::Connection& conn, const std::string& meeting_id) {
    for (const char* sql : storage::kMeetingStoreRowDeletes) QTRY(conn.execute(sql, meeting_id));
    // What the program still owed the meeting ends, and its recording files go after the commit.
    QTRY(conn.execute("DELETE FROM meeting_followups WHERE meeting_id = ?1", meeting_id));
    QCHECK(storage::queue_recording_files_removal(conn, meeting_id));

    constexpr const char* kElements =
        "SELECT id FROM elements WHERE element_type = 'meeting' AND source_id = ?1";
    QTRY(conn.execute(std::string("DELETE FROM embeddings WHERE parent_kind = 'mem_chunk' AND parent_id IN "
                                  "(SELECT id FROM mem_content_chunks WHERE element_id IN (") +
                          kElements + "))",
                      meeting_id));
    QTRY(conn.execute(std::string("DELETE FROM mem_content_chunks WHERE element_id IN (") + kElements + ")",
                      meeting_id));
    QTRY(conn.execute(std::string("DELETE FROM mem_tagging_jobs WHERE status IN ('pending', 'running') AND "
                                  "element_id IN (") +
                          kElements + ")",
                      meeting_id));
    QTRY(conn.execute("UPDATE elements SET deleted_at = datetime('now'), updated_at = datetime('now') "
                      "WHERE element_type = 'meeting' AND source_id = ?1 AND deleted_at IS NULL",
                      meeting_id));
    return {};
}

// A board of its own for a meeting no note has ever shown (one the user took off a note stays
// off), as the window makes for a meeting started without choosing a note.
Status place_on_own_board(db::Connection& conn, const std::string& meeting_id) {
    if (QTRY(conn.query_int("SELECT 1 FROM elements WHERE element_type = 'meeting' AND source_id = ?1 LIMIT 1",
                            meeting_id)))
        return {};
    const std::string note_id = uuid_v7();
    if (auto board = content::ensure_canvas_board(conn, note_id); !board) return lift(board.error());
    auto element = content::insert_element(conn, content::CreateElementInput{note_id, "meeting", meeting_id});
    if (!element) return lift(element.error());
    content::UpsertCanvasPositionInput at;
    at.element_id = element->id;
    at.note_id = note_id;
    at.x = 24;
    at.y = 24;
    at.width = 260;
    at.height = 120;
    if (auto pos = content::upsert_canvas_position(conn, at); !pos) return lift(pos.error());
    if (auto page = content::insert_page_position(conn, element->id, note_id, 0, 0); !page) return lift(page.error());
    return {};
}

}  // namespace

Status follow_pushed_meeting(db::Connection& conn, const std::string& meeting_id, WindowFollowUp& follow_up) {
    // A delete of a meeting this desktop never held leaves nothing to follow.
    auto deleted = QTRY(conn.query_int("SELECT deleted_at IS NOT NULL FROM meetings WHERE id = ?1", meeting_id));
    if (!deleted) return {};
    follow_up.meetings.insert(meeting_id);
    if (*deleted) return remove_from_window(conn, meeting_id);
    return place_on_own_board(conn, meeting_id);
}

namespace {

struct SyncedLine {
    std::string meeting_id;
    std::optional<std::string> speaker;
    std::string text;
    std::int64_t start = 0, end = 0;
};

// A synced line of a meeting the store lists; a meeting deleted there keeps its lines in the
// synced copy only.
Result<std::optional<SyncedLine>> synced_line(db::Connection& conn, const std::string& line_id) {
    auto line = QTRY(conn.prepare(
        "SELECT t.meeting_id, t.speaker_id, t.text, t.start_ms, t.end_ms FROM transcript_lines t "
        "JOIN legacy_meetings s ON s.id = t.meeting_id WHERE t.id = ?1"));
    line.bind(1, line_id);
    if (!QTRY(line.step())) return std::nullopt;
    return SyncedLine{line.get_text(0), line.get_opt_text(1), line.get_text(2), line.get_int(3), line.get_int(4)};
}

// The store line a synced line stands for, by the same rule that hands store lines to the
// synced table: its own id, else a line of the same start that no synced line claims by id.
Result<std::optional<std::string>> store_line_for(db::Connection& conn, const std::string& line_id,
                                                  const SyncedLine& line) {
    auto same_id = QTRY(conn.query_text("SELECT id FROM legacy_transcript_lines WHERE id = ?1 AND meeting_id = ?2",
                                        line_id, line.meeting_id));
    if (same_id) return same_id;
    return conn.query_text(
        "SELECT s.id FROM legacy_transcript_lines s WHERE s.meeting_id = ?1 AND s.timestamp = ?2 "
        "AND NOT EXISTS (SELECT 1 FROM transcript_lines t WHERE t.id = s.id) ORDER BY s.id LIMIT 1",
        line.meeting_id, line.start);
}

}  // namespace

Status follow_removed_line(db::Connection& conn, const std::string& line_id, WindowFollowUp& follow_up) {
    auto line = QTRY(synced_line(conn, line_id));
    if (!line) return {};
    if (auto target = QTRY(store_line_for(conn, line_id, *line)))
        QTRY(conn.execute("DELETE FROM legacy_transcript_lines WHERE id = ?1", *target));
    follow_up.ingest.insert(line->meeting_id);
    return {};
}

Result<std::optional<PushedLineBefore>> read_line_before_push(db::Connection& conn, const std::string& line_id) {
    auto stmt = QTRY(conn.prepare("SELECT meeting_id, start_ms FROM transcript_lines WHERE id = ?1"));
    stmt.bind(1, line_id);
    if (!QTRY(stmt.step())) return std::optional<PushedLineBefore>{};
    return std::optional<PushedLineBefore>(PushedLineBefore{stmt.get_text(0), stmt.get_int(1)});
}

Status follow_pushed_line(db::Connection& conn, const std::string& line_id,
                          const std::optional<PushedLineBefore>& before, WindowFollowUp& follow_up) {
    auto line = QTRY(synced_line(conn, line_id));
    std::optional<std::string> target;
    const auto now_in = QTRY(conn.query_text("SELECT meeting_id FROM transcript_lines WHERE id = ?1", line_id));
    if (before && now_in && *now_in != before->meeting_id) {
        SyncedLine was;
        was.meeting_id = before->meeting_id;
        was.start = before->start;
        if (auto left = QTRY(store_line_for(conn, line_id, was))) {
            // Into the new meeting when the store lists it; out of the store when it does not.
            if (line) {
                QTRY(conn.execute("UPDATE legacy_transcript_lines SET meeting_id = ?1 WHERE id = ?2", *now_in, *left));
                target = left;
            } else {
                QTRY(conn.execute("DELETE FROM legacy_transcript_lines WHERE id = ?1", *left));
            }
            follow_up.ingest.insert(before->meeting_id);
        }
    }
    if (!line) return {};
    const auto& [meeting_id, speaker, text, start, end] = *line;
    if (!target) target = QTRY(store_line_for(conn, line_id, *line));
    if (target) {
        QTRY(conn.execute("UPDATE legacy_transcript_lines SET speaker_id = ?1, text = ?2, timestamp = ?3, "
                          "end_timestamp = ?4 WHERE id = ?5",
                          speaker, text, start, end, *target));
    } else {
        // A store line of another meeting under the same id is not taken over.
        if (QTRY(conn.query_int("SELECT 1 FROM legacy_transcript_lines WHERE id = ?1", line_id))) return {};
        QTRY(conn.execute("INSERT INTO legacy_transcript_lines (id, meeting_id, speaker_id, text, timestamp, "
                          "end_timestamp, is_final, audio_offset, edited) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?5, 0)",
                          line_id, meeting_id, speaker, text, start, end));
    }
    follow_up.ingest.insert(meeting_id);
    return {};
}

Result<std::optional<PushedTaskBefore>> read_task_before_push(db::Connection& conn, const std::string& task_id) {
    auto stmt = QTRY(conn.prepare("SELECT status, title, deleted_at IS NOT NULL FROM actions WHERE id = ?1"));
    stmt.bind(1, task_id);
    if (!QTRY(stmt.step())) return std::optional<PushedTaskBefore>{};
    return std::optional<PushedTaskBefore>(
        PushedTaskBefore{stmt.get_opt_text(0).value_or(""), stmt.get_opt_text(1).value_or(""), stmt.get_int(2) != 0});
}

Status follow_pushed_task(db::Connection& conn, const std::string& task_id, const std::optional<PushedTaskBefore>& before) {
    // A task new to this device was made on the other one: no store item stands behind it here.
    if (!before || before->deleted) return {};
    auto after = QTRY(read_task_before_push(conn, task_id));
    if (!after) return {};
    if (after->deleted) return meeting_records::remove_task_item(conn, task_id);
    QCHECK(meeting_records::follow_task_status(conn, task_id, before->status, after->status));
    if (after->title != before->title) QCHECK(meeting_records::follow_task_title(conn, task_id, after->title));
    return {};
}

void hand_on(lib::AppHandle& app, const WindowFollowUp& follow_up) {
    for (const auto& meeting_id : follow_up.ingest) content::schedule_meeting_ingest(app, meeting_id);
    for (const auto& meeting_id : follow_up.meetings) storage::tell_meeting_changed(app, meeting_id);
}

}  // namespace quorlen::sync
