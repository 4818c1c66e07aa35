#pragma once
// The memory's vectors in the `embeddings` table: one row per owner (parent kind and id) and
// model, the floats as little-endian 32-bit values. Every call works on a connection whose lock
// the caller holds and opens no transaction of its own.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "db/sqlite.h"
#include "memory/embedding.h"
#include "memory/profile/embedding_rows.h"
#include "memory/profile/kmeans.h"

namespace quorlen::memory {

// The blob form of vectors and the tag reads are shared with the memory profile.
using profile::blob_length_error;
using profile::bytes_to_vector;
using profile::read_embeddings_batch;
using profile::vector_to_bytes;

// Stores or replaces the owner's vector; answers the owner's row id. The row's dim is always 384.
// Errors: "insert_embedding", "fetch inserted embedding id".
Result<std::string> insert_embedding(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id,
                                     const std::string& bytes);

// Stores a chunk's vector only while the chunk still exists (an exclusion may have removed it
// while it was being embedded). True when a row was written.
Result<bool> insert_chunk_embedding_if_present(db::Connection& conn, std::string_view chunk_id, const std::string& bytes);

// Error: "delete_embeddings_for_parent".
Status delete_embeddings_for_parent(db::Connection& conn, std::string_view parent_kind, std::string_view parent_id);

// Vectors of several owners in one float block, so that a scan over all of them walks memory in
// order. Row i belongs to the owner at `positions[i]` of the list it was read for and spans
// floats [offsets[i], offsets[i + 1]); rows follow the order of that list.
struct VectorBlock {
    std::vector<std::uint32_t> positions;
    std::vector<std::size_t> offsets{0};
    std::vector<float> floats;

    std::size_t size() const { return positions.size(); }
    std::span<const float> row(std::size_t i) const {
        return {floats.data() + offsets[i], offsets[i + 1] - offsets[i]};
    }
    void append(std::uint32_t position, std::span<const float> values) {
        positions.push_back(position);
        floats.insert(floats.end(), values.begin(), values.end());
        offsets.push_back(floats.size());
    }
};

// The stored vectors of these tags as one block in the order of `tag_ids`; a tag without a
// vector has no row, and of two rows for one tag (two models) the later read wins, as in
// read_embeddings_batch. Errors: those of read_embeddings_batch.
Result<VectorBlock> read_embedding_block(db::Connection& conn, const std::vector<std::string>& tag_ids);

// Cosine similarity in 32-bit floats; 0 for vectors of different or zero length or a zero norm.
// The same measure groups the vocabulary's clusters.
using profile::cosine_similarity;

}  // namespace quorlen::memory
