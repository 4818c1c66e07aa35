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
VocabularyEmbedder g_embedder;
TaggerWake g_wake;

constexpr const char* kVectorsLog = "quorlen::memory";
constexpr const char* kModelName = "all-MiniLM-L6-v2";

std::atomic<std::uint64_t> g_embedding_generation{0};

}  // namespace

std::uint64_t embedding_generation() { return g_embedding_generation.load(std::memory_order_acquire); }

void advance_embedding_generation() { g_embedding_generation.fetch_add(1, std::memory_order_acq_rel); }

void set_vocabulary_embedder(VocabularyEmbedder embedder) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_embedder = std::move(embedder);
}

Result<std::vector<std::vector<float>>> embed_vocabulary_texts(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::vector<std::vector<float>>{};
    VocabularyEmbedder embedder;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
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
    if (wake) wake();
}

Result<std::map<std::string, std::vector<float>>> read_embeddings_batch(db::Connection& conn, const std::string& kind,
                                                                         const std::vector<std::string>& ids) {
    std::map<std::string, std::vector<float>> out;
    if (ids.empty()) return out;
    std::string placeholders;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) placeholders += ",";
        placeholders += "?" + std::to_string(i + 2);
    }
    auto stmt = conn.prepare("SELECT parent_id, vector FROM embeddings WHERE parent_kind = ?1 AND parent_id IN (" +
                             placeholders + ")");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, kind);
    for (std::size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 2), ids[i]);
    while (true) {
        auto has = stmt->step();
        if (!has) return fail("read embedding row");
        if (!*has) break;
        const auto blob = stmt->get_blob(1);
        if (blob.size() % 4 != 0) return fail("blob length " + std::to_string(blob.size()) + " is not a multiple of 4");
        std::vector<float> vector(blob.size() / 4);
        for (std::size_t i = 0; i < vector.size(); ++i) {
            std::uint32_t bits = static_cast<std::uint32_t>(blob[4 * i]) | static_cast<std::uint32_t>(blob[4 * i + 1]) << 8 |
                                 static_cast<std::uint32_t>(blob[4 * i + 2]) << 16 |
                                 static_cast<std::uint32_t>(blob[4 * i + 3]) << 24;
            std::memcpy(&vector[i], &bits, 4);
        }
        out[stmt->get_text(0)] = std::move(vector);
    }
    return out;
}

Result<std::string> insert_embedding(db::Connection& conn, const std::string& kind, const std::string& parent_id,
                                     const std::vector<float>& vector) {
    std::vector<unsigned char> bytes(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &vector[i], 4);
        for (int b = 0; b < 4; ++b) bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    auto stmt = conn.prepare(
        "INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(parent_kind, parent_id, model) DO UPDATE SET vector = excluded.vector, dim = excluded.dim");
    if (!stmt) return fail("insert_embedding");
    stmt->bind_all(uuid_v4(), kind, parent_id, kModelName);
    stmt->bind_blob(5, bytes.data(), bytes.size());
    stmt->bind(6, static_cast<std::int64_t>(vector.size()));
    if (auto ran = stmt->run(); !ran) return fail("insert_embedding");
    advance_embedding_generation();
    auto id = conn.query_text("SELECT id FROM embeddings WHERE parent_kind = ?1 AND parent_id = ?2 AND model = ?3", kind,
                              parent_id, kModelName);
    if (!id || !*id) return fail("fetch inserted embedding id");
    return std::move(**id);
}

std::string vocabulary_vector_text(const std::string& display_name, const std::string& description) {
    return display_name + " — " + description;
}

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
    for (std::size_t start = 0; start < missing.size(); start += kBatch) {
        const std::size_t end = std::min(missing.size(), start + kBatch);
        std::vector<std::string> texts;
        for (std::size_t i = start; i < end; ++i) texts.push_back(missing[i].text);
        auto vectors = embed_vocabulary_texts(texts);
        if (!vectors) return fail(vectors.error());
        auto conn = db_state.conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        for (std::size_t i = start; i < end && i - start < vectors->size(); ++i) {
            const auto& row = missing[i];
            // Not for a row retired or removed while the model ran.
            const char* table = row.kind == "mem_interest" ? "mem_interests" : row.kind == "mem_cluster" ? "mem_clusters" : "mem_tags";
            auto live = (*conn)->query_int(std::string("SELECT 1 FROM ") + table + " WHERE id = ?1 AND is_active = 1", row.id);
            if (!live || !*live) continue;
            QCHECK(insert_embedding(**conn, row.kind, row.id, (*vectors)[i - start]));
            ++stored;
        }
    }
    return stored;
}

Result<std::string> enqueue_tagging_job(db::Connection& conn, const std::string& element_id, const std::string& job_type) {
    auto existing = conn.query_int(
        "SELECT COUNT(*) FROM mem_tagging_jobs WHERE element_id = ?1 AND status IN ('pending', 'running')", element_id);
    if (!existing) return fail("check existing tagging jobs: " + existing.error());
    if (existing->value_or(0) > 0) return std::string();
    const std::string id = uuid_v4();
    const std::string now = now_rfc3339();
    auto inserted = conn.execute(
        "INSERT INTO mem_tagging_jobs (id, element_id, status, job_type, created_at, updated_at) "
        "VALUES (?1, ?2, 'pending', ?3, ?4, ?4)",
        id, element_id, job_type, now);
    if (!inserted) return fail("enqueue_tagging_job: " + inserted.error());
    return id;
}

}  // namespace quorlen::memory::profile
