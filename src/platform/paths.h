#pragma once
// The program's folders on Linux: the user-data folder ($XDG_DATA_HOME/Quorlen), the
// application-data folder ($XDG_DATA_HOME/com.quorlen.app) and the home tool tree
// ($HOME/Hesmara/native). XDG_DATA_HOME defaults to $HOME/.local/share.
#include <filesystem>

#include "core/result.h"

namespace quorlen::platform {

inline constexpr const char* kAppIdentifier = "com.quorlen.app";

// The roaming data root ($XDG_DATA_HOME); fails when neither it nor HOME is set.
Result<std::filesystem::path> data_root();
// The user's home folder ($HOME).
Result<std::filesystem::path> home_dir();

// Resolved on every call and created (mode 0700) when missing. Failing to resolve or create it stops the
// program with "Could not determine data directory" / "Failed to create user data directory".
std::filesystem::path user_data_dir();

// Resolved only (callers create what they need); the error is for the caller to word.
Result<std::filesystem::path> app_data_dir();

// $HOME/Hesmara/native.
Result<std::filesystem::path> home_tool_tree();

}  // namespace quorlen::platform

namespace quorlen::platform {

// The "recordings" folder of the user-data folder, created (mode 0700) with its parents when
// nothing of that name exists there. Failing to create it stops the program with
// "Failed to create recordings directory".
std::filesystem::path recordings_dir();

}  // namespace quorlen::platform
