// Summaries and action items of meeting records. Action items live in the task board's
// `actions` table: the text is kept as `description` with its first 80 characters as `title`,
// and the status words "open", "done" and "dismissed" map to 'pending', 'done' and 'cancelled'.
#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {


struct CreateSummaryInput {
    std::string meetingId;
    std::string body;
    std::optional<std::string> model;
};
struct CreateActionInput {
    std::string meetingId;
    std::string body;
    std::optional<std::string> assignee;
    std::optional<std::string> dueDate;
};
struct UpdateActionInput {
    std::string id;
    std::optional<std::string> status, assignee, dueDate, body;
};

}  // namespace quorlen::meeting_records

namespace quorlen {
template <>
struct JsonConvert<meeting_records::CreateSummaryInput> {
    static Result<meeting_records::CreateSummaryInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "CreateSummaryInput", {"meetingId", "body", "model"}));
        meeting_records::CreateSummaryInput in;
        in.meetingId = QTRY(f.required<std::string>("meetingId"));
        in.body = QTRY(f.required<std::string>("body"));
        in.model = QTRY(f.optional<std::string>("model"));
        return in;
    }
};
template <>
struct JsonConvert<meeting_records::CreateActionInput> {
    static Result<meeting_records::CreateActionInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "CreateActionInput", {"meetingId", "body", "assignee", "dueDate"}));
        meeting_records::CreateActionInput in;
        in.meetingId = QTRY(f.required<std::string>("meetingId"));
        in.body = QTRY(f.required<std::string>("body"));
        in.assignee = QTRY(f.optional<std::string>("assignee"));
        in.dueDate = QTRY(f.optional<std::string>("dueDate"));
        return in;
    }
};
template <>
struct JsonConvert<meeting_records::UpdateActionInput> {
    static Result<meeting_records::UpdateActionInput> from(const Json& v) {
        auto f = QTRY(JsonRecord::open(v, "UpdateActionInput",
                                                  {"id", "status", "assignee", "dueDate", "body"}));
        meeting_records::UpdateActionInput in;
        in.id = QTRY(f.required<std::string>("id"));
        in.status = QTRY(f.optional<std::string>("status"));
        in.assignee = QTRY(f.optional<std::string>("assignee"));
        in.dueDate = QTRY(f.optional<std::string>("dueDate"));
        in.body = QTRY(f.optional<std::string>("body"));
        return in;
    }
};
}  // namespace quorlen

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {

constexpr size_t kTitleCharacters = 80;

// The eight values of an action item, the status read back in the records' words.
#define ACTION_SELECT                                                                                         \
    "SELECT id, meeting_id, COALESCE(description, title), assignee, due_date, "                              \
    "CASE status WHEN 'done' THEN 'done' WHEN 'cancelled' THEN 'dismissed' ELSE 'open' END, created_at, updated_at " \
    "FROM actions "


Result<Json> map_action_row(const db::Statement& row) {
    for (int c : {0, 1, 2, 5, 6, 7})
        if (!is_utf8_text_column(row, c)) return fail("row");
    if (!is_text_or_null_column(row, 3) || !is_text_or_null_column(row, 4)) return fail("row");
    Json j = Json::object();
    j["id"] = row.get_text(0);
    j["meetingId"] = row.get_text(1);
    j["body"] = row.get_text(2);
    j["assignee"] = text_or_null(row, 3);
    j["dueDate"] = text_or_null(row, 4);
    j["status"] = row.get_text(5);
    j["createdAt"] = row.get_text(6);
    j["updatedAt"] = row.get_text(7);
    return j;
}

Result<Json> map_summary_row(const db::Statement& row) {
    for (int c : {0, 1, 2, 4, 5})
        if (!is_utf8_text_column(row, c)) return fail("row");
    if (!is_text_or_null_column(row, 3)) return fail("row");
    Json j = Json::object();
    j["id"] = row.get_text(0);
    j["meetingId"] = row.get_text(1);
    j["body"] = row.get_text(2);
    j["model"] = text_or_null(row, 3);
    j["createdAt"] = row.get_text(4);
    j["updatedAt"] = row.get_text(5);
    return j;
}

std::optional<std::string> action_title(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    return std::string(first_characters(*body, kTitleCharacters));
}

}  // namespace

std::string action_status_to_column(const std::string& word) {
    if (word == "open") return "pending";
    if (word == "dismissed") return "cancelled";
    return word;  // "done" and the table's own words pass as they are; the table's CHECK decides
}

void register_summary_action_commands(lib::CommandRegistry& registry) {
    registry.sync("create_summary", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateSummaryInput>("input");
        auto stored = [&]() -> Result<Json> {
            auto conn = QTRY(state.conn.lock());
            return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
                const std::string id = uuid_v7();
                const std::string now = now_rfc3339();
                QCHECK(labelled(conn->execute("INSERT INTO summaries (id, meeting_id, body, model, created_at, updated_at) "
                                              "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                                              id, in.meetingId, in.body, in.model, now),
                                "insert_summary"));
                Json j = Json::object();
                j["id"] = id;
                j["meetingId"] = in.meetingId;
                j["body"] = in.body;
                j["model"] = json_or_null(in.model);
                j["createdAt"] = now;
                j["updatedAt"] = now;
                return j;
            });
        }();
        // The memory reads the meeting's lines and summary from here.
        if (stored) content::schedule_meeting_ingest(inv.app(), in.meetingId);
        return stored;
    });

    registry.sync("get_latest_summary", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        auto stmt = QTRY(labelled(conn->prepare("SELECT id, meeting_id, body, model, created_at, updated_at FROM summaries "
                                                "WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1"),
                                  "get_latest_summary prepare"));
        stmt.bind(1, meeting_id);
        auto has = QTRY(labelled(stmt.step(), "get_latest_summary row"));
        if (!has) return Json(nullptr);
        return labelled(map_summary_row(stmt), "get_latest_summary row");
    });

    registry.sync("create_action", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateActionInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO actions (id, meeting_id, title, description, assignee, due_date, "
                                          "status, created_at, updated_at) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7)",
                                          id, in.meetingId, *action_title(in.body), in.body, in.assignee, in.dueDate,
                                          now),
                            "insert_action"));
            Json j = Json::object();
            j["id"] = id;
            j["meetingId"] = in.meetingId;
            j["body"] = in.body;
            j["assignee"] = json_or_null(in.assignee);
            j["dueDate"] = json_or_null(in.dueDate);
            j["status"] = "open";
            j["createdAt"] = now;
            j["updatedAt"] = now;
            return j;
        });
    });

    registry.sync("list_actions", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        return list_rows(*conn, "list_actions",
                         ACTION_SELECT
                         "WHERE meeting_id = ?1 AND deleted_at IS NULL ORDER BY created_at ASC",
                         meeting_id, map_action_row);
    });

    registry.sync("update_action", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<UpdateActionInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string now = now_rfc3339();
            std::optional<std::string> status;
            if (in.status) status = action_status_to_column(*in.status);
            QCHECK(labelled(conn->execute("UPDATE actions SET status = COALESCE(?1, status), "
                                          "assignee = COALESCE(?2, assignee), due_date = COALESCE(?3, due_date), "
                                          "title = COALESCE(?4, title), description = COALESCE(?5, description), "
                                          "updated_at = ?6 WHERE id = ?7",
                                          status, in.assignee, in.dueDate, action_title(in.body), in.body, now, in.id),
                            "update_action"));
            auto stmt = QTRY(labelled(conn->prepare(ACTION_SELECT "WHERE id = ?1"), "update_action fetch"));
            stmt.bind(1, in.id);
            auto has = stmt.step();
            if (!has || !*has) return fail("update_action fetch");
            return labelled(map_action_row(stmt), "update_action fetch");
        });
    });
}

}  // namespace quorlen::meeting_records
