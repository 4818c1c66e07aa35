#pragma once
// What the meeting store hands on to the meeting records of the same meeting: changed transcript
// lines (the memory and device sync read the records), and the action items of a stored summary,
// which become the store's own action items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"

namespace quorlen::storage {

// Makes the meeting records' lines of a meeting say what the store's lines say, once they have
// been copied there (a meeting whose records hold no lines is left to the copying on opening).
// Lines keep their record identifiers where the number of lines is unchanged (an edit, a speaker
// change, a re-transcribed passage); otherwise the records' lines are replaced. One transaction.
// Answers whether anything changed.
Result<bool> refresh_record_lines(db::Connection& conn, const std::string& meeting_id);

// After a writer changed a meeting's lines in the store (and released the database lock):
// refreshes the records' lines and, when they changed, schedules the meeting's memory ingest.
// Failures are logged; the store's write stands.
void hand_on_store_lines(lib::AppHandle& app, const std::string& meeting_id);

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

}  // namespace quorlen::storage
