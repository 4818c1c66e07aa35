#pragma once
// Prompts for the on-device model: the chat family of a model name, the three chat formats, and
// the JSON object inside a model's reply.
#include <optional>
#include <string>
#include <string_view>

#include "llm/types.h"

namespace quorlen::llm {

enum class ChatFamily : std::uint8_t { Phi3, Gemma, Llama3 };

// Ignoring letter case: "gemma" anywhere is Gemma, else "llama-3" or "llama3" is Llama 3, else Phi-3.
ChatFamily model_family(std::string_view name);

// The whole prompt in the family's format, ending with the opening of the assistant's turn.
std::string apply_chat_template(const CompletionRequest& request, ChatFamily family);

// One user turn of the Gemma format; a blank system text is left out.
std::string format_gemma_prompt(std::string_view system, std::string_view user);

// The JSON object after the last chat marker, as written in the reply: the first brace group
// (braces inside JSON strings do not count) that parses; nothing when there is none.
std::optional<std::string> extract_json_from_reply(std::string_view reply);

}  // namespace quorlen::llm
