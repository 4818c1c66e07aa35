#pragma once
// Token counts of texts by model: which counter fits a model id, and how many tokens a text has.
#include <cstdint>
#include <string_view>

namespace quorlen::llm {

enum class TokenizerKind { Cl100kBase, O200kBase, CharacterHeuristic };

TokenizerKind tokenizer_for_model(std::string_view model_id);

// Byte-pair counts need the o200k_base / cl100k_base vocabularies; until their encoder is part
// of the program those two kinds are counted with the character rule as well.
std::uint32_t count_tokens(TokenizerKind kind, std::string_view text);

}  // namespace quorlen::llm
