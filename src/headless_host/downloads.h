#pragma once
// Where a save goes when there is no window to ask in: the user's download folder, under the
// name the program suggested, never over an existing file.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen::headless_host {

// $XDG_DOWNLOAD_DIR when set to an absolute path, else the XDG_DOWNLOAD_DIR line of the
// user-dirs file ($XDG_CONFIG_HOME or ~/.config, then user-dirs.dirs), else ~/Downloads.
// Resolved only; save_destination() creates it.
Result<std::filesystem::path> download_dir();

// The last path component of `suggested` ("/" and "\" both separate, since names come from a
// web page), with control characters replaced; "download" when nothing usable is left.
std::string plain_file_name(std::string_view suggested);

// `folder`/`name`, or the first of "stem (1).ext", "stem (2).ext", ... that names nothing yet.
Result<std::filesystem::path> unique_path(const std::filesystem::path& folder, const std::string& name);

// The path a save with `suggested` as its name writes to; the folder is created (0700) when
// missing.
Result<std::filesystem::path> save_destination(std::string_view suggested);

}  // namespace quorlen::headless_host
