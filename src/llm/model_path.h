#pragma once
// Where a catalogue model's file lies: the "models" folder of the application-data folder,
// under the last segment of its download URL's path (percent escapes kept as written).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "llm/local_catalog.h"

namespace quorlen::llm {

// The file name a download URL gives; errors are the "Cannot derive filename from URL" chain.
Result<std::string> model_file_name(std::string_view file_url);

Result<std::filesystem::path> models_dir();
Result<std::filesystem::path> model_file_path(const LocalModelEntry& entry);

}  // namespace quorlen::llm
