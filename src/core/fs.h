#pragma once
// File helpers: atomic replacement, whole-file reads, containment of paths built from input.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen {

namespace fs = std::filesystem;

// Writes `data` to a temporary file beside `target`, flushes it and its folder to disk and
// renames it over `target`; the temporary file is removed when anything fails.
Status write_file_atomic(const fs::path& target, std::string_view data, fs::perms mode = fs::perms::unknown);

Result<std::string> read_file(const fs::path& path);

// Joins `relative` below `root` and checks that the result stays inside `root`
// (after resolving "..", and symbolic links of the existing part). Absolute inputs are refused.
Result<fs::path> resolve_inside(const fs::path& root, std::string_view relative);

// True when `path` (made absolute and normalised) lies inside `root` or is `root`.
bool is_inside(const fs::path& root, const fs::path& path);

}  // namespace quorlen
