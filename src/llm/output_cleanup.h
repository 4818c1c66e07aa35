#pragma once
// What a llama.cpp run printed, cut down to the answer: colour codes, template markers, end
// markers and the program's own status lines go.
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::llm {

std::string clean_local_output(std::string_view raw);

// The same clean-up while the output streams, for the pieces the user watches: no end marker, no
// trailer of the engine ("[end of text]"), no chat marker and no colour code is shown, nor
// anything after the answer's end marker, nor white space at either end of the answer. What could
// still become a marker when the next read comes (a marker cut by a read boundary) is held back
// until then. The pieces add up to clean_local_output of the whole, except that text before an
// assistant marker, which the whole's clean-up drops, has been shown by then.
class StreamCleaner {
public:
    std::string feed(std::string_view text);
    // What was held back, once the output has ended.
    std::string finish();

private:
    std::string shown(std::string text);
    std::string pending_;
    bool started_ = false;
    bool ended_ = false;
};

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
