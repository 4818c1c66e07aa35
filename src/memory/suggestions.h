#pragma once
// Vocabulary suggestions (`mem_suggestions`) and their application: one pending suggestion is
// carried out in one transaction and marked approved; the rows it adds then get their vectors.
// Producers: the adaptive pass (all seven kinds) and the tagging pass ("add_tag", approved at once).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"

namespace quorlen::memory {

// One `mem_suggestions` row. `data_json` stays the stored text: the front end shows it as is.
struct MemSuggestion {
    std::string id;
    std::string kind;
    std::string data_json;
    std::string rationale;
    std::string status;
    std::string proposed_at;
    std::optional<std::string> reviewed_at;
};

// The columns every reader selects, in the order `read_suggestion_row` maps them.
inline constexpr const char* kSuggestionColumns = "id, kind, data_json, rationale, status, proposed_at, reviewed_at";
MemSuggestion read_suggestion_row(const db::Statement& row);
// {id, kind, dataJson, rationale, status, proposedAt, reviewedAt}.
Json to_json(const MemSuggestion& s);

// Newest proposal first; with a status only that status (any text: an unknown one lists nothing).
// Errors: the database's message (prepare), "list_suggestions collect".
Result<std::vector<MemSuggestion>> list_suggestions(db::Connection& conn, const std::optional<std::string>& status);

// Pending rows; a database without the table counts 0.
Result<std::int64_t> pending_suggestion_count(db::Connection& conn);

// Marks a pending suggestion rejected. Errors: "reject_suggestion", "suggestion not found or not
// pending: {id}".
Status reject_suggestion(db::Connection& conn, const std::string& id);

// Rejections reviewed since the UTC date 30 days back, newest first. Errors: the database's
// message (prepare), "load_recently_rejected", "load_recently_rejected collect".
Result<std::vector<MemSuggestion>> load_recently_rejected(db::Connection& conn);

// Errors are the display texts ("suggestion not found: {id}", "add_tag", ...). The caller must
// not hold the DbState lock.
Status apply_suggestion(const lib::AppHandle& app, const std::string& suggestion_id);

}  // namespace quorlen::memory
