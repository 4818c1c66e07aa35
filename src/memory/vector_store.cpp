#include "memory/vector_store.h"

#include <algorithm>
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

namespace {

std::string blob_length_error(std::size_t length) {
    return "blob length " + std::to_string(length) + " is not a multiple of 4";
}

void decode_floats(const unsigned char* bytes, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* b = bytes + i * 4;
        std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                             (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        std::memcpy(&out[i], &bits, 4);
    }
}

// Above SQLite's limit of bound parameters a single IN list cannot be prepared; a vocabulary
// that large is read in several statements.
constexpr std::size_t kIdsPerStatement = 500;

// Calls `row` with each stored tag vector's owner id and blob, in the order SQLite returns them.
template <class Row>
Status for_each_tag_embedding(db::Connection& conn, const std::vector<std::string>& tag_ids, Row&& row) {
    for (std::size_t first = 0; first < tag_ids.size(); first += kIdsPerStatement) {
        const std::size_t count = std::min(kIdsPerStatement, tag_ids.size() - first);
        std::string sql = "SELECT parent_id, vector FROM embeddings WHERE parent_kind=?1 AND parent_id IN (";
        for (std::size_t i = 0; i < count; ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
        sql += ")";
        auto stmt = QTRY(conn.prepare(sql));
        stmt.bind(1, "mem_tag");
        for (std::size_t i = 0; i < count; ++i) stmt.bind(static_cast<int>(i + 2), tag_ids[first + i]);
        while (true) {
            auto has = stmt.step();
            if (!has) return fail("read embedding row");
            if (!*has) break;
            if (stmt.column_type(0) != SQLITE_TEXT) return fail("read embedding row");
            auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), 0));
            std::string_view owner(id, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 0)));
            auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.handle(), 1));
            const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), 1));
            if (length % 4 != 0) return fail(blob_length_error(length));
            QCHECK(row(owner, blob, length / 4));
        }
    }
    return {};
}

}  // namespace

Result<Vector> bytes_to_vector(const std::vector<unsigned char>& blob) {
    if (blob.size() % 4 != 0) return fail(blob_length_error(blob.size()));
    Vector v(blob.size() / 4);
    decode_floats(blob.data(), v.size(), v.data());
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
    QCHECK(for_each_tag_embedding(conn, tag_ids, [&](std::string_view owner, const unsigned char* blob, std::size_t count) -> Status {
        Vector v(count);
        decode_floats(blob, count, v.data());
        out[std::string(owner)] = std::move(v);
        return {};
    }));
    return out;
}

Result<VectorBlock> read_embedding_block(db::Connection& conn, const std::vector<std::string>& tag_ids) {
    // Each id's first position, and per position the next one asking for the same id, so that a
    // list naming a tag twice gets its vector twice (as a lookup per entry would).
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::unordered_map<std::string_view, std::uint32_t> first_position;
    std::vector<std::uint32_t> next_same(tag_ids.size(), kNone);
    first_position.reserve(tag_ids.size());
    for (std::uint32_t i = static_cast<std::uint32_t>(tag_ids.size()); i-- > 0;) {
        auto [it, inserted] = first_position.try_emplace(tag_ids[i], i);
        if (!inserted) {
            next_same[i] = it->second;
            it->second = i;
        }
    }
    // Rows arrive in SQLite's order; they are decoded once, then laid out in list order.
    struct Span {
        std::size_t offset = 0;
        std::size_t count = 0;
        bool present = false;
    };
    std::vector<Span> by_position(tag_ids.size());
    std::vector<float> decoded;
    QCHECK(for_each_tag_embedding(conn, tag_ids, [&](std::string_view owner, const unsigned char* blob, std::size_t count) -> Status {
        auto it = first_position.find(owner);
        if (it == first_position.end()) return {};
        const std::size_t offset = decoded.size();
        decoded.resize(offset + count);
        decode_floats(blob, count, decoded.data() + offset);
        for (auto p = it->second; p != kNone; p = next_same[p]) by_position[p] = {offset, count, true};
        return {};
    }));
    VectorBlock block;
    std::size_t total = 0, rows = 0;
    for (const auto& s : by_position)
        if (s.present) total += s.count, ++rows;
    block.positions.reserve(rows);
    block.offsets.reserve(rows + 1);
    block.floats.reserve(total);
    for (std::uint32_t p = 0; p < by_position.size(); ++p)
        if (by_position[p].present) block.append(p, {decoded.data() + by_position[p].offset, by_position[p].count});
    return block;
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
