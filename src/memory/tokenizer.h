#pragma once
// The sentence model's tokenizer, read from a `tokenizer.json` description: added tokens, the BERT
// normaliser and pre-tokeniser, WordPiece and the post-processor's special tokens. Every encoding
// is cut to a fixed length and padded to it on the right.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorlen::memory {

struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> attention_mask;
    std::vector<std::int64_t> type_ids;
};

class Tokenizer {
public:
    // Errors name the unsupported or missing part ("unsupported normalizer type X", ...).
    static Result<std::shared_ptr<Tokenizer>> from_json(std::string_view text);
    ~Tokenizer();

    // Every encoding has exactly `max_length` positions: special tokens included, the text's end
    // cut off when longer, padding id 0 with mask 0 after it.
    Encoding encode(std::string_view text) const;
    std::vector<Encoding> encode_batch(const std::vector<std::string>& texts) const;

    // The word pieces of one text before the special tokens (for tests and diagnostics).
    std::vector<std::int64_t> word_piece_ids(std::string_view text) const;

    std::size_t max_length() const { return max_length_; }

    struct Impl;

private:
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    static Result<std::shared_ptr<Tokenizer>> from_json_unchecked(std::string_view text);
    std::unique_ptr<Impl> impl_;
    std::size_t max_length_ = 256;
};

}  // namespace quorlen::memory
