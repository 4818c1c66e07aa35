/*
 * Turns float vectors into little-endian blobs and back, and stores and fetches them as table
 * rows. insert_embedding_row takes bytes in the layout that vector_to_bytes makes and files them
 * under one fixed model name. read_embeddings_batch walks the stored tag rows through
 * for_each_tag_embedding and unpacks each blob with decode_floats, which bytes_to_vector uses too.
 */
#include "memory/profile/embedding_rows.h"

#include <cstring>

#include "core/uuid.h"
#include "memory/profile/vectors.h"

namespace quorlen::memory::profile {
namespace {
constexpr const char* kEmbeddingRowsModel = "all-MiniLM-L6-v2";
}  // namespace

std::string vector_to_bytes(const std::vector<float>& v) {
    std::string out;
    out.resize(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        // Shifting picks the bytes by value, so the layout does not depend on the host: 1.0f has
        // the bits 0x3F800000 and becomes 00 00 80 3F.
        out[i * 4] = static_cast<char>(bits & 0xFF);
        out[i * 4 + 1] = static_cast<char>((bits >> 8) & 0xFF);
        out[i * 4 + 2] = static_cast<char>((bits >> 16) & 0xFF);
        out[i * 4 + 3] = static_cast<char>((bits >> 24) & 0xFF);
    }
    return out;
}

// The caller must supply count * 4 readable bytes and room for count floats; neither is checked
// here.
void decode_floats(const unsigned char* bytes, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* b = bytes + i * 4;
        std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                             (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        std::memcpy(&out[i], &bits, 4);
    }
}

std::string blob_length_error(std::size_t length) {
    return "blob length " + std::to_string(length) + " is not a multiple of 4";
}

Result<std::vector<float>> bytes_to_vector(const std::vector<unsigned char>& blob) {
    // A blob of 10 bytes is refused; an empty one passes and gives an empty vector.
    if (blob.size() % 4 != 0) return fail(blob_length_error(blob.size()));
    std::vector<float> v(blob.size() / 4);
    decode_floats(blob.data(), v.size(), v.data());
    return v;
}

Result<std::string> insert_embedding_row(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id,
                                         const std::string& bytes, std::int64_t dim) {
    auto stmt = conn.prepare(
        "INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (parent_kind, parent_id, model) DO UPDATE SET vector = excluded.vector, dim = excluded.dim");
    if (!stmt) return fail("insert_embedding");
    stmt->bind(1, uuid_v4()).bind(2, parent_kind).bind(3, parent_id).bind(4, kEmbeddingRowsModel);
    stmt->bind_blob(5, bytes.data(), bytes.size()).bind(6, dim);
    if (!stmt->run()) return fail("insert_embedding");
    advance_embedding_generation();
    // On a conflict the existing row keeps its id and the new uuid goes unused, so the id is read
    // back by the row's key.
    auto id = conn.query_text("SELECT id FROM embeddings WHERE parent_kind=?1 AND parent_id=?2 AND model=?3", parent_kind,
                              parent_id, kEmbeddingRowsModel);
    if (!id || !*id) return fail("fetch inserted embedding id");
    return **id;
}

Result<std::unordered_map<std::string, std::vector<float>>> read_embeddings_batch(db::Connection& conn,
                                                                                   const std::vector<std::string>& tag_ids) {
    std::unordered_map<std::string, std::vector<float>> out;
    QCHECK(for_each_tag_embedding(conn, tag_ids, [&](std::string_view owner, const unsigned char* blob, std::size_t count) -> Status {
        std::vector<float> v(count);
        decode_floats(blob, count, v.data());
        // The key is copied because owner points into SQLite's own row memory, which does not
        // outlast the next step.
        out[std::string(owner)] = std::move(v);
        return {};
    }));
    return out;
}

}  // namespace quorlen::memory::profile
