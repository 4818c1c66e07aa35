// Meeting records and their place on notes.
#include "core/log.h"
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/placement.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {

// Registers the commands that create, read, change and soft-delete meetings. A meeting is tied to
// a note through a row in elements whose source_id is the meeting's id, and list_meetings follows
// that link back. Creating one therefore writes several tables in a fixed order: the meeting, its
// element, then the element's canvas and page positions, in one transaction after the note has
// been ensured. Single reads share get_meeting_by_id, which also supplies the answer after a
// create or update.
#define MEETING_COLUMNS \
    "id, title, started_at, ended_at, duration_ms, audio_path, status, created_at, updated_at, deleted_at"

// Without a title the meeting is called "Untitled Meeting"; without startedAt the column stays
// NULL and the meeting sorts after the dated ones in list_meetings.
struct CreateMeetingInput {
    std::optional<std::string> title;
    std::optional<std::string> startedAt;
};

// An absent field leaves the column as it is, so this input can change values but can't set one
// back to NULL.
struct UpdateMeetingInput {
    std::string id;
    std::optional<std::string> title, startedAt, endedAt;
    std::optional<std::int64_t> durationMs;
    std::optional<std::string> audioPath, status;
};

// The ten columns of `meetings` in table order.
struct MeetingRow {
    std::string id, title;
    std::optional<std::string> started_at, ended_at;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> audio_path;
    std::string status, created_at, updated_at;
    std::optional<std::string> deleted_at;
};

}  // namespace
}  // namespace quorlen::meeting_records

// MeetingRow and the inputs sit in an unnamed namespace, yet the qualified names here reach them,
// because this is the same source file.
template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateMeetingInput> {
    using R = quorlen::meeting_records::CreateMeetingInput;
    static constexpr const char* name = "CreateMeetingInput";
    static constexpr auto list = std::tuple{
        optional("title", &R::title), optional("startedAt", &R::startedAt)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::UpdateMeetingInput> {
    using R = quorlen::meeting_records::UpdateMeetingInput;
    static constexpr const char* name = "UpdateMeetingInput";
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("title", &R::title), optional("startedAt", &R::startedAt),
        optional("endedAt", &R::endedAt), optional("durationMs", &R::durationMs),
        optional("audioPath", &R::audioPath), optional("status", &R::status)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::MeetingRow> {
    using R = quorlen::meeting_records::MeetingRow;
    static constexpr const char* name = "MeetingRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("title", &R::title), optional("startedAt", &R::started_at),
        optional("endedAt", &R::ended_at), optional("durationMs", &R::duration_ms),
        optional("audioPath", &R::audio_path), required("status", &R::status), required("createdAt", &R::created_at),
        required("updatedAt", &R::updated_at), optional("deletedAt", &R::deleted_at)};
};

QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateMeetingInput)
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::UpdateMeetingInput)

namespace quorlen::meeting_records {

namespace {

Result<Json> map_meeting_row(const db::Statement& row) { return row_json<MeetingRow>(row); }

// Soft-deleted meetings are returned too, with deletedAt set, as the query filters on the id
// alone. Inside a transaction on the same connection it sees changes not yet committed, which
// create and update rely on.
Result<Json> get_meeting_by_id(db::Connection& conn, const std::string& id) {
    auto stmt = QTRY(labelled(conn.prepare("SELECT " MEETING_COLUMNS " FROM meetings WHERE id = ?1"),
                                      "get_meeting_by_id"));
    stmt.bind(1, id);
    auto has = stmt.step();
    // An unknown id and a failed read give the same error.
    if (!has || !*has) return fail("get_meeting_by_id");
    return labelled(map_meeting_row(stmt), "get_meeting_by_id");
}

// Gives the place after the last entry in column 0 of the note. With orders 0, 1 and 4 it gives 5,
// so gaps are not filled. With no entries MAX is NULL, NULL + 1 stays NULL, and COALESCE turns it
// into 0.
std::int32_t next_page_order_in_column(db::Connection& conn, const std::string& note_id) {
    auto v = conn.query_int(
        "SELECT COALESCE(MAX(order_in_column) + 1, 0) FROM page_positions WHERE note_id = ?1 AND column_index = 0",
        note_id);
    // A failed read also yields 0, so it does not stop the meeting from being created.
    if (!v || !*v) return 0;
    return static_cast<std::int32_t>(**v);
}

// Takes the position by value because it fills in the element and note ids itself. The caller must
// already hold the lock on conn, since no lock is taken here.
Result<Json> create_meeting_tx(db::Connection& conn, const CreateMeetingInput& input, const std::string& note_id,
                               content::UpsertCanvasPositionInput at) {
    // This runs before the transaction starts, so a board made here stays even if a later step
    // fails and the meeting is rolled back.
    if (auto ensured = content::ensure_canvas_board(conn, note_id); !ensured)
        return fail("ensure_canvas_board: " + ensured.error().chain());
    return db::with_transaction(conn, [&](db::Connection&) -> Result<Json> {
        const std::string id = uuid_v7();
        const std::string now = now_rfc3339();
        const std::string title = input.title.value_or("Untitled Meeting");
        // A new meeting starts with the status 'idle'. ?4 sets both time columns, so created_at
        // and updated_at are equal at first.
        QCHECK(labelled(conn.execute("INSERT INTO meetings (id, title, started_at, status, created_at, updated_at) "
                                     "VALUES (?1, ?2, ?3, 'idle', ?4, ?4)",
                                     id, title, input.startedAt, now),
                        "insert_meeting"));
        // Read back rather than built from the input, so the answer also has the columns that the
        // insert leaves out. The placement steps below don't change this row.
        Json record = QTRY(get_meeting_by_id(conn, id));
        // This row makes the meeting part of the note: list_meetings joins on the type "meeting"
        // and on source_id, so both must match what is written here.
        auto element = content::insert_element(conn, content::CreateElementInput{note_id, "meeting", id});
        if (!element) return fail(element.error().label);
        // The element's id exists only after the insert above, so the position can't be completed
        // earlier.
        at.element_id = element->id;
        at.note_id = note_id;
        if (auto pos = content::upsert_canvas_position(conn, at); !pos) return fail(pos.error().label);
        // Worked out inside the transaction and under the caller's lock, so another create on this
        // connection can't take the same place before the insert below.
        std::int32_t order = next_page_order_in_column(conn, note_id);
        if (auto page = content::insert_page_position(conn, element->id, note_id, 0, order); !page)
            return fail("insert_page_position: " + page.error().chain());
        log::info("quorlen::page_insert", "create_meeting: anchored meeting in page_positions meeting_id={} note_id={} order={}",
                  id, note_id, order);
        return record;
    });
}

}  // namespace

void register_meeting_commands(lib::CommandRegistry& registry) {
    registry.sync("create_meeting", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto input = inv.arg<CreateMeetingInput>("input");
        auto note_id = inv.arg<std::string>("noteId");
        // Only the geometry is set here; create_meeting_tx adds the ids. All arguments are read
        // before the lock is taken, which keeps the time it is held short.
        content::UpsertCanvasPositionInput at;
        at.x = inv.arg<double>("x");
        at.y = inv.arg<double>("y");
        at.width = inv.arg<double>("width");
        at.height = inv.arg<double>("height");
        at.z_index = inv.arg<std::int64_t>("zIndex");
        auto conn = QTRY(state.conn.lock());
        return create_meeting_tx(*conn, input, note_id, at);
    });

    registry.sync("get_meeting", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        return get_meeting_by_id(*conn, id);
    });

    registry.sync("list_meetings", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(state.conn.lock());
        // The columns are written out with their prefix because elements has a deleted_at as well,
        // which would make the bare name in MEETING_COLUMNS ambiguous. The join gives a row per
        // matching live element. "started_at IS NULL" is 0 for dated meetings and 1 for the rest,
        // so dated ones come first, the newest at the top.
        auto stmt = QTRY(labelled(
            conn->prepare("SELECT m.id, m.title, m.started_at, m.ended_at, m.duration_ms, m.audio_path, m.status, "
                          "m.created_at, m.updated_at, m.deleted_at FROM meetings m "
                          "JOIN elements e ON e.source_id = m.id AND e.element_type = 'meeting' "
                          "WHERE e.owner_note_id = ?1 AND e.deleted_at IS NULL AND m.deleted_at IS NULL "
                          "ORDER BY m.started_at IS NULL, m.started_at DESC"),
            "list_meetings_in_note prepare"));
        stmt.bind(1, note_id);
        Json out = Json::array();
        while (true) {
            auto has = QTRY(labelled(stmt.step(), "list_meetings_in_note collect"));
            if (!has) break;
            out.push_back(QTRY(labelled(map_meeting_row(stmt), "list_meetings_in_note collect")));
        }
        return out;
    });

    registry.sync("update_meeting", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto input = inv.arg<UpdateMeetingInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string now = now_rfc3339();
            // COALESCE keeps the stored value for each NULL input: a durationMs of 0 is written,
            // an absent one is not. The deleted_at condition keeps a soft-deleted meeting from
            // being changed.
            QCHECK(labelled(conn->execute("UPDATE meetings SET title = COALESCE(?1, title), "
                                          "started_at = COALESCE(?2, started_at), ended_at = COALESCE(?3, ended_at), "
                                          "duration_ms = COALESCE(?4, duration_ms), "
                                          "audio_path = COALESCE(?5, audio_path), status = COALESCE(?6, status), "
                                          "updated_at = ?7 WHERE id = ?8 AND deleted_at IS NULL",
                                          input.title, input.startedAt, input.endedAt, input.durationMs,
                                          input.audioPath, input.status, now, input.id),
                            "update_meeting"));
            // An unknown id fails here, as the UPDATE itself just matches no row. For a
            // soft-deleted meeting the stored record comes back unchanged.
            return get_meeting_by_id(*conn, input.id);
        });
    });

    registry.sync("delete_meeting", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto id = inv.arg<std::string>("id");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            // The same RFC 3339 form as every other write of the records: sync compares these as text.
            const std::string now = now_rfc3339();
            // A second delete matches no row, so the first deletion time is kept. The elements are
            // left in place; list_meetings hides the meeting through its own deleted_at.
            QCHECK(labelled(conn->execute("UPDATE meetings SET deleted_at = ?1, updated_at = ?1 "
                                          "WHERE id = ?2 AND deleted_at IS NULL",
                                          now, id),
                            "soft_delete_meeting"));
            return Json(nullptr);
        });
    });
}

}  // namespace quorlen::meeting_records
