#pragma once
// Token counts of texts by model: which counter fits a model id, and how many tokens a text has.
#include <cstdint>
#include <string_view>

namespace quorlen::llm {

enum class TokenizerKind { Cl100kBase, O200kBase, CharacterHeuristic };

TokenizerKind tokenizer_for_model(std::string_view model_id);

// Byte-pair counts use the embedded o200k_base / cl100k_base vocabularies (each built at its first
// use); every other model is counted by the character rule (code points / 4, rounded up).
std::uint32_t count_tokens(TokenizerKind kind, std::string_view text);

}  // namespace quorlen::llm
