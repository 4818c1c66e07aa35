#pragma once
// A memory as long use leaves it, written into a migrated quorlen.db: 250 tags in 20 clusters,
// with their vectors; passages on up to 2,000 note cards written over the last two months, one
// card in a hundred deleted since; three tags to each passage at strengths from 0.3 to 1, and a
// tag rejected (strength 0) on one passage in fifty. Three tags lean towards the question's vector
// (by the sentence model that answers it), so that stage A finds them and the answer reads their passages.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>

#include "db/connection.h"
#include "headless_process.h"
#include "memory/embedding.h"
#include "memory/profile/bounds.h"
#include "memory/retrieval.h"
#include "memory/vector_store.h"

namespace quorlen::bench {

inline constexpr int kMemoryTags = 250;
inline constexpr int kMemoryClusters = 20;

// The question the benchmarks ask of these homes.
inline const std::string kMemoryQuestion = "What did we decide about the launch plan and the data centre budget?";

// Fills an open, migrated database; the question's vector by the model that answers it.
inline Status fill_tagged_memory(db::Connection& conn, const memory::Vector& question, int chunks) {
    using memory::kEmbeddingDim;
    using memory::Vector;
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    auto unit = [](Vector v) {
        float n = 0;
        for (float x : v) n += x * x;
        for (auto& x : v) x /= std::sqrt(n);
        return v;
    };
    auto random_unit = [&] {
        Vector v(kEmbeddingDim);
        for (auto& x : v) x = normal(rng);
        return unit(std::move(v));
    };
    const int elements = std::min(2'000, chunks);
    QCHECK(conn.exec("BEGIN"));
    QCHECK(conn.exec("INSERT INTO workspaces (id, name) VALUES ('memory-workspace', 'Memory'); "
                     "INSERT INTO notes (id, workspace_id, title) VALUES ('memory-note', 'memory-workspace', 'Memory'); "
                     "INSERT INTO mem_interests (id, name, display_name, source) "
                     "VALUES ('memory-interest', 'memory', 'Memory', 'user_declared');"));
    std::vector<Vector> tags;
    for (int t = 0; t < kMemoryTags; ++t) {
        const std::string id = "tag-" + std::to_string(t);
        QCHECK(conn.execute("INSERT INTO mem_tags (id, interest_id, name, display_name, source) "
                            "VALUES (?1, 'memory-interest', ?1, ?1, 'user_declared')",
                            id));
        Vector v = random_unit();
        if (t % 7 == 0 && t < 21) {
            for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] = 0.8f * question[d] + 0.6f * v[d];
            v = unit(std::move(v));
        }
        tags.push_back(std::move(v));
        QTRY(memory::insert_embedding(conn, "mem_tag", id, memory::vector_to_bytes(tags.back())));
    }
    for (int c = 0; c < kMemoryClusters; ++c) {
        const std::string id = "cluster-" + std::to_string(c);
        QCHECK(conn.execute("INSERT INTO mem_clusters (id, name, display_name, description, source) "
                            "VALUES (?1, ?1, ?1, '', 'user_declared')",
                            id));
        Vector centre(kEmbeddingDim, 0.0f);
        for (int t = c; t < kMemoryTags; t += kMemoryClusters) {
            QCHECK(conn.execute("INSERT INTO mem_tag_clusters (tag_id, cluster_id, weight, source) VALUES (?1, ?2, 0.8, 'ai_auto')",
                                "tag-" + std::to_string(t), id));
            for (std::size_t d = 0; d < kEmbeddingDim; ++d) centre[d] += tags[static_cast<std::size_t>(t)][d];
        }
        QTRY(memory::insert_embedding(conn, "mem_cluster", id, memory::vector_to_bytes(unit(std::move(centre)))));
    }
    // Rows through recursive counts: a million passages take seconds, not minutes.
    QCHECK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO note_cards (id, title, deleted_at) "
        "SELECT printf('memory-card-%04d', i), printf('Card %d', i), CASE WHEN i % 100 = 99 THEN datetime('now') END FROM n",
        elements));
    QCHECK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO elements (id, owner_note_id, element_type, source_id, created_at) "
        "SELECT printf('memory-element-%04d', i), 'memory-note', 'note_card', printf('memory-card-%04d', i), "
        "datetime('now', printf('-%d days', i % 60)) FROM n",
        elements));
    QCHECK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, content_hash, source_kind) "
        "SELECT printf('chunk-%07d', i), printf('memory-element-%04d', i % ?2), i / ?2, "
        "printf('A passage of about a dozen words on the subject %d and its plans.', i), 0, 60, printf('%016x', i), "
        "'note_para' FROM n",
        chunks, elements));
    // The tags of passage i: (i x 7919 + k x 83) mod 250 for k = 0, 1, 2, strengths spread by a hash.
    QCHECK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1), k(j) AS (VALUES (0), (1), (2)) "
        "INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source) "
        "SELECT printf('chunk-%07d', i), printf('tag-%d', (i * 7919 + j * 83) % ?2), "
        "0.3 + ((i * 2654435761 + j * 40503) % 7001) / 10000.0, 'ai_auto' FROM n, k",
        chunks, kMemoryTags));
    QCHECK(conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 50 FROM n WHERE i + 50 < ?1) "
        "INSERT OR IGNORE INTO mem_chunk_tags (chunk_id, tag_id, strength, source) "
        "SELECT printf('chunk-%07d', i), printf('tag-%d', 7 * (i % 3)), 0, 'user_corrected' FROM n",
        chunks));
    return conn.exec("COMMIT");
}

// The same for the quorlen.db of a home that a first start has migrated (the program stopped).
inline Status fill_tagged_home(const std::filesystem::path& db_file, const memory::Vector& question, int chunks) {
    auto conn = QTRY(db::open_database(db_file));
    return fill_tagged_memory(conn, question, chunks);
}

// A home's file as it was before the chunk tags' covering index: the reference the benchmarks
// measure beside. The migration stays recorded, so that the program does not make it again.
inline Status without_covering_index(db::Connection& conn) {
    return conn.exec("DROP INDEX IF EXISTS idx_mem_chunk_tags_active_cover; "
                     "CREATE INDEX IF NOT EXISTS idx_mem_chunk_tags_active ON mem_chunk_tags (tag_id) WHERE strength > 0;");
}

// The chunk query's old form: one statement grouped by chunk in SQLite, read in score order with
// the chunks of deleted cards passed over (the only passages this home leaves out); its first
// `n` as (chunk id, score).
inline std::string old_weighted_chunks_sql(const std::vector<memory::WeightedTag>& tags) {
    std::string items;
    for (const auto& t : tags) {
        if (!items.empty()) items += ", ";
        items += "('" + t.id + "', " + memory::profile::setting_float_text(t.weight) + ")";
    }
    return "WITH weighted_tags(tag_id, weight) AS (VALUES " + items +
           ") SELECT ct.chunk_id, SUM(wt.weight * ct.strength) AS score FROM mem_chunk_tags ct "
           "JOIN weighted_tags wt ON wt.tag_id = ct.tag_id WHERE ct.strength > 0 "
           "GROUP BY ct.chunk_id ORDER BY score DESC, ct.chunk_id";
}
inline Result<std::vector<std::pair<std::string, float>>> old_weighted_chunks(db::Connection& conn,
                                                                             const std::vector<memory::WeightedTag>& tags,
                                                                             std::size_t n) {
    auto grouped = QTRY(conn.prepare(old_weighted_chunks_sql(tags)));
    auto live = QTRY(conn.prepare("SELECT 1 FROM mem_content_chunks c JOIN elements e ON e.id = c.element_id "
                                  "JOIN note_cards nc ON nc.id = e.source_id WHERE c.id = ?1 AND e.deleted_at IS NULL "
                                  "AND nc.deleted_at IS NULL"));
    std::vector<std::pair<std::string, float>> out;
    while (out.size() < n && QTRY(grouped.step())) {
        QCHECK(live.reset());
        live.bind(1, grouped.get_text(0));
        if (QTRY(live.step())) out.emplace_back(grouped.get_text(0), static_cast<float>(grouped.get_double(1)));
    }
    return out;
}

// The memory's question over the bridge, as the Memory page asks it.
struct MemoryAnswer {
    double ms = 0;
    int status = 0;
    std::string body;
};
inline std::optional<MemoryAnswer> ask_memory(Caller& caller) {
    const std::string body = dump_json(Json{{"query", kMemoryQuestion}, {"history", Json::array()}, {"useMemory", true}});
    const auto started = std::chrono::steady_clock::now();
    auto r = caller.client.Post("/invoke/mem_answer_query", caller.auth, body, "application/json");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (!r) return std::nullopt;
    return MemoryAnswer{ms, r->status, r->body};
}

}  // namespace quorlen::bench
