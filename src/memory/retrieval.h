#pragma once
// The retrieval road of the memory: the question vector selects tags and clusters (stage A), a
// model may narrow the tags (stage B), and the chunks carrying the most tag weight are scored and
// packed as numbered sources under a word budget. The answer command and the memory context of
// the routed meeting features share it.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "db/sqlite.h"
#include "lib/app.h"
#include "memory/cloud_llm.h"
#include "memory/embedding.h"
#include "memory/profile/bounds.h"

namespace quorlen::memory {

// A tag (or, for chosen clusters, a cluster) with its weight.
struct WeightedTag {
    std::string id;
    float weight = 0.0f;
    bool operator==(const WeightedTag&) const = default;
};

struct StageAParams {
    std::uint64_t top_tags_stage_a = 20;
    std::uint64_t top_clusters_stage_a = 5;
    float min_tag_sim = 0.30f;
    float min_cluster_sim = 0.35f;
};

struct StageAResult {
    std::vector<WeightedTag> tags;      // candidates, highest weight first
    std::vector<WeightedTag> clusters;  // chosen clusters with their similarity, highest first
};

// The decoded vectors of one embedding kind, in the order the database gave them.
using ScannedVectors = std::vector<std::pair<std::string, Vector>>;

// Decoded vectors per kind, so a question does not decode every tag and cluster vector again.
// An entry is served only while the vector generation and the kind's row count and byte total
// are what they were when it was read. One per application state: two databases in one process
// never share it.
class EmbeddingScanCache {
public:
    struct Entry {
        std::shared_ptr<const ScannedVectors> rows;
        std::int64_t count = 0;
        std::int64_t total_bytes = 0;
        std::uint64_t generation = 0;
    };
    std::shared_ptr<const ScannedVectors> find(const std::string& kind, std::int64_t count, std::int64_t total_bytes,
                                               std::uint64_t generation) const;
    void store(const std::string& kind, Entry entry);

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The application's cache, made on first use.
EmbeddingScanCache& embedding_scan_cache(const lib::AppHandle& app);

// Single settings: the stored text read whole as an unsigned decimal ("+7" reads, "-5", " 7" and
// "\"7\"" do not) or as a float; anything unreadable gives the default. Never fail.
std::uint64_t read_setting_i64_or(db::Connection& conn, std::string_view key, std::uint64_t fallback);
float read_setting_f32_or(db::Connection& conn, std::string_view key, float fallback);
StageAParams read_stage_a_params(db::Connection& conn);

// "mem_tag" and "mem_cluster" keep only active rows; "mem_chunk" all. Errors: "prepare: ...",
// "query: ...", "read row: ...", "blob length {n} is not a multiple of 4", "unknown embedding kind: ...".
Result<std::shared_ptr<const ScannedVectors>> scan_embeddings(db::Connection& conn, EmbeddingScanCache& cache,
                                                              const std::string& kind);

// Dot product over the common length (both sides are unit vectors when embedded).
float overlap_similarity(const Vector& query, const Vector& stored);
// The k most similar, ties in input order.
std::vector<WeightedTag> top_k_by_similarity(const std::vector<std::pair<std::string, float>>& scored, std::uint64_t k);

// The caller holds the DbState lock.
Result<StageAResult> stage_a_weight_tags(const Vector& query, db::Connection& conn, const StageAParams& params,
                                         EmbeddingScanCache& cache);

// Stage B: "cloud" and "disabled" exactly; anything else is the local re-rank.
enum class StageBMode { Local, Cloud, Disabled };
StageBMode parse_stage_b_mode(std::string_view text);
std::vector<WeightedTag> first_candidates(const std::vector<WeightedTag>& candidates, std::uint64_t n);

// Labels of the candidates that are still active tags, in the given order.
std::vector<RerankCandidate> load_tag_labels(db::Connection& conn, const std::vector<std::string>& ids);

// Never fail: every problem falls back to the first top_tags_final candidates. They block on the
// model, so the caller must not hold the DbState lock.
std::vector<WeightedTag> stage_b_rerank(const lib::AppHandle& app, const std::string& query,
                                        const std::vector<WeightedTag>& candidates,
                                        const std::vector<RerankCandidate>& labels, std::uint64_t top_tags_final);
// A failure is also announced to the front end as "mem:stage_b_fallback".
std::vector<WeightedTag> stage_b_cloud_rerank(const lib::AppHandle& app, MemoryCloudProvider provider,
                                              const std::string& query, const std::vector<WeightedTag>& candidates,
                                              const std::vector<RerankCandidate>& labels, std::uint64_t top_tags_final);

struct ChunkHit {
    std::string chunk_id;
    std::string text;
    std::string element_id;
    std::string kind;
    std::string title;
    std::string created_at;
    float score = 0.0f;
};

struct AnswerSource {
    std::uint64_t source_n = 0;
    std::string chunk_id;
    std::string element_id;
    std::string kind;
    std::string title;
    std::string created_at;
};
Json answer_sources_to_json(const std::vector<AnswerSource>& sources);

struct PackedContext {
    std::string context;
    std::vector<AnswerSource> sources;
    std::uint64_t words = 0;
};

// The chunks whose tags carry the most weight (sum of weight x strength), best first; chunks of
// deleted and excluded elements are left out before the top_chunks cut. Errors: "prepare chunk
// SQL: ...", "query chunks: ...".
Result<std::vector<ChunkHit>> query_weighted_chunks(db::Connection& conn, const std::vector<WeightedTag>& tags,
                                                    std::uint64_t top_chunks);
// Its statement for one tag (bound as ?1) of `weight`: chunk_id and weight x strength of each
// active chunk tag.
std::string weighted_chunk_tags_sql(float weight);

// The day value of a date in the scoring's scale (year x 365.25 + month x 30.44 + day, in floats).
float recency_day_value(int year, unsigned month, unsigned day);
// Age in days of a stored created_at against `today` (a day value); 90 when unreadable.
float chunk_age_days(std::string_view created_at, float today);
float today_day_value(SysTime now);

// Recency, cluster agreement and the strength threshold; best first. Never fails.
std::vector<ChunkHit> score_chunks(db::Connection& conn, std::vector<ChunkHit> hits,
                                   const std::vector<WeightedTag>& clusters, const profile::Bounds& bounds,
                                   SysTime now = quorlen::now());

// Passages "[Source n] — title (kind)\n text" until the next one would pass the word budget.
PackedContext pack_passages(const std::vector<ChunkHit>& hits, std::uint64_t budget);

inline constexpr const char* kNoPassagesText = "(No relevant passages found in your notes or meetings.)";

// Retrieval as the routed meeting features use it: the packed passages for `query` under
// `budget` words, the empty text when none qualify. It does not wait for the sentence model to
// load: while it loads (in the background, asked for here when nobody has yet) it fails with
// "embedding service unavailable: the sentence model is still loading", and the feature goes on
// without passages.
Result<std::string> retrieve_memory_context(const lib::AppHandle& app, const std::string& query, std::uint32_t budget);

// Any text on failure gives the empty text.
std::string read_identity_descriptor(db::Connection& conn);

// The question command's body: streams the answer as "mem:answer_token" and answers the sources'
// JSON text. Blocks on the models.
// `request_id` tags the answer's token events ("requestId") and lets llm_cancel_stream stop it.
Result<std::string> answer_query(const lib::AppHandle& app, const std::string& query, bool use_memory,
                                 const std::optional<std::string>& request_id = std::nullopt);

}  // namespace quorlen::memory
