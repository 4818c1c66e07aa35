/*
 * Cuts the engine's error stream into lines, however its bytes were split, and reduces them to a
 * few facts. feed gathers bytes in partial_ until a line feed and passes the finished line to
 * line(); finish passes on a last line that had none, so it belongs after the final feed. line()
 * removes the log's prefix, then tests for the context stop, the statistics and an error, in that
 * order. A later error or token count replaces an earlier one, while the two flags stay set once
 * raised.
 */
#include "llm/engine_stderr.h"

#include <cctype>
#include <charconv>

#include "llm/text_cut.h"

namespace quorlen::llm {
namespace {

// The log's prefix: "0.00.168.844 E " (time, then the level letter).
std::optional<char> log_level(std::string_view& text) {
    std::size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    if (i == 0 || i + 2 > text.size() || text[i] != ' ' || !std::isupper(static_cast<unsigned char>(text[i + 1])) ||
        (i + 2 < text.size() && text[i + 2] != ' '))
        return std::nullopt;
    char level = text[i + 1];
    text.remove_prefix(std::min(text.size(), i + 3));
    return level;
}

// "llama_completion: prompt is too long" -> "prompt is too long".
std::string_view without_function_name(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (std::islower(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    if (i > 0 && text.substr(i).starts_with(": ")) text.remove_prefix(i + 2);
    return text;
}

// "prompt eval time =       2.24 ms /   251 tokens (...)" -> 251.
std::optional<std::uint32_t> prompt_eval_tokens(std::string_view text) {
    auto at = text.find("prompt eval time =");
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at);
    auto slash = text.find(" / ");
    if (slash == std::string_view::npos) return std::nullopt;
    text = trim_ascii_space(text.substr(slash + 3));
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number too large for 32 bits sets ec and gives no count, as does a number not directly
    // followed by " tokens".
    if (ec != std::errc() || !std::string_view(end, text.data() + text.size()).starts_with(" tokens")) return std::nullopt;
    return n;
}

// Bounds what a runaway line can hold.
constexpr std::size_t kLongestLine = 4096;

}  // namespace

void EngineStderr::feed(std::string_view bytes) {
    for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
        // partial_ may already hold up to 4096 bytes and the new piece is bounded by itself, so a
        // finished line can reach 8192.
        partial_.append(bytes.substr(0, std::min(nl, kLongestLine)));
        line(partial_);
        partial_.clear();
        bytes.remove_prefix(nl + 1);
    }
    if (partial_.size() < kLongestLine) partial_.append(bytes.substr(0, kLongestLine - partial_.size()));
}

void EngineStderr::finish() {
    if (!partial_.empty()) line(partial_);
    partial_.clear();
}

void EngineStderr::line(std::string_view text) {
    text = trim_ascii_space(text);
    auto level = log_level(text);
    text = trim_ascii_space(text);
    if (text.empty()) return;
    if (text.find(kContextFullWords) != std::string_view::npos) {
        context_full_ = true;
        return;
    }
    // The statistics are information lines; a build without the log's prefix writes them bare.
    if (level != 'E' && (text.find("prompt eval time =") != std::string_view::npos || text.find("total time =") != std::string_view::npos)) {
        // A "total time" line yields no prompt count; the test keeps it from wiping the one found
        // before.
        if (auto n = prompt_eval_tokens(text)) prompt_tokens_ = n;
        if (text.find("total time =") != std::string_view::npos) closing_statistics_ = true;
        return;
    }
    // An assertion names its place in the engine's source first: its words are what counts.
    if (auto at = text.find("GGML_ASSERT("); at != std::string_view::npos) {
        error_ = std::string(text.substr(at));
    } else if (level == 'E' || text.starts_with("error:")) {
        auto words = without_function_name(text.starts_with("error:") ? trim_ascii_space(text.substr(6)) : text);
        // A bare "error:" leaves no words, and the earlier error stays.
        if (!words.empty()) error_ = std::string(words);
    }
}

}  // namespace quorlen::llm
