#pragma once
// What the meeting-record commands share: step errors with an optional cause, the deferred
// transaction frame, and the registration of each command family.
#include <expected>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/utf8.h"
#include "db/row_fields.h"
#include "db/sqlite.h"
#include "lib/command.h"

namespace quorlen::meeting_records {

// A failed step: its label and, where there is one, the underlying error as its cause.
struct StepError {
    std::string message;
    std::optional<std::string> cause;
    // The message followed by ": " and the cause.
    std::string chain() const { return cause ? message + ": " + *cause : message; }
};

template <class T>
using StepResult = std::expected<T, StepError>;

inline std::unexpected<StepError> step_fail(std::string message, std::optional<std::string> cause = std::nullopt) {
    return std::unexpected<StepError>(StepError{std::move(message), std::move(cause)});
}

// The row mapper of record R: the meeting records' text must be valid UTF-8.
template <class R>
inline constexpr auto row_json = &db::rows::read_json<R, db::rows::Utf8Text>;

// Replaces a failure's text with the step's label.
template <class T>
Result<T> labelled(Result<T> r, const char* label) {
    if (!r) return fail(label);
    return r;
}

// Lists the rows of `sql` (one text parameter ?1) into a JSON array;
// failures answer "<name> prepare" or "<name> collect" and no partial list.
Result<Json> list_rows(db::Connection& conn, const std::string& name, std::string_view sql, const std::string& param,
                       Result<Json> (*map)(const db::Statement&));

// Status words of an action item as the records speak them, and as the actions table keeps them.
std::string action_status_to_column(const std::string& word);

void register_meeting_commands(lib::CommandRegistry& registry);
void register_line_speaker_commands(lib::CommandRegistry& registry);
void register_summary_action_commands(lib::CommandRegistry& registry);
void register_chat_commands(lib::CommandRegistry& registry);
void register_conversation_commands(lib::CommandRegistry& registry);
void register_commands(lib::CommandRegistry& registry);

}  // namespace quorlen::meeting_records
