/*
 * Picks a token counter from the prefix of a model id and counts text with it, by byte-pair
 * vocabulary or by a rule of four characters per token. Callers pass the kind from
 * tokenizer_for_model to count_tokens.
 */
#include "llm/token_estimator.h"

#include "llm/bpe.h"

#include <string>

namespace quorlen::llm {
namespace {

// Skipping UTF-8 continuation bytes counts code points; 5 of them give (5 + 3) / 4 = 2 tokens, and
// empty text gives 0.
std::uint32_t character_estimate(std::string_view text) {
    std::uint64_t chars = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    return static_cast<std::uint32_t>((chars + 3) / 4);
}

}  // namespace

TokenizerKind tokenizer_for_model(std::string_view model_id) {
    // Model ids are ASCII in practice; ASCII lower-casing decides every prefix below.
    std::string id(model_id);
    for (auto& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Must come before the "gpt-4" test, which "gpt-4o-mini" would match too.
    if (id.starts_with("gpt-4o")) return TokenizerKind::O200kBase;
    if (id.size() < 2) return TokenizerKind::CharacterHeuristic;
    if (id.starts_with("o1") || id.starts_with("o3") || id.starts_with("o4")) return TokenizerKind::O200kBase;
    if (id.size() < 5) return TokenizerKind::CharacterHeuristic;
    if (id.starts_with("gpt-4") || id.starts_with("gpt-3.5")) return TokenizerKind::Cl100kBase;
    return TokenizerKind::CharacterHeuristic;
}

std::uint32_t count_tokens(TokenizerKind kind, std::string_view text) {
    switch (kind) {
        case TokenizerKind::Cl100kBase: return cl100k_base().count(text);
        case TokenizerKind::O200kBase: return o200k_base().count(text);
        case TokenizerKind::CharacterHeuristic: break;
    }
    return character_estimate(text);
}

}  // namespace quorlen::llm
