#pragma once
// The second pass over a chunk: ask the model whether it names a concept missing from the
// vocabulary, and deliver its proposal checked and normalised, or nothing.
#include <optional>
#include <string>
#include <vector>

#include "lib/app.h"
#include "memory/chunker.h"
#include "memory/vocabulary.h"

namespace quorlen::memory {

inline constexpr const char* kProposeSystem =
    "You are a JSON-only taxonomy assistant. Output ONLY valid JSON. No prose, no markdown, no code fences.";

struct TagProposal {
    std::string name;
    std::string display_name;
    std::string description;
    std::string rationale;
    std::optional<std::string> interest_id;
};

// The model's answer text (a JSON object) read into a proposal; nothing for `skip`, an empty name
// or anything unreadable.
std::optional<TagProposal> read_tag_proposal(std::string_view json_text);

// Blocks the calling plain thread while the model answers; never fails.
std::optional<TagProposal> propose_tag_for_chunk(const lib::AppHandle& app, const ContentChunk& chunk,
                                                 const std::vector<MemInterest>& interests,
                                                 const std::vector<std::string>& tag_display_names);

}  // namespace quorlen::memory
