#pragma once
// The writing steps the Markdown exports share.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlen::task_board {

// "---", one `key: "value"` line per pair (backslash, quote, line feed and carriage return
// escaped), "---" and an empty line.
std::string front_matter(const std::vector<std::pair<std::string, std::string>>& pairs);
// Lower-cased; letters and digits kept, every other run one hyphen, none leading or trailing.
std::string slugify(std::string_view text);
// The local date, "%Y-%m-%d".
std::string today_local();

}  // namespace quorlen::task_board
