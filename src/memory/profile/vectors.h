#pragma once
// Vectors of vocabulary rows and the two hooks to the memory ingestion: the sentence embedder
// (text -> 384 floats), which start-up connects to the embedding service, and the wake of the
// tagging worker. Until connected, embedding answers "embedding model not available" and waking
// does nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/db_state.h"
#include "db/sqlite.h"
#include "memory/profile/embedding_rows.h"

namespace quorlen::memory::profile {

using VocabularyEmbedder = std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>;
void set_vocabulary_embedder(VocabularyEmbedder embedder);
// One vector per text, in order; the empty list gives the empty list without the embedder.
Result<std::vector<std::vector<float>>> embed_vocabulary_texts(const std::vector<std::string>& texts);
inline constexpr const char* kEmbedderMissing = "embedding model not available";
// The start of the embedder's answer when the sentence model could not be loaded; the load
// failure's text follows.
inline constexpr const char* kEmbeddingUnavailable = "embedding service unavailable: ";

using TaggerWake = std::function<void()>;
void set_tagger_wake(TaggerWake wake);
void wake_tagger_worker();

// Stores (or replaces) the vector of a vocabulary row, recording its length as its dim; gives its
// row id.
Result<std::string> insert_embedding(db::Connection& conn, const std::string& kind, const std::string& parent_id,
                                     const std::vector<float>& vector);

// A process-wide count of changes that can alter what a similarity scan of stored vectors sees:
// every write into `embeddings` and every `is_active` change of a tag or cluster advances it, so
// caches of scanned vectors keyed by it never serve a re-embedded or retired row.
std::uint64_t embedding_generation();
void advance_embedding_generation();

// The text a vocabulary row is embedded from: "display name — description".
std::string vocabulary_vector_text(const std::string& display_name, const std::string& description);
// Embeds one new row and stores its vector; a missing model or a failure is logged, never
// answered. Called with the DbState lock released; takes it for the write.
void store_row_vector_best_effort(db::DbState& db_state, const std::string& kind, const std::string& id, const std::string& text);

// A vocabulary row just stored, and the text its vector is made from.
struct RowToEmbed {
    std::string kind;  // "mem_interest", "mem_cluster", "mem_tag"
    std::string id;
    std::string text;
};
// Embeds the rows' texts in one run and stores their vectors (as many as came back). A model that
// cannot be loaded fails with kEmbeddingUnavailable and the cause. Takes the DbState lock for the
// writes only.
Status store_vocabulary_vectors(db::DbState& db_state, const std::vector<RowToEmbed>& rows);

// Embeds every active interest, cluster and tag that has no vector yet ("display name —
// description", as they are embedded when added) and stores the vectors; answers how many were
// stored. Rows come in without vectors from an import, or while the model could not be loaded.
// Takes the DbState lock per step, never across the model run; one pass runs at a time.
Result<std::size_t> embed_missing_vocabulary_vectors(db::DbState& db_state);

// The new job's id, or "" when the element already has a job waiting. A running job does not
// count: content saved while its job runs must be tagged again after it. Errors: "check existing
// tagging jobs", "enqueue_tagging_job".
Result<std::string> enqueue_tagging_job(db::Connection& conn, std::string_view element_id, std::string_view job_type);

}  // namespace quorlen::memory::profile
