#pragma once
// Tagging one chunk from the user's vocabulary: similarity between the chunk's vector and the
// active tags' vectors picks candidates, a routed model call decides which apply and how
// strongly. The helpers of that road and the chunk-tag write live here too.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "lib/app.h"
#include "memory/chunker.h"
#include "memory/embedding.h"
#include "memory/vector_store.h"
#include "memory/vocabulary.h"

namespace quorlen::memory {

inline constexpr float kOfftopicThreshold = 0.4f;
inline constexpr float kCandidateThreshold = 0.45f;
inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::uint64_t kDefaultTagsPerChunk = 5;
inline constexpr const char* kTaggerSystem =
    "You are a JSON-only content tagger. Output ONLY valid JSON. No prose, no markdown.";

struct ChunkTag {
    std::string chunk_id;
    std::string tag_id;
    float strength = 0.0f;
    std::string source;
    std::optional<std::string> rationale;
    std::string created_at;
    std::string updated_at;
};

struct TagSimilarity {
    std::string tag_id;
    float similarity = 0.0f;
};

struct LlmTagEntry {
    std::string id;
    float strength = 0.0f;
    std::string rationale;
};

using TagIdSet = std::unordered_set<std::string>;

// Errors: "insert_chunk_tag: {cause}" / "increment tag use_count: {cause}"; earlier rows stay.
Status insert_chunk_tag(db::Connection& conn, const std::vector<ChunkTag>& rows);

// Every tag with a vector, best first (stable; ties keep the order of `tags`). `vectors` is read
// for `tags` (row positions index it). A similarity that is no number (a vector holding NaN or
// infinity) counts as 0, so the order stays defined.
std::vector<TagSimilarity> rank_tags(const Vector& chunk, const std::vector<MemTag>& tags, const VectorBlock& vectors);
TagIdSet select_candidate_tag_ids(const std::vector<TagSimilarity>& ranking, std::size_t limit, const TagIdSet* excluded);

// What the tagger needs of the ranking, without ranking every tag: the best similarity (none
// when no tag has a vector) and the ids select_candidate_tag_ids would take from rank_tags.
struct TagCandidates {
    std::optional<float> best_similarity;
    TagIdSet ids;
};
TagCandidates find_tag_candidates(const Vector& chunk, const std::vector<MemTag>& tags, const VectorBlock& vectors,
                                  std::size_t limit, const TagIdSet* excluded);
std::vector<MemTag> pick_candidate_tags(const std::vector<MemTag>& tags, const TagIdSet& ids);
std::vector<std::string> format_candidate_tags_block(const std::vector<MemTag>& tags);

// Strict: duplicate keys, missing fields, wrong types and trailing text are errors.
Result<std::vector<LlmTagEntry>> parse_llm_tag_response(std::string_view text);
std::vector<ChunkTag> chunk_tags_from_answer(const std::vector<LlmTagEntry>& entries, const TagIdSet& candidates,
                                             const std::string& chunk_id, const std::string& now);
void sort_chunk_tags_by_strength(std::vector<ChunkTag>& rows);

Result<std::optional<std::string>> read_max_tags_per_chunk(db::Connection& conn);
std::optional<std::uint64_t> parse_tag_count_setting(std::string_view text);
// Error: "increment offtopic counter: {cause}".
Status bump_offtopic_chunks(db::Connection& conn);

// The active tags and their vectors as tagging compares chunks with them, read once and kept until
// the database's vocabulary version moves (a tag or a tag vector changed, by any road). Managed
// as an app state; without it every chunk reads them again.
struct TagVocabulary {
    std::vector<MemTag> tags;
    VectorBlock vectors;
};
struct TagVocabularyCache {
    std::mutex mutex;
    std::optional<std::int64_t> version;
    std::shared_ptr<const TagVocabulary> vocabulary;
};
// The tags and vectors to compare with now, through `cache` when there is one. Errors: the database's.
Result<std::shared_ptr<const TagVocabulary>> current_tag_vocabulary(TagVocabularyCache* cache, db::Connection& conn);
Result<std::shared_ptr<const TagVocabulary>> current_tag_vocabulary(const lib::AppHandle& app, db::Connection& conn);

// The rows to write for this chunk (not yet written), or an error; model failures give none,
// except that a forced call hands budget ("BUDGET_*") and offline ("OFFLINE_FAILURE:") refusals up.
Result<std::vector<ChunkTag>> tag_chunk(const lib::AppHandle& app, const ContentChunk& chunk, bool force,
                                        const TagIdSet* excluded);

struct BatchTagResult {
    std::uint32_t total = 0;
    std::uint32_t tagged = 0;
    std::uint32_t skipped = 0;  // no tags, offline, and after a budget stop everything not handled
    std::uint32_t failed = 0;
    bool budget_stopped = false;
};

// Tags every chunk that has no chunk-tag row yet (oldest first), whatever the tagging mode; each
// chunk's tags are written before the next is asked about. Blocks on the model: call it from a
// thread that may wait. Errors: "db lock: {cause}" or the selection's database error.
Result<BatchTagResult> run_batch_tagging(const lib::AppHandle& app);
// {total, tagged, skipped, failed, budgetStopped}
Json batch_tag_result_to_json(const BatchTagResult& result);

}  // namespace quorlen::memory
