// Stored meetings: save, list, count, read, delete, and clearing the whole store.
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/time.h"
#include "lib/app.h"
#include "storage/record_mirror.h"
#include "storage/records.h"
#include "storage/record_fields.h"
#include "storage/meeting_rows.h"
#include "storage/store.h"

namespace quorlen::storage {

namespace {

using lib::Invocation;

constexpr const char* kStoreLog = "quorlen::storage";

std::string member_text(const Json& element, const char* key) {
    if (!element.is_object()) return "";
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

Status save_meeting(db::Connection& conn, const Meeting& m) {
    std::string participants = canonical_json_text(m.participants);
    // The meeting row and its speakers are written together or not at all.
    auto tx = QTRY(db::Transaction::begin(conn));
    // A delete keeps the records' meeting, marked, for paired devices: a page still showing the
    // meeting never brings it back by saving its own copy.
    if (!QTRY(meeting_stored(conn, m.id)) && QTRY(meeting_deleted(conn, m.id, /*was_stored=*/false)))
        return fail("This meeting was deleted, so it cannot be saved or recorded again.");
    auto stmt = QTRY(conn.prepare(
        "INSERT OR REPLACE INTO legacy_meetings (id, title, created_at, duration, status, participants, "
        "description, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
    stmt.bind_all(m.id, m.title, m.createdAt, m.duration, m.status, participants, m.description, m.tags);
    QCHECK(stmt.run());
    if (m.participants.is_array()) {
        auto speaker = QTRY(conn.prepare(
            "INSERT OR REPLACE INTO legacy_speakers (id, meeting_id, name, color) VALUES (?1, ?2, ?3, ?4)"));
        for (const auto& p : m.participants) {
            std::string id = member_text(p, "id");
            if (id.empty()) continue;
            QCHECK(speaker.reset());
            speaker.bind_all(id, m.id, member_text(p, "name"), member_text(p, "color"));
            QCHECK(speaker.run());
        }
    }
    return tx.commit();
}

std::string paging(const std::optional<std::uint32_t>& limit, const std::optional<std::uint32_t>& offset) {
    std::string out;
    if (limit) {
        out += " LIMIT " + std::to_string(*limit);
        if (offset) out += " OFFSET " + std::to_string(*offset);
    }
    return out;
}

Result<Json> list_meetings_sql(db::Connection& conn, const std::string& sql) {
    auto stmt = QTRY(conn.prepare(sql));
    return collect_rows(stmt, [](const db::Statement& row) { return read_meeting_row(row); });
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// True once nothing is left at `p`: removed now, or not there. A removal that fails (something
// that is not a plain file in the way, an I/O error) leaves it there.
bool removed(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::remove(p, ec) || !ec) return true;
    std::error_code type_ec;
    return !std::filesystem::exists(std::filesystem::symlink_status(p, type_ec));
}

// What the program keeps of a meeting beyond its store rows: the steps still owed to its
// recording, its card on a note (and with it the memory's passages, their vectors and tagging
// jobs), and its meeting records' text. The records' meeting row stays, marked deleted, so
// paired devices delete their copy too; the tasks made from its action items stay on the board.
constexpr const char* kMeetingCopyDeletes[] = {
    "DELETE FROM meeting_followups WHERE meeting_id = ?1",
    "DELETE FROM embeddings WHERE parent_kind = 'mem_chunk' AND parent_id IN (SELECT c.id FROM mem_content_chunks c "
    "JOIN elements e ON e.id = c.element_id WHERE e.element_type = 'meeting' AND e.source_id = ?1)",
    "DELETE FROM elements WHERE element_type = 'meeting' AND source_id = ?1",
    "DELETE FROM transcript_lines WHERE meeting_id = ?1",
    "DELETE FROM speakers WHERE meeting_id = ?1",
    "DELETE FROM summaries WHERE meeting_id = ?1",
    "UPDATE meetings SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1 AND deleted_at IS NULL",
};

const char* const kRecordingSuffixes[] = {".webm", "_seekable.webm", ".wav"};

}  // namespace

Status queue_recording_files_removal(db::Connection& conn, const std::string& id) {
    if (!is_plain_file_stem(id)) return {};
    QTRY(conn.execute("INSERT OR REPLACE INTO meeting_file_removals (meeting_id, queued_at) VALUES (?1, ?2)", id,
                      unix_millis_now()));
    return {};
}

void remove_queued_recording_files(db::Connection& conn) {
    std::vector<std::string> queued;
    {
        auto stmt = conn.prepare("SELECT meeting_id FROM meeting_file_removals ORDER BY queued_at");
        if (!stmt) return log::warn(kStoreLog, "recording files of deleted meetings not read error={}", stmt.error());
        while (auto row = stmt->step()) {
            if (!*row) break;
            queued.push_back(stmt->get_text(0));
        }
    }
    if (queued.empty()) return;
    auto dir = recordings_dir();
    if (!dir) return log::warn(kStoreLog, "recording files of deleted meetings wait: {}", dir.error());
    for (const auto& id : queued) {
        // Marks are written for plain stems only; one from elsewhere removes nothing.
        bool all_gone = true;
        if (is_plain_file_stem(id))
            for (const char* suffix : kRecordingSuffixes) {
                const auto file = *dir / (id + suffix);
                if (removed(file)) continue;
                all_gone = false;
                log::warn(kStoreLog, "recording file of a deleted meeting not removed, tried again later path={}",
                          file.string());
            }
        // The mark stays while a file is left, so the next start tries again.
        if (!all_gone) continue;
        if (auto done = conn.execute("DELETE FROM meeting_file_removals WHERE meeting_id = ?1", id); !done)
            log::warn(kStoreLog, "recording files removed, mark kept meeting_id={} error={}", id, done.error());
    }
}

namespace {

struct EnderSlot {
    std::mutex mutex;
    RecordingEnder ender;
};

EnderSlot& ender_slot() {
    static EnderSlot slot;
    return slot;
}

}  // namespace

void set_recording_ender(RecordingEnder ender) {
    std::lock_guard lock(ender_slot().mutex);
    ender_slot().ender = std::move(ender);
}

Status delete_meeting(db::DbState& db, const std::string& id) {
    auto conn = QTRY(db.conn.lock());
    // One transaction for every row, with the mark of the files still to remove: a delete cut
    // short anywhere leaves the meeting whole or gone, and the next start removes the files of
    // one that went.
    QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
        for (const char* sql : kMeetingStoreRowDeletes) QTRY(c.execute(sql, id));
        for (const char* sql : kMeetingCopyDeletes) QTRY(c.execute(sql, id));
        return queue_recording_files_removal(c, id);
    }));
    remove_queued_recording_files(*conn);
    return {};
}

void tell_meeting_changed(const lib::AppHandle& app, const std::optional<std::string>& meeting_id) {
    app.emit("meetings:changed", Json{{"meetingId", meeting_id ? Json(*meeting_id) : Json(nullptr)}});
}

void register_meeting_commands(lib::CommandRegistry& registry) {
    registry.sync("storage_save_meeting", [](Invocation& inv) -> Result<Json> {
        auto meeting = inv.arg<Meeting>("meeting");
        auto& db = inv.state<db::DbState>("db");
        {
            auto conn = QTRY(db.conn.lock());
            QCHECK(save_meeting(*conn, meeting));
        }
        tell_meeting_changed(inv.app(), meeting.id);
        return Json(nullptr);
    });

    registry.sync("storage_get_meetings", [](Invocation& inv) -> Result<Json> {
        auto limit = inv.opt<std::uint32_t>("limit");
        auto offset = inv.opt<std::uint32_t>("offset");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        return list_meetings_sql(*conn, "SELECT * FROM legacy_meetings ORDER BY created_at DESC" + paging(limit, offset));
    });

    registry.sync("storage_get_standalone_meetings", [](Invocation& inv) -> Result<Json> {
        auto limit = inv.opt<std::uint32_t>("limit");
        auto offset = inv.opt<std::uint32_t>("offset");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        return list_meetings_sql(
            *conn,
            "SELECT m.* FROM legacy_meetings m "
            "LEFT JOIN elements e ON e.source_id = m.id AND e.element_type = 'meeting' AND e.deleted_at IS NULL "
            "WHERE e.id IS NULL ORDER BY m.created_at DESC" +
                paging(limit, offset));
    });

    registry.sync("storage_get_meeting_count", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto count = QTRY(conn->query_int("SELECT COUNT(*) FROM legacy_meetings"));
        return Json(count.value_or(0));
    });

    registry.sync("storage_get_meeting", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        auto conn = QTRY(db.conn.lock());
        auto stmt = QTRY(conn->prepare("SELECT * FROM legacy_meetings WHERE id = ?1"));
        stmt.bind(1, id);
        Json rows = collect_rows(stmt, [](const db::Statement& row) { return read_meeting_row(row); });
        return rows.empty() ? Json(nullptr) : rows.front();
    });

    registry.sync("storage_delete_meeting", [](Invocation& inv) -> Result<Json> {
        auto id = inv.arg<std::string>("id");
        auto& db = inv.state<db::DbState>("db");
        RecordingEnder end_recording;
        {
            std::lock_guard lock(ender_slot().mutex);
            end_recording = ender_slot().ender;
        }
        // Before its rows and files go: the recording's file is closed first, and no start of the
        // meeting is taken from here on.
        if (end_recording) end_recording(inv.app(), id);
        QCHECK(delete_meeting(db, id));
        tell_meeting_changed(inv.app(), id);
        return Json(nullptr);
    });

    registry.sync("storage_clear_all_data", [](Invocation& inv) -> Result<Json> {
        auto& db = inv.state<db::DbState>("db");
        {
            auto conn = QTRY(db.conn.lock());
            for (const auto& sql : store_clear_statements()) QCHECK(conn->exec(sql));
        }
        if (auto dir = recordings_dir()) {
            std::error_code ec;
            std::filesystem::directory_iterator it(*dir, ec), end;
            for (; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                auto status = it->symlink_status(type_ec);
                if (type_ec || status.type() == std::filesystem::file_type::directory) continue;
                remove_quietly(it->path());
            }
        }
        tell_meeting_changed(inv.app(), std::nullopt);
        return Json(nullptr);
    });
}

}  // namespace quorlen::storage
