#include "memory/vector_store.h"

#include <cmath>
#include <cstring>

#include "core/uuid.h"
#include "memory/profile/vectors.h"

namespace quorlen::memory {

std::string vector_to_bytes(const Vector& v) {
    std::string out;
    out.resize(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        out[i * 4] = static_cast<char>(bits & 0xFF);
        out[i * 4 + 1] = static_cast<char>((bits >> 8) & 0xFF);
        out[i * 4 + 2] = static_cast<char>((bits >> 16) & 0xFF);
        out[i * 4 + 3] = static_cast<char>((bits >> 24) & 0xFF);
    }
    return out;
}

Result<Vector> bytes_to_vector(const std::vector<unsigned char>& blob) {
    if (blob.size() % 4 != 0) return fail("blob length " + std::to_string(blob.size()) + " is not a multiple of 4");
    Vector v(blob.size() / 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits = static_cast<std::uint32_t>(blob[i * 4]) | (static_cast<std::uint32_t>(blob[i * 4 + 1]) << 8) |
                             (static_cast<std::uint32_t>(blob[i * 4 + 2]) << 16) |
                             (static_cast<std::uint32_t>(blob[i * 4 + 3]) << 24);
        std::memcpy(&v[i], &bits, 4);
    }
    return v;
}

Result<std::string> insert_embedding(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id,
                                     const std::string& bytes) {
    auto stmt = conn.prepare(
        "INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (parent_kind, parent_id, model) DO UPDATE SET vector = excluded.vector, dim = excluded.dim");
    if (!stmt) return fail("insert_embedding");
    stmt->bind(1, uuid_v4()).bind(2, parent_kind).bind(3, parent_id).bind(4, kEmbeddingModelName);
    stmt->bind_blob(5, bytes.data(), bytes.size()).bind(6, 384);
    if (!stmt->run()) return fail("insert_embedding");
    profile::advance_embedding_generation();
    auto id = conn.query_text("SELECT id FROM embeddings WHERE parent_kind=?1 AND parent_id=?2 AND model=?3", parent_kind,
                              parent_id, kEmbeddingModelName);
    if (!id || !*id) return fail("fetch inserted embedding id");
    return **id;
}

Result<bool> insert_chunk_embedding_if_present(db::Connection& conn, std::string_view chunk_id, const std::string& bytes) {
    auto stmt = conn.prepare(
        "INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) "
        "SELECT ?1, 'mem_chunk', ?2, ?3, ?4, 384 WHERE EXISTS (SELECT 1 FROM mem_content_chunks WHERE id = ?2) "
        "ON CONFLICT (parent_kind, parent_id, model) DO UPDATE SET vector = excluded.vector, dim = excluded.dim");
    if (!stmt) return fail("insert_embedding");
    stmt->bind(1, uuid_v4()).bind(2, chunk_id).bind(3, kEmbeddingModelName).bind_blob(4, bytes.data(), bytes.size());
    auto changed = stmt->run();
    if (!changed) return fail("insert_embedding");
    profile::advance_embedding_generation();
    return *changed > 0;
}

Status delete_embeddings_for_parent(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id) {
    if (!conn.execute("DELETE FROM embeddings WHERE parent_kind=?1 AND parent_id=?2", parent_kind, parent_id))
        return fail("delete_embeddings_for_parent");
    profile::advance_embedding_generation();
    return {};
}

Result<std::unordered_map<std::string, Vector>> read_embeddings_batch(db::Connection& conn,
                                                                      const std::vector<std::string>& tag_ids) {
    std::unordered_map<std::string, Vector> out;
    if (tag_ids.empty()) return out;
    std::string sql = "SELECT parent_id, vector FROM embeddings WHERE parent_kind=?1 AND parent_id IN (";
    for (std::size_t i = 0; i < tag_ids.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
    sql += ")";
    auto stmt = QTRY(conn.prepare(sql));
    stmt.bind(1, "mem_tag");
    for (std::size_t i = 0; i < tag_ids.size(); ++i) stmt.bind(static_cast<int>(i + 2), tag_ids[i]);
    while (true) {
        auto row = stmt.step();
        if (!row) return fail("read embedding row");
        if (!*row) break;
        if (stmt.column_type(0) != SQLITE_TEXT) return fail("read embedding row");
        auto v = QTRY(bytes_to_vector(stmt.get_blob(1)));
        out[stmt.get_text(0)] = std::move(v);
    }
    return out;
}

float cosine_similarity(const Vector& a, const Vector& b) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0.0f || nb == 0.0f) return 0.0f;
    return dot / (std::sqrt(nb) * std::sqrt(na));
}

}  // namespace quorlen::memory
