#pragma once
// Rows of the `embeddings` table, written and read the one way for the vocabulary here and for
// the memory's chunks and tags: one row per owner (parent kind and id) and model, the floats as
// little-endian 32-bit values. Every call works on a connection whose lock the caller holds.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::memory::profile {

std::string vector_to_bytes(const std::vector<float>& v);
void decode_floats(const unsigned char* bytes, std::size_t count, float* out);
// "blob length {n} is not a multiple of 4" for a blob that holds no whole floats.
std::string blob_length_error(std::size_t length);
Result<std::vector<float>> bytes_to_vector(const std::vector<unsigned char>& blob);

// Stores or replaces the owner's vector under the sentence model's name, recording `dim`;
// answers the owner's row id. Errors: "insert_embedding", "fetch inserted embedding id".
Result<std::string> insert_embedding_row(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id,
                                         const std::string& bytes, std::int64_t dim);

// Above SQLite's limit of bound parameters a single IN list cannot be prepared; a vocabulary
// that large is read in several statements.
inline constexpr std::size_t kEmbeddingIdsPerStatement = 500;

// Calls `row` with each stored tag vector's owner id and blob (as a count of floats), in the
// order SQLite returns them. Errors: the database's message, "read embedding row", or the
// blob-length text.
template <class Row>
Status for_each_tag_embedding(db::Connection& conn, const std::vector<std::string>& tag_ids, Row&& row) {
    for (std::size_t first = 0; first < tag_ids.size(); first += kEmbeddingIdsPerStatement) {
        const std::size_t count = std::min(kEmbeddingIdsPerStatement, tag_ids.size() - first);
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

// The stored vectors of these tags (those without one are absent). Errors: those of
// for_each_tag_embedding.
Result<std::unordered_map<std::string, std::vector<float>>> read_embeddings_batch(db::Connection& conn,
                                                                                   const std::vector<std::string>& tag_ids);

}  // namespace quorlen::memory::profile
