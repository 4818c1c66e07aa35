// Summaries and action items of meeting records. Action items live in the task board's
// `actions` table: the text is kept as `description` with its first 80 characters as `title`,
// and the status words "open", "done" and "dismissed" map to 'pending', 'done' and 'cancelled'.
#include <algorithm>
#include <vector>

#include "core/json_record.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/commands/content/ingest_hook.h"
#include "db/commands/meeting_records/records_common.h"
#include "db/commands/meeting_records/store_actions.h"
#include "db/db_state.h"

namespace quorlen::meeting_records {


// Each create_summary call adds a row of its own and leaves earlier summaries of the meeting in
// place; get_latest_summary then picks the newest.
struct CreateSummaryInput {
    std::string meetingId;
    std::string body;
    std::optional<std::string> model;
};
// There is no status field because a new action is inserted as 'pending'. Without a sourceActionId
// the action stands alone, and no duplicate is looked for.
struct CreateActionInput {
    std::string meetingId;
    std::string body;
    std::optional<std::string> assignee;
    std::optional<std::string> dueDate;
    // The meeting-store action item this one copies; one action per item, whatever it says now.
    std::optional<std::string> sourceActionId;
};
// Only the id is required. A field left out keeps the value already stored, because each one
// reaches the UPDATE through COALESCE.
struct UpdateActionInput {
    std::string id;
    std::optional<std::string> status, assignee, dueDate, body;
};

// An action as the callers see it, with the status in the records' words and not the table's.
// create_action fills one by hand for a new row; the other paths read it through ACTION_SELECT.
struct ActionItemRow {
    std::string id, meeting_id, body;
    std::optional<std::string> assignee, due_date;
    std::string status, created_at, updated_at;
};

// The fields stand in the order of the columns that get_latest_summary selects, so a change to one
// needs the same change to the other.
struct SummaryRow {
    std::string id, meeting_id, body;
    std::optional<std::string> model;
    std::string created_at, updated_at;
};

}  // namespace quorlen::meeting_records

// The specialisations stand outside meeting_records because a template can only be specialised
// from a namespace that encloses its own. They also have to come before the first use that would
// instantiate the general template.
template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateSummaryInput> {
    using R = quorlen::meeting_records::CreateSummaryInput;
    static constexpr const char* name = "CreateSummaryInput";
    static constexpr auto list = std::tuple{
        required("meetingId", &R::meetingId), required("body", &R::body), optional("model", &R::model)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::CreateActionInput> {
    using R = quorlen::meeting_records::CreateActionInput;
    static constexpr const char* name = "CreateActionInput";
    static constexpr auto list = std::tuple{
        required("meetingId", &R::meetingId), required("body", &R::body), optional("assignee", &R::assignee),
        optional("dueDate", &R::dueDate), optional("sourceActionId", &R::sourceActionId)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::UpdateActionInput> {
    using R = quorlen::meeting_records::UpdateActionInput;
    static constexpr const char* name = "UpdateActionInput";
    static constexpr auto list = std::tuple{
        required("id", &R::id), optional("status", &R::status), optional("assignee", &R::assignee),
        optional("dueDate", &R::dueDate), optional("body", &R::body)};
};

// The quoted names are camelCase where the members are snake_case, so meeting_id goes out as
// meetingId. The list follows the column order of ACTION_SELECT, whose computed columns have no
// alias to be matched by, so keep the two in step.
template <>
struct quorlen::fields::Record<quorlen::meeting_records::ActionItemRow> {
    using R = quorlen::meeting_records::ActionItemRow;
    static constexpr const char* name = "ActionItemRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("meetingId", &R::meeting_id), required("body", &R::body),
        optional("assignee", &R::assignee), optional("dueDate", &R::due_date), required("status", &R::status),
        required("createdAt", &R::created_at), required("updatedAt", &R::updated_at)};
};

template <>
struct quorlen::fields::Record<quorlen::meeting_records::SummaryRow> {
    using R = quorlen::meeting_records::SummaryRow;
    static constexpr const char* name = "SummaryRow";
    static constexpr auto list = std::tuple{
        required("id", &R::id), required("meetingId", &R::meeting_id), required("body", &R::body),
        optional("model", &R::model), required("createdAt", &R::created_at), required("updatedAt", &R::updated_at)};
};

// These are the three types the handlers below ask for with inv.arg; the row types are only ever
// answered, so they are not named here.
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateSummaryInput)
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::CreateActionInput)
QUORLEN_ARGUMENT_RECORD(quorlen::meeting_records::UpdateActionInput)

namespace quorlen::meeting_records {

using lib::Invocation;

namespace {

// Only the title is cut. The whole text stays in description, which is why ACTION_SELECT reads
// that column first and falls back to the title.
constexpr size_t kTitleCharacters = 80;

// The eight values of an action item, the status read back in the records' words.
#define ACTION_SELECT                                                                                         \
    "SELECT id, meeting_id, COALESCE(description, title), assignee, due_date, "                              \
    "CASE status WHEN 'done' THEN 'done' WHEN 'cancelled' THEN 'dismissed' ELSE 'open' END, created_at, updated_at " \
    "FROM actions "


// An absent body gives an absent title, which lets update_action leave both columns alone. A text
// of 200 characters gives its first 80; one of 20 comes back whole. Callers that pass a plain
// string may dereference the result, since it then holds a value.
std::optional<std::string> action_title(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    return std::string(first_characters(*body, kTitleCharacters));
}

}  // namespace

Result<int> copy_store_actions(db::Connection& conn, const std::string& meeting_id) {
    // The query yields a row or nothing, so an empty result means the meeting is unknown or marked
    // deleted. That ends the call with 0 before a transaction is opened.
    if (!QTRY(conn.query_int("SELECT 1 FROM meetings WHERE id = ?1 AND deleted_at IS NULL", meeting_id))) return 0;
    return db::with_transaction(conn, [&](db::Connection& c) -> Result<int> {
        struct Item {
            std::string id, text;
            std::optional<std::string> owner, due, status;
        };
        // The items are collected before anything is inserted: the query's NOT EXISTS reads the
        // same actions table the loop below writes to. The inner block ends the statement's life
        // before the first insert. That subquery does not look at deleted_at, so a task marked
        // deleted still counts as a copy.
        std::vector<Item> items;
        {
            // In the order they were made, as the board lists them.
            auto stmt = QTRY(c.prepare("SELECT id, text, owner, due_date, status FROM legacy_actions la WHERE meeting_id = ?1 "
                                       "AND text IS NOT NULL AND NOT EXISTS (SELECT 1 FROM actions a WHERE a.source_action_id = la.id) "
                                       "ORDER BY created_at ASC, rowid ASC"));
            stmt.bind(1, meeting_id);
            while (QTRY(stmt.step()))
                items.push_back({stmt.get_text(0), stmt.get_text(1), stmt.get_opt_text(2), stmt.get_opt_text(3), stmt.get_opt_text(4)});
        }
        // One timestamp serves the whole batch, as both created_at and updated_at of each new
        // task.
        const std::string now = now_rfc3339();
        for (const auto& item : items) {
            // An item with no status compares unequal to both words and so becomes 'pending', as
            // "open" does; "completed" and "done" both become 'done'.
            const bool done = item.status == "completed" || item.status == "done";
            QTRY(c.execute("INSERT INTO actions (id, meeting_id, title, description, assignee, due_date, status, created_at, "
                           "updated_at, source_action_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, ?9)",
                           uuid_v7(), meeting_id, *action_title(item.text), item.text, item.owner, item.due,
                           std::string(done ? "done" : "pending"), now, item.id));
        }
        // A failed insert leaves the lambda early through QTRY, so on this line the number of
        // items is the number of tasks added.
        return static_cast<int>(items.size());
    });
}

// Only crossing the border of "done" matters: 'pending' to 'cancelled' returns here untouched, as
// does "done" to "done". For a task without a source item the subquery gives NULL, which equals no
// id, so the UPDATE changes no row and still succeeds.
Status follow_task_status(db::Connection& conn, const std::string& task_id, const std::string& from, const std::string& to) {
    if ((from == "done") == (to == "done")) return {};
    // The status condition keeps the first completion time when the item is already completed.
    // completed_at is in Unix milliseconds, unlike the text timestamps of actions, and a clock set
    // before 1970 is stored as 0.
    if (to == "done")
        QCHECK(conn.execute("UPDATE legacy_actions SET status = 'completed', completed_at = ?2 WHERE id = "
                            "(SELECT source_action_id FROM actions WHERE id = ?1) AND status != 'completed'",
                            task_id, std::max<std::int64_t>(0, unix_millis_now())));
    else
        QCHECK(conn.execute("UPDATE legacy_actions SET status = 'open', completed_at = NULL WHERE id = "
                            "(SELECT source_action_id FROM actions WHERE id = ?1) AND status = 'completed'",
                            task_id));
    return {};
}

// The title is written to the item as given, without the 80-character cut. Only the item changes
// here; the task's own row is left to the caller.
Status follow_task_title(db::Connection& conn, const std::string& task_id, const std::string& title) {
    QTRY(conn.execute("UPDATE legacy_actions SET text = ?2 WHERE id = (SELECT source_action_id FROM actions WHERE id = ?1)",
                      task_id, title));
    return {};
}

// The item is found through the task's row, so call this while that row and its source_action_id
// still exist; afterwards the subquery would find nothing and the item would stay.
Status remove_task_item(db::Connection& conn, const std::string& task_id) {
    QTRY(conn.execute("DELETE FROM legacy_actions WHERE id = (SELECT source_action_id FROM actions WHERE id = ?1)", task_id));
    return {};
}

// The reverse of the CASE in ACTION_SELECT: "dismissed" is stored as 'cancelled' and read back as
// "dismissed". The way back is coarser, as a stored status other than 'done' or 'cancelled' is
// read as "open".
std::string action_status_to_column(const std::string& word) {
    if (word == "open") return "pending";
    if (word == "dismissed") return "cancelled";
    return word;  // "done" and the table's own words pass as they are; the table's CHECK decides
}

void register_summary_action_commands(lib::CommandRegistry& registry) {
    registry.sync("create_summary", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateSummaryInput>("input");
        // The lambda is called on the spot so that the connection lock and the transaction have
        // both ended before the ingest is scheduled. An early return by QTRY also only leaves the
        // lambda, so a failure lands in stored and schedules nothing.
        auto stored = [&]() -> Result<Json> {
            auto conn = QTRY(state.conn.lock());
            return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
                const std::string id = uuid_v7();
                const std::string now = now_rfc3339();
                QCHECK(labelled(conn->execute("INSERT INTO summaries (id, meeting_id, body, model, created_at, updated_at) "
                                              "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                                              id, in.meetingId, in.body, in.model, now),
                                "insert_summary"));
                // The answer is built from the values just written, without reading the row back;
                // now appears twice because ?5 fills both timestamps.
                return db::rows::to_json(SummaryRow{id, in.meetingId, in.body, in.model, now, now});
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
        // A meeting without a summary is an ordinary answer, JSON null, while a failed step has
        // already returned an error above.
        if (!has) return Json(nullptr);
        return labelled(row_json<SummaryRow>(stmt), "get_latest_summary row");
    });

    registry.sync("create_action", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<CreateActionInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            // The lookup shares the lock and the transaction with the insert below, so no other
            // user of this connection can add the same copy in between. When a copy is found, the
            // other input fields are ignored.
            if (in.sourceActionId) {
                // A copy made before answers as it stands now (also when the user deleted it).
                auto stmt = QTRY(labelled(conn->prepare(ACTION_SELECT "WHERE source_action_id = ?1"), "insert_action"));
                stmt.bind(1, *in.sourceActionId);
                if (QTRY(labelled(stmt.step(), "insert_action"))) return labelled(row_json<ActionItemRow>(stmt), "insert_action");
            }
            const std::string id = uuid_v7();
            const std::string now = now_rfc3339();
            QCHECK(labelled(conn->execute("INSERT INTO actions (id, meeting_id, title, description, assignee, due_date, "
                                          "status, created_at, updated_at, source_action_id) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?7, ?8)",
                                          id, in.meetingId, *action_title(in.body), in.body, in.assignee, in.dueDate,
                                          now, in.sourceActionId),
                            "insert_action"));
            // "open" is what ACTION_SELECT would make of the 'pending' just stored, so this answer
            // agrees with a later list_actions.
            return db::rows::to_json(
                ActionItemRow{id, in.meetingId, in.body, in.assignee, in.dueDate, "open", now, now});
        });
    });

    // Dismissed actions are still listed, with that status; only rows with deleted_at set are left
    // out. ACTION_SELECT is a string literal ending in a space, so the WHERE clause joins it at
    // compile time.
    registry.sync("list_actions", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto meeting_id = inv.arg<std::string>("meetingId");
        auto conn = QTRY(state.conn.lock());
        return list_rows(*conn, "list_actions",
                         ACTION_SELECT
                         "WHERE meeting_id = ?1 AND deleted_at IS NULL ORDER BY created_at ASC",
                         meeting_id, row_json<ActionItemRow>);
    });

    registry.sync("update_action", [](Invocation& inv) -> Result<Json> {
        auto& state = inv.state<db::DbState>("state");
        auto in = inv.arg<UpdateActionInput>("input");
        auto conn = QTRY(state.conn.lock());
        return db::with_transaction(*conn, [&](db::Connection&) -> Result<Json> {
            const std::string now = now_rfc3339();
            // Stays empty when no status was sent, which binds NULL and keeps the stored one. With
            // only status "open" sent, ?1 is 'pending', ?2 to ?5 are NULL, and just status and
            // updated_at change.
            std::optional<std::string> status;
            if (in.status) status = action_status_to_column(*in.status);
            // Title and description both come from the body, so a new text replaces the two
            // together and the short form cannot lag behind the full one.
            QCHECK(labelled(conn->execute("UPDATE actions SET status = COALESCE(?1, status), "
                                          "assignee = COALESCE(?2, assignee), due_date = COALESCE(?3, due_date), "
                                          "title = COALESCE(?4, title), description = COALESCE(?5, description), "
                                          "updated_at = ?6 WHERE id = ?7",
                                          status, in.assignee, in.dueDate, action_title(in.body), in.body, now, in.id),
                            "update_action"));
            // The row is read back because the fields that were not sent are known only to the
            // table.
            auto stmt = QTRY(labelled(conn->prepare(ACTION_SELECT "WHERE id = ?1"), "update_action fetch"));
            stmt.bind(1, in.id);
            auto has = stmt.step();
            // An UPDATE for an unknown id succeeds with no row changed, so this is where such an
            // id turns into an error. A failed step gets the same label.
            if (!has || !*has) return fail("update_action fetch");
            return labelled(row_json<ActionItemRow>(stmt), "update_action fetch");
        });
    });
}

}  // namespace quorlen::meeting_records
