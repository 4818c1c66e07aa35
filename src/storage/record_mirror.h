#pragma once
// What the meeting store hands on to the meeting records of the same meeting: changed transcript
// lines (the memory and device sync read the records), and the action items of a stored summary,
// which become the store's own action items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"

namespace quorlen::storage {

// Whether the meeting store holds the meeting's row.
Result<bool> meeting_stored(db::Connection& conn, const std::string& meeting_id);

// Whether a meeting has been deleted since a writer began working for it: the meeting records
// mark it deleted, or the store, which held it when the writer began (`was_stored`), no longer
// does. Writers ask inside the transaction of their write, so nothing is stored for a meeting
// deleted meanwhile.
Result<bool> meeting_deleted(db::Connection& conn, const std::string& meeting_id, bool was_stored = true);

// A store line that a writer removed: the records' copy of it carries the same identifier.
struct RemovedLine {
    std::string id;
    std::int64_t start = 0;
};

// Removes a meeting's store lines (only those never edited when `keep_edited`) and answers
// which went, for handing the removal on to the records.
Result<std::vector<RemovedLine>> remove_store_lines(db::Connection& conn, const std::string& meeting_id,
                                                   bool keep_edited);

// Makes the meeting records' lines of a meeting say what the store's lines say, line by line,
// once the records know the meeting: a record line stands for the store line of the same
// identifier, else of the same start. Lines the store gained are added (under the store line's
// identifier), changed ones updated in place, and copies of the `removed` store lines (by
// identifier) deleted;
// a record line that stands for no store line and no removed one (a paired device's) is left
// alone. A store line ends at its stored end, else where the next line starts, else a second
// after it starts. One transaction. Answers whether anything changed.
Result<bool> refresh_record_lines(db::Connection& conn, const std::string& meeting_id,
                                  const std::vector<RemovedLine>& removed = {});

// After a writer changed a meeting's lines in the store (and released the database lock):
// refreshes the records' lines and, when they changed, schedules the meeting's memory ingest.
// Failures are logged; the store's write stands.
void hand_on_store_lines(lib::AppHandle& app, const std::string& meeting_id,
                         const std::vector<RemovedLine>& removed = {});

// Makes the meeting records' speakers of a meeting the store's speakers, under the same
// identifiers (the lines of both name them by these): names and colours follow the store, a
// speaker the records lack is added (its label is its name), and a records speaker that the
// store does not have and no line names is removed. A meeting the records do not know, or whose
// store has no speakers, is left alone. One transaction. Answers whether anything changed.
Result<bool> refresh_record_speakers(db::Connection& conn, const std::string& meeting_id);

// After the store's speakers of a meeting were assigned or named (and the database lock was
// released): refreshes the records' speakers and schedules the meeting's memory ingest, whose
// transcript text carries the speakers' names. Failures are logged.
void hand_on_store_speakers(lib::AppHandle& app, const std::string& meeting_id);

// A due date a model wrote in words ("tomorrow", "by Friday", "end of the week", "in 3 days") as
// the calendar date "YYYY-MM-DD" it means, counted from the local day of `from_unix_ms`; a date
// already in that form stays. Nothing for words it cannot place ("after the launch").
std::optional<std::string> due_date_from_words(std::string_view words, std::int64_t from_unix_ms);

// Adds each action item of a summary as an open action of the meeting store (source "summary"),
// leaving out items whose text is empty or that the meeting already has. An item is a text or
// an object with "action" (or "text"), "owner" and "dueDate"; a due date in words is stored as
// the date it means from `created_at`. Answers how many were added.
Result<int> add_summary_actions(db::Connection& conn, const std::string& meeting_id, const Json& action_items,
                                std::int64_t created_at);

// Keeps a summary the store got (whoever asked for it: the window, the program after a
// recording, a retry of a queued call) as the newest summary version of the meeting records,
// hands the meeting's action items on to the task board, and schedules the meeting's memory
// ingest. A meeting not yet copied to the records is left to
// the copying. Call without holding the database lock; failures are logged.
void hand_on_summary(lib::AppHandle& app, const std::string& meeting_id, const Json& summary);

}  // namespace quorlen::storage
