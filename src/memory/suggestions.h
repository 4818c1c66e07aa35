#pragma once
// Vocabulary suggestions (`mem_suggestions`) and their application: one pending suggestion is
// carried out in one transaction and marked approved; the rows it adds then get their vectors.
#include <string>

#include "core/result.h"
#include "lib/app.h"

namespace quorlen::memory {

// Errors are the display texts ("suggestion not found: {id}", "add_tag", ...). The caller must
// not hold the DbState lock.
Status apply_suggestion(const lib::AppHandle& app, const std::string& suggestion_id);

}  // namespace quorlen::memory
