/*
 * Writes, deletes and reads vectors in the embeddings table. The chunk insert and the delete
 * advance the shared embedding generation once their statement has succeeded. The block read
 * gathers rows in whatever order the database yields them, then copies them into one contiguous
 * block in the caller's order.
 */
#include "memory/vector_store.h"

#include <algorithm>

#include "core/uuid.h"
#include "memory/profile/vectors.h"

namespace quorlen::memory {

Result<std::string> insert_embedding(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id,
                                     const std::string& bytes) {
    return profile::insert_embedding_row(conn, parent_kind, parent_id, bytes, 384);
}

Result<bool> insert_chunk_embedding_if_present(db::Connection& conn, std::string_view chunk_id, const std::string& bytes) {
    // The existence test and the insert are one statement, so the chunk cannot vanish between
    // them. On a conflict the existing row keeps its id and takes the new vector and dim.
    auto stmt = conn.prepare(
        "INSERT INTO embeddings (id, parent_kind, parent_id, model, vector, dim) "
        "SELECT ?1, 'mem_chunk', ?2, ?3, ?4, 384 WHERE EXISTS (SELECT 1 FROM mem_content_chunks WHERE id = ?2) "
        "ON CONFLICT (parent_kind, parent_id, model) DO UPDATE SET vector = excluded.vector, dim = excluded.dim");
    if (!stmt) return fail("insert_embedding");
    stmt->bind(1, uuid_v4()).bind(2, chunk_id).bind(3, kEmbeddingModelName).bind_blob(4, bytes.data(), bytes.size());
    auto changed = stmt->run();
    if (!changed) return fail("insert_embedding");
    profile::advance_embedding_generation();
    // Zero changed rows means the chunk was gone, which is an ordinary outcome and not an error.
    return *changed > 0;
}

// Removes the owner's vectors for every model; an owner without any still succeeds.
Status delete_embeddings_for_parent(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id) {
    if (!conn.execute("DELETE FROM embeddings WHERE parent_kind=?1 AND parent_id=?2", parent_kind, parent_id))
        return fail("delete_embeddings_for_parent");
    profile::advance_embedding_generation();
    return {};
}

Result<VectorBlock> read_embedding_block(db::Connection& conn, const std::vector<std::string>& tag_ids) {
    // Each id's first position, and per position the next one asking for the same id, so that a
    // list naming a tag twice gets its vector twice (as a lookup per entry would).
    constexpr std::uint32_t kNone = UINT32_MAX;
    // The keys are views into tag_ids, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, std::uint32_t> first_position;
    std::vector<std::uint32_t> next_same(tag_ids.size(), kNone);
    first_position.reserve(tag_ids.size());
    // Walking backwards leaves the lowest position at the head of each chain. For {A, B, A}, A
    // ends with first position 0 and next_same[0] = 2.
    for (std::uint32_t i = static_cast<std::uint32_t>(tag_ids.size()); i-- > 0;) {
        auto [it, inserted] = first_position.try_emplace(tag_ids[i], i);
        if (!inserted) {
            next_same[i] = it->second;
            it->second = i;
        }
    }
    // Rows arrive in SQLite's order; they are decoded once, then laid out in list order.
    struct Span {
        // An offset and not a pointer, because decoded may reallocate as it grows.
        std::size_t offset = 0;
        std::size_t count = 0;
        bool present = false;
    };
    std::vector<Span> by_position(tag_ids.size());
    std::vector<float> decoded;
    QCHECK(profile::for_each_tag_embedding(conn, tag_ids, [&](std::string_view owner, const unsigned char* blob, std::size_t count) -> Status {
        auto it = first_position.find(owner);
        if (it == first_position.end()) return {};
        const std::size_t offset = decoded.size();
        decoded.resize(offset + count);
        profile::decode_floats(blob, count, decoded.data() + offset);
        // A second row for the same tag overwrites these spans; the floats of the earlier one stay
        // in decoded but are not copied out.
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
    // Ascending positions give the rows their list order. If the middle one of three tags has no
    // vector, positions becomes {0, 2}.
    for (std::uint32_t p = 0; p < by_position.size(); ++p)
        if (by_position[p].present) block.append(p, {decoded.data() + by_position[p].offset, by_position[p].count});
    return block;
}

}  // namespace quorlen::memory
