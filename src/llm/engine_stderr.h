#pragma once
// What the llama.cpp program says on its standard error while it runs, read line by line: the
// words of its last error ("prompt is too long (4100 tokens, max 4092)") and whether it stopped
// because its context was full, which it does with exit status 0, as if the answer had ended.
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

private:
    void line(std::string_view text);
    std::string partial_;
    std::optional<std::string> error_;
    bool context_full_ = false;
};

// The words of the engine's context stop, as its reason.
inline constexpr const char* kContextFullWords = "context full and context shift is disabled";

}  // namespace quorlen::llm
