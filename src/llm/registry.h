#pragma once
// The model listing (catalogue + download rows + eligibility + what lies on disk) and the file
// of a routed local model.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lib/fwd.h"
#include "llm/local_state.h"

namespace quorlen::llm {

class DownloadManager;

// The ids that mean the built-in model of the runner.
bool is_builtin_model_id(std::string_view id);

// The body of llm_list_local_models. Rows left "downloading" by an earlier run are reset, except
// those of downloads running now (`manager` may be null: nothing runs).
Result<std::vector<LocalModelListing>> list_local_models(const lib::AppHandle& app, DownloadManager* manager);

// Marks, in the records only, every model whose file lies at its path as downloaded.
void reconcile_local_models_with_disk(std::vector<LocalModelListing>& listings);

// The file of a downloaded catalogue model; nothing for the built-in ids and every failure.
std::optional<std::filesystem::path> resolve_local_model_file(const lib::AppHandle& app,
                                                              const std::optional<std::string>& model_id);

}  // namespace quorlen::llm
