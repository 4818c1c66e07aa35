#pragma once
// What a llama.cpp run printed, cut down to the answer: colour codes, template markers, end
// markers and the program's own status lines go.
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::llm {

std::string clean_local_output(std::string_view raw);

// Walks the lines of a text (split at line feeds, a carriage return before one dropped) and
// yields those that are not speed statistics, prompt echoes or the interactive prompt.
class CliOutputLines {
public:
    explicit CliOutputLines(std::string_view text) : rest_(text) {}
    std::optional<std::string_view> next_cli_output_line();

private:
    std::string_view rest_;
    bool done_ = false;
};

}  // namespace quorlen::llm
