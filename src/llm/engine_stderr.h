#pragma once
// What the llama.cpp program says on its standard error while it runs, read line by line: the
// words of its last error ("prompt is too long (4100 tokens, max 4092)"), whether it stopped
// because its context was full, which it does with exit status 0, as if the answer had ended, and
// the closing statistics it prints after every generation, however it ended ("prompt eval time =
// 2.24 ms / 251 tokens", "total time = ..."). Its log writes the answer and those statistics in
// order from a thread of its own, which an exit may outrun: an exit 0 without the statistics may
// have lost the end of the answer too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen::llm {

class EngineStderr {
public:
    void feed(std::string_view bytes);
    // The last line, when it did not end with a line feed.
    void finish();

    // Without the log's time and level and the program's own name ("llama_completion: ").
    const std::optional<std::string>& error() const { return error_; }
    bool context_full() const { return context_full_; }
    // The statistics' "total time" line came: everything the run wrote before it came too.
    bool closing_statistics() const { return closing_statistics_; }
    // The engine's own count of the prompt, from those statistics.
    std::optional<std::uint32_t> prompt_tokens() const { return prompt_tokens_; }

private:
    void line(std::string_view text);
    std::string partial_;
    std::optional<std::string> error_;
    bool context_full_ = false;
    bool closing_statistics_ = false;
    std::optional<std::uint32_t> prompt_tokens_;
};

// The words of the engine's context stop, as its reason.
inline constexpr const char* kContextFullWords = "context full and context shift is disabled";

}  // namespace quorlen::llm
