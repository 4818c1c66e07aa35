#pragma once
// A byte-pair encoder over a js-tiktoken ranks file (pat_str, special_tokens, bpe_ranks): the
// split pattern runs in Oniguruma, pieces are merged by rank, special tokens count as one.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/result.h"

namespace quorlen::llm {

class BpeVocabulary {
public:
    // Builds the encoder from the JSON text of a ranks file.
    static Result<std::unique_ptr<BpeVocabulary>> build(std::string_view ranks_json);
    ~BpeVocabulary();
    BpeVocabulary(const BpeVocabulary&) = delete;
    BpeVocabulary& operator=(const BpeVocabulary&) = delete;

    // The number of tokens of the text, every special token allowed.
    std::uint32_t count(std::string_view text) const;
    std::size_t size() const;

    struct Impl;

private:
    explicit BpeVocabulary(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The two embedded vocabularies, each built at its first use.
const BpeVocabulary& cl100k_base();
const BpeVocabulary& o200k_base();

}  // namespace quorlen::llm
