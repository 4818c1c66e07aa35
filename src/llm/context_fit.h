#pragma once
// Prompts that must fit a model's context window: the refusal a server (or the llama.cpp
// program) gives for a prompt that is too long, a list of lines cut down to a token budget around
// a marked gap, and a chat request cut down to what the on-device engine's context holds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/chat_template.h"

namespace quorlen::llm {

// A refusal for size. llama-server: "request (N tokens) exceeds the available context size (M
// tokens), try increasing it"; OpenAI-style servers: "maximum context length is M tokens ...
// resulted in N tokens" or the code context_length_exceeded; llama.cpp's program: "prompt is too
// long (N tokens, max M)", M being what its context leaves a prompt. The counts when the text has
// them.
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

// The context the on-device engine is run with ("-c").
inline constexpr std::uint32_t kLocalContextTokens = 4096;

// A cautious count of a prompt for the on-device engine, whose own tokenizer is not at hand: the
// character rule (four to a token) falls short of it on digits, code and most languages other
// than English, and a prompt counted short leaves the answer no room. The engine's tokenizers
// (Phi-3's, Gemma's) make a token of every digit, so digits count one each and the rest three
// characters to a token.
std::uint32_t local_prompt_tokens(std::string_view prompt);

// What a prompt may take of the engine's context when the answer may take `max_tokens`.
std::uint32_t local_prompt_budget(std::uint32_t max_tokens, std::uint32_t context = kLocalContextTokens);

// Cuts `request` down until `measure` of it is within `budget`: the oldest earlier turns go
// first, one by one; then the last message (the question, which always stays) loses the middle
// of its text around the omitted-middle marker. True when anything was cut.
bool fit_request_within(CompletionRequest& request, std::uint32_t budget,
                        const std::function<std::uint32_t(const CompletionRequest&)>& measure);

// The run of `request` on the on-device engine: its prompt (in `family`'s chat format) fitted to
// the engine's context with room for the answer, and sent once or twice more, shorter, when the
// engine counts it with its own tokenizer at more than that room: when it refuses the prompt for
// its size, or when it took the prompt and stopped at a full context because the prompt had taken
// the answer's room. `run` gets the prompt and gives the engine's output or its error text.
struct LocalRunOutput {
    std::string text;
    // The engine's own count of the prompt, when the run stopped because its context was full.
    std::optional<std::uint32_t> promptTokensAtFullContext{};
};
struct LocalFit {
    std::string output;
    bool shortened = false;
};
Result<LocalFit> run_within_local_context(const CompletionRequest& request, ChatFamily family,
                                          const std::function<Result<LocalRunOutput>(const std::string& prompt)>& run);

}  // namespace quorlen::llm
