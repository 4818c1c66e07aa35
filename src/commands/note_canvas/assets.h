#pragma once
// Asset paths: a document's stored file path as a path the front end can open.
#include <filesystem>
#include <string>

#include "core/result.h"

namespace quorlen::note_canvas {

// "documents/..." resolves inside `app_data_dir`/documents (created when missing) and never
// leaves it; link URIs are refused with "synthetic_uri"; anything else comes back unchanged.
Result<std::string> resolve_asset_path(const std::string& stored, const Result<std::filesystem::path>& app_data_dir);

}  // namespace quorlen::note_canvas
