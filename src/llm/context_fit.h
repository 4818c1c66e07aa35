#pragma once
// Prompts that must fit a model's context window: the refusal a server gives for a prompt that
// is too long, and a list of lines cut down to a token budget around a marked gap.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlen::llm {

// A refusal for size. llama-server: "request (N tokens) exceeds the available context size (M
// tokens), try increasing it"; OpenAI-style servers: "maximum context length is M tokens ...
// resulted in N tokens" or the code context_length_exceeded. The counts when the text has them.
struct ContextRefusal {
    std::optional<std::uint32_t> promptTokens;
    std::optional<std::uint32_t> contextTokens;
};
std::optional<ContextRefusal> read_context_refusal(std::string_view error_text);

// The text's lines (split at line feeds; an empty text is one empty line).
std::vector<std::string> split_lines(std::string_view text);

inline constexpr std::string_view kOmittedMarker = "\n[... middle omitted ...]\n";

// The lines joined by line feeds when they fit `budget` tokens by `count`; otherwise the opening
// (about three quarters of the budget) and the close (the rest) around the omitted-middle marker,
// a line that does not fit whole cut at a character boundary.
std::string keep_ends_within(const std::vector<std::string>& lines, std::uint32_t budget,
                             const std::function<std::uint32_t(std::string_view)>& count);

}  // namespace quorlen::llm
