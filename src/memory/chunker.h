#pragma once
// Cuts one element (note card, meeting, document title) into the ordered chunks the memory
// indexes, and reconciles `mem_content_chunks` with them. A chunk's id derives from the element,
// its position and its text, so unchanged content is never rewritten.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::memory {

inline constexpr std::size_t kMaxChunkWords = 400;
inline constexpr std::size_t kOverlapWords = 30;
inline constexpr std::size_t kMergeBelowWords = 6;

// For readers of chunks "c" with their element "e": the joins to the element's title source (a
// meeting "m" or a note card "nc"), and the title they give.
inline constexpr const char* kChunkTitleJoins =
    "LEFT JOIN meetings m ON m.id = e.source_id AND e.element_type = 'meeting' "
    "LEFT JOIN note_cards nc ON nc.id = e.source_id AND e.element_type = 'note_card' ";
inline constexpr const char* kChunkElementTitle = "COALESCE(m.title, nc.title, 'Untitled')";

struct ContentChunk {
    std::string id;
    std::string element_id;
    std::uint64_t seq_index = 0;
    std::string text_content;
    std::uint64_t char_start = 0;
    std::uint64_t char_end = 0;
    std::uint64_t token_count = 0;
    std::string content_hash;
    std::string source_kind;
    std::string created_at;
};

struct ChunkPiece {
    std::string text;
    std::string source_kind;
    std::uint64_t char_start = 0;
    bool keep_separate = false;
};

struct IngestCounts {
    std::uint64_t chunks_created = 0;
    std::uint64_t chunks_updated = 0;
    std::uint64_t chunks_deleted = 0;
};

std::string walk_prosemirror(const Json& node);
std::vector<ChunkPiece> split_text(std::string_view text, std::uint64_t start, std::string_view source_kind);
// The size and merge passes and the numbering, over raw pieces.
std::vector<ContentChunk> finish_chunks(std::string_view element_id, std::vector<ChunkPiece> pieces);

// Errors are the step label alone ("read element row", "parse prosemirror JSON", ...).
Result<std::vector<ContentChunk>> chunk_element(db::Connection& conn, std::string_view element_id);
// Runs inside the caller's transaction. Stale chunks take their vectors with them.
Result<IngestCounts> persist_chunks(db::Connection& conn, std::string_view element_id,
                                    const std::vector<ContentChunk>& chunks);

// One chunk from a row whose first ten columns are id, element_id, seq_index, text_content,
// char_start, char_end, token_count, content_hash, source_kind, created_at.
ContentChunk content_chunk_from_row(db::Statement& stmt);

// The element's stored chunks in position order. Errors: "get_chunks_for_element query" /
// "get_chunks_for_element collect" (or the database's message when it cannot be prepared).
Result<std::vector<ContentChunk>> get_chunks_for_element(db::Connection& conn, std::string_view element_id);

}  // namespace quorlen::memory
