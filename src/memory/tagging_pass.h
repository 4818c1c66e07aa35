#pragma once
// The work of one tagging job: every stored chunk of one element is tagged from the vocabulary,
// then offered to the tag proposal, whose outcome is applied to the chunk.
#include <cstdint>
#include <string>

#include "core/result.h"
#include "lib/app.h"

namespace quorlen::memory {

inline constexpr float kProposalStrength = 0.65f;
inline constexpr float kProposalMatchSimilarity = 0.85f;

struct TaggingPassCounts {
    std::uint64_t chunks_processed = 0;
    std::uint64_t tags_applied = 0;
    std::uint64_t proposals_created = 0;
};

// Runs on the worker's plain thread; takes the DbState lock per step, never across a model call.
// A chunk removed while the pass runs (its element left the memory) is skipped.
Result<TaggingPassCounts> tag_element_chunks(const lib::AppHandle& app, const std::string& element_id, bool topup);

}  // namespace quorlen::memory
