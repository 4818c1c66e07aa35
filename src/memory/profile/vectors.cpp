/*
 * Makes and stores the vectors of vocabulary rows, and queues elements for the tagging worker. The
 * embedder and the worker's wake-up are hooks set from outside; both sit behind one mutex and are
 * copied out before being called. The database lock is not held while the embedder runs, so a slow
 * model does not block other users of the database. Rows that miss their vector at first can be
 * filled in later by the pass over missing vectors.
 */
#include "memory/profile/vectors.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"

namespace quorlen::memory::profile {
namespace {

std::mutex g_hooks_mutex;
// Empty until a hook is set; until then a request to embed texts fails with kEmbedderMissing.
VocabularyEmbedder g_embedder;
TaggerWake g_wake;

constexpr const char* kVectorsLog = "quorlen::memory";

// Starts at 0 with the process and is not stored, so a value is worth comparing only with another
// from the same run.
std::atomic<std::uint64_t> g_embedding_generation{0};

}  // namespace

std::uint64_t embedding_generation() { return g_embedding_generation.load(std::memory_order_acquire); }

void advance_embedding_generation() { g_embedding_generation.fetch_add(1, std::memory_order_acq_rel); }

void set_vocabulary_embedder(VocabularyEmbedder embedder) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_embedder = std::move(embedder);
}

Result<std::vector<std::vector<float>>> embed_vocabulary_texts(const std::vector<std::string>& texts) {
    // An empty list succeeds even without an embedder, because this comes before the hook is
    // looked at.
    if (texts.empty()) return std::vector<std::vector<float>>{};
    VocabularyEmbedder embedder;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        // Copying lets the mutex go before the model runs. Another thread can then replace the
        // hook meanwhile, and this call finishes with the one it took.
        embedder = g_embedder;
    }
    if (!embedder) return fail(kEmbedderMissing);
    return embedder(texts);
}

void set_tagger_wake(TaggerWake wake) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_wake = std::move(wake);
}

void wake_tagger_worker() {
    TaggerWake wake;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        wake = g_wake;
    }
    // Without a hook this does nothing; jobs already queued stay in their table.
    if (wake) wake();
}

Result<std::string> insert_embedding(db::Connection& conn, const std::string& kind, const std::string& parent_id,
                                     const std::vector<float>& vector) {
    // The last argument counts floats, not bytes: a vector of 384 floats passes 384.
    return insert_embedding_row(conn, kind, parent_id, vector_to_bytes(vector), static_cast<std::int64_t>(vector.size()));
}

// Stored vectors were made from this exact form, so changing it would leave old and new rows
// embedded from differently built texts. An empty description still leaves the dash: "Ops" gives
// "Ops — ".
std::string vocabulary_vector_text(const std::string& display_name, const std::string& description) {
    return display_name + " — " + description;
}

// Failures are logged and not returned, so the caller's row stands without its vector. The pass
// over missing vectors picks up an active vocabulary row later. The caller must not hold the
// database lock, which is taken here.
void store_row_vector_best_effort(db::DbState& db_state, const std::string& kind, const std::string& id,
                                               const std::string& text) {
    auto vectors = embed_vocabulary_texts({text});
    if (!vectors || vectors->empty()) {
        log::warn(kVectorsLog, "memory profile: no vector stored for {} {}: {}", kind, id,
                 vectors ? std::string("no vector returned") : vectors.error());
        return;
    }
    auto conn = db_state.conn.lock();
    if (!conn) {
        log::warn(kVectorsLog, "memory profile: no vector stored for {} {}: {}", kind, id, conn.error());
        return;
    }
    if (auto stored = insert_embedding(**conn, kind, id, vectors->front()); !stored)
        log::warn(kVectorsLog, "memory profile: no vector stored for {} {}: {}", kind, id, stored.error());
}

Status store_vocabulary_vectors(db::DbState& db_state, const std::vector<RowToEmbed>& rows) {
    if (rows.empty()) return {};
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(row.text);
    auto vectors = embed_vocabulary_texts(texts);
    if (!vectors) {
        // A missing embedder gets its own prefix, which sets it apart from a model that ran and
        // failed.
        if (vectors.error() == kEmbedderMissing) return fail(std::string(kEmbeddingUnavailable) + vectors.error());
        return fail(vectors.error());
    }
    auto conn = db_state.conn.lock();
    if (!conn) return fail("db lock: " + conn.error());
    // Should the embedder return fewer vectors than texts, the rows at the end go without one
    // instead of reading past the list.
    const std::size_t pairs = std::min(rows.size(), vectors->size());
    for (std::size_t i = 0; i < pairs; ++i) QCHECK(insert_embedding(**conn, rows[i].kind, rows[i].id, (*vectors)[i]));
    return {};
}

Result<std::size_t> embed_missing_vocabulary_vectors(db::DbState& db_state) {
    // An import and the first model load may both start a pass: the second finds nothing left.
    static std::mutex one_pass;
    std::lock_guard<std::mutex> pass(one_pass);

    struct Missing {
        std::string kind, id, text;
    };
    std::vector<Missing> missing;
    {
        auto conn = db_state.conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        // The literal in the first column carries each row's kind through the union, and the
        // insert below needs it. A tag's description may be null, hence the COALESCE.
        auto stmt = QTRY((*conn)->prepare(
            "SELECT 'mem_interest', v.id, v.display_name, v.description FROM mem_interests v WHERE v.is_active = 1 "
            "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.parent_kind = 'mem_interest' AND e.parent_id = v.id) "
            "UNION ALL SELECT 'mem_cluster', v.id, v.display_name, v.description FROM mem_clusters v WHERE v.is_active = 1 "
            "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.parent_kind = 'mem_cluster' AND e.parent_id = v.id) "
            "UNION ALL SELECT 'mem_tag', v.id, v.display_name, COALESCE(v.description, '') FROM mem_tags v "
            "WHERE v.is_active = 1 "
            "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.parent_kind = 'mem_tag' AND e.parent_id = v.id)"));
        while (QTRY(stmt.step()))
            missing.push_back({stmt.get_text(0), stmt.get_text(1), vocabulary_vector_text(stmt.get_text(2), stmt.get_text(3))});
    }
    // Small batches: the model's working memory grows with the batch, and a vocabulary may be large.
    constexpr std::size_t kBatch = 32;
    std::size_t stored = 0;
    // With 70 missing rows the batches are 0 to 31, 32 to 63 and 64 to 69. Batches already stored
    // stay when a later one fails, and the next pass starts from what is still missing.
    for (std::size_t start = 0; start < missing.size(); start += kBatch) {
        const std::size_t end = std::min(missing.size(), start + kBatch);
        std::vector<std::string> texts;
        for (std::size_t i = start; i < end; ++i) texts.push_back(missing[i].text);
        auto vectors = embed_vocabulary_texts(texts);
        if (!vectors) return fail(vectors.error());
        // Taken anew for each batch, so others can use the database while the model works on the
        // next one.
        auto conn = db_state.conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        for (std::size_t i = start; i < end && i - start < vectors->size(); ++i) {
            const auto& row = missing[i];
            // Not for a row retired or removed while the model ran.
            const char* table = row.kind == "mem_interest" ? "mem_interests" : row.kind == "mem_cluster" ? "mem_clusters" : "mem_tags";
            auto live = (*conn)->query_int(std::string("SELECT 1 FROM ") + table + " WHERE id = ?1 AND is_active = 1", row.id);
            // A failed check skips the row as well; if it is still active, a later pass finds it
            // again.
            if (!live || !*live) continue;
            // Vectors are numbered within the batch: row 33 of the list is vector 1 of the second
            // batch.
            QCHECK(insert_embedding(**conn, row.kind, row.id, (*vectors)[i - start]));
            ++stored;
        }
    }
    return stored;
}

// Returns the new job's id, or an empty string when the element already has a pending job, which
// is not an error. A job in another status does not stand in the way, so an element can be tagged
// again. The check and the insert are two statements, so the caller keeps its hold on the
// connection across both.
Result<std::string> enqueue_tagging_job(db::Connection& conn, std::string_view element_id, std::string_view job_type) {
    auto open = conn.query_int("SELECT COUNT(*) FROM mem_tagging_jobs WHERE element_id = ?1 AND status = 'pending'",
                               element_id);
    if (!open) return fail("check existing tagging jobs");
    if (open->value_or(0) > 0) return std::string();
    auto id = uuid_v4();
    auto now = now_rfc3339();
    if (!conn.execute("INSERT INTO mem_tagging_jobs (id, element_id, status, job_type, created_at, updated_at) "
                      "VALUES (?1, ?2, 'pending', ?3, ?4, ?4)",
                      id, element_id, job_type, now))
        return fail("enqueue_tagging_job");
    return id;
}

}  // namespace quorlen::memory::profile
