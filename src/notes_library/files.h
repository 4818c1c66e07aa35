#pragma once
// Attached files and saved images of the library.
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::notes_library {

// The extension of a file name read as a Windows-style path ("/" and "\" both separate): the
// text after the last dot of its last component. None for a component without a dot, with only
// a leading dot (".gitignore"), for ".." or an empty name; empty for a name ending in a dot.
std::optional<std::string> file_extension(std::string_view name);

// True when `id` names exactly one folder: not empty, ".", "..", no separator and no drive prefix.
bool is_plain_folder_name(std::string_view id);

}  // namespace quorlen::notes_library
