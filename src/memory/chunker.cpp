/*
 * Turns one stored element into an ordered list of text chunks and brings the chunk table in line
 * with that list. A reader for each element type produces raw pieces with byte offsets;
 * finish_chunks then splits the long ones, folds short ones into the piece before and numbers the
 * result. Each chunk's id is hashed from element, position and text, and persist_chunks relies on
 * that: it compares ids alone to find what to delete and what to insert. Failures come back as
 * Results, and the first one ends the work.
 */
#include "memory/chunker.h"

#include <algorithm>
#include <unordered_set>

#include "core/time.h"
#include "memory/profile/vectors.h"
#include "memory/text.h"

namespace quorlen::memory {

namespace {

// A missing or non-string type gives an empty string, which matches none of the names
// walk_prosemirror compares with, so such a node is walked as a plain container.
std::string type_of(const Json& node) {
    auto it = node.find("type");
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void add_piece(std::vector<ChunkPiece>& out, std::string text, std::string_view kind, std::uint64_t start, bool separate) {
    out.push_back({std::move(text), std::string(kind), start, separate});
}

// Each top-level node of the card's document becomes a piece of its own. A NULL body, or JSON
// without a content array, counts as an empty card and gives no pieces; a missing row, a non-text
// column or unreadable JSON is an error.
Result<std::vector<ChunkPiece>> note_card_pieces(db::Connection& conn, const std::string& card_id) {
    auto stmt = conn.prepare("SELECT body_json FROM note_cards WHERE id = ?1");
    if (!stmt) return fail("read note_card");
    stmt->bind(1, card_id);
    auto has = stmt->step();
    if (!has || !*has) return fail("read note_card");
    std::vector<ChunkPiece> pieces;
    if (stmt->is_null(0)) return pieces;
    if (stmt->column_type(0) != SQLITE_TEXT) return fail("read note_card");
    auto body = parse_json(stmt->get_text(0));
    if (!body) return fail("parse prosemirror JSON");
    if (!body->is_object()) return pieces;
    auto content = body->find("content");
    if (content == body->end() || !content->is_array()) return pieces;
    std::uint64_t offset = 0;
    for (const auto& node : *content) {
        auto text = walk_prosemirror(node);
        auto trimmed = trim_ws(text);
        // The last argument sets keep_separate, so finish_chunks leaves even a one-word paragraph
        // as its own chunk.
        if (!trimmed.empty()) add_piece(pieces, std::string(trimmed), "note_para", offset, true);
        // The untrimmed length plus one separator byte counts, even for a blank node that gives no
        // piece: nodes of 5, 0 and 5 bytes start at 0, 6 and 7.
        offset += text.size() + 1;
    }
    return pieces;
}

Result<std::vector<ChunkPiece>> meeting_pieces(db::Connection& conn, const std::string& meeting_id) {
    std::vector<ChunkPiece> pieces;
    // A turn opens with its speaker's name: the records' speaker, else the meeting store's one
    // of the same id, else the records' label; an id that names no speaker stands as it is.
    auto lines = QTRY(conn.prepare(
        "SELECT tl.speaker_id, tl.text, COALESCE(s.name, ls.name, s.label) FROM transcript_lines tl "
        "LEFT JOIN speakers s ON s.id = tl.speaker_id AND s.meeting_id = tl.meeting_id "
        "LEFT JOIN legacy_speakers ls ON ls.id = tl.speaker_id AND ls.meeting_id = tl.meeting_id "
        "WHERE tl.meeting_id = ?1 ORDER BY tl.start_ms ASC"));
    lines.bind(1, meeting_id);
    struct Turn {
        std::optional<std::string> speaker;
        std::vector<std::string> texts;
        std::string name;
    };
    std::vector<Turn> turns;
    while (true) {
        auto has = lines.step();
        if (!has) return fail("query transcript_lines");
        if (!*has) break;
        int st = lines.column_type(0);
        if ((st != SQLITE_NULL && st != SQLITE_TEXT) || lines.column_type(1) != SQLITE_TEXT)
            return fail("query transcript_lines");
        auto speaker = lines.get_opt_text(0);
        // Only neighbouring lines with the same speaker id form a turn: ids A, A, B, A give three
        // turns. The optionals themselves are compared, so consecutive lines with no speaker join
        // as well.
        if (turns.empty() || turns.back().speaker != speaker) {
            std::string name = speaker.value_or("Unknown");
            if (speaker && lines.column_type(2) == SQLITE_TEXT) name = lines.get_text(2);
            turns.push_back({speaker, {}, std::move(name)});
        }
        turns.back().texts.push_back(lines.get_text(1));
    }
    std::uint64_t offset = 0;
    for (const auto& turn : turns) {
        std::string text = turn.name + ": ";
        for (std::size_t i = 0; i < turn.texts.size(); ++i) text += (i ? " " : "") + turn.texts[i];
        auto split = split_text(text, offset, "transcript_turn");
        // A turn may come back as several pieces, so the next one starts one byte past the end of
        // the last: a single 7-byte piece at 0 puts the next turn at 8.
        if (!split.empty()) offset = split.back().char_start + split.back().text.size() + 1;
        for (auto& p : split) pieces.push_back(std::move(p));
    }

    auto summary = QTRY(conn.prepare("SELECT body FROM summaries WHERE meeting_id = ?1 ORDER BY created_at DESC LIMIT 1"));
    summary.bind(1, meeting_id);
    auto has = summary.step();
    if (!has) return fail("summary body row");
    // A meeting without a summary is no error; its transcript pieces stand alone.
    if (!*has) return pieces;
    if (summary.column_type(0) != SQLITE_TEXT) return fail("summary body row");
    std::string body = summary.get_text(0);
    auto parsed = parse_json(body);
    // A body that is not JSON is taken as plain text and becomes one piece. JSON of another shape
    // than an object, such as a bare string, adds nothing.
    if (!parsed) {
        auto trimmed = trim_ws(body);
        if (!trimmed.empty()) add_piece(pieces, std::string(trimmed), "summary_tldr", 0, false);
        return pieces;
    }
    if (!parsed->is_object()) return pieces;
    // Summary offsets start again at 0, apart from the transcript's, and count trimmed text: a
    // 10-byte tldr puts the first key point at 11. Blank or non-string values do not move the
    // offset.
    std::uint64_t soffset = 0;
    auto take = [&](const Json& value, std::string_view kind) {
        if (!value.is_string()) return;
        auto trimmed = trim_ws(value.get_ref<const std::string&>());
        if (trimmed.empty()) return;
        add_piece(pieces, std::string(trimmed), kind, soffset, false);
        soffset += trimmed.size() + 1;
    };
    // The order of these four blocks decides each chunk's position, and the position goes into its
    // id. Swapping blocks would therefore replace stored chunks whose text never changed.
    if (auto it = parsed->find("tldr"); it != parsed->end()) take(*it, "summary_tldr");
    if (auto it = parsed->find("keyPoints"); it != parsed->end() && it->is_array())
        for (const auto& v : *it) take(v, "summary_point");
    if (auto it = parsed->find("actionItems"); it != parsed->end() && it->is_array())
        for (const auto& v : *it) {
            // An action item may be an object with a "text" member or a plain value; take drops
            // whatever is not a string.
            if (v.is_object()) {
                if (auto t = v.find("text"); t != v.end()) take(*t, "summary_action");
            } else {
                take(v, "summary_action");
            }
        }
    if (auto it = parsed->find("quotes"); it != parsed->end() && it->is_array())
        for (const auto& v : *it) take(v, "summary_quote");
    return pieces;
}

// Only the title is read and cut at blank lines. A NULL or blank title gives no pieces, while a
// missing row is an error.
Result<std::vector<ChunkPiece>> document_pieces(db::Connection& conn, const std::string& document_id) {
    auto stmt = conn.prepare("SELECT title FROM documents WHERE id = ?1");
    if (!stmt) return fail("read document");
    stmt->bind(1, document_id);
    auto has = stmt->step();
    if (!has || !*has) return fail("read document");
    std::vector<ChunkPiece> pieces;
    if (stmt->is_null(0)) return pieces;
    if (stmt->column_type(0) != SQLITE_TEXT) return fail("read document");
    std::string title = stmt->get_text(0);
    if (trim_ws(title).empty()) return pieces;
    std::uint64_t offset = 0;
    std::size_t pos = 0;
    while (true) {
        auto hit = title.find("\n\n", pos);
        std::string_view part = std::string_view(title).substr(pos, hit == std::string::npos ? std::string::npos : hit - pos);
        auto trimmed = trim_ws(part);
        if (!trimmed.empty())
            for (auto& p : split_text(trimmed, offset, "doc_para")) pieces.push_back(std::move(p));
        // The separator is two bytes, so one-byte paragraphs around a blank line start at 0 and 3.
        // Blank parts count too, which keeps later offsets in step with the title.
        offset += part.size() + 2;
        if (hit == std::string::npos) break;
        pos = hit + 2;
    }
    return pieces;
}

}  // namespace

// Flattens a node and its children, depth first, into plain text. Hard breaks become line feeds,
// text nodes give their text, and any other node joins what its children return; a node without a
// content array gives an empty string.
std::string walk_prosemirror(const Json& node) {
    if (!node.is_object() || node.empty()) return {};
    auto type = type_of(node);
    if (type == "hardBreak") return "\n";
    if (type == "text") {
        auto it = node.find("text");
        return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
    bool is_list = type == "bulletList" || type == "orderedList" || type == "taskList";
    std::string out;
    auto content = node.find("content");
    if (content == node.end() || !content->is_array()) return out;
    bool first = true;
    for (const auto& child : *content) {
        std::string text = walk_prosemirror(child);
        auto child_type = child.is_object() ? type_of(child) : std::string();
        // A task item gets its bullet under any parent, a list item only directly inside one of
        // the three list types. Trimming first keeps the bullet next to the item's text.
        if (child_type == "taskItem" || (child_type == "listItem" && is_list))
            text = "\u2022 " + std::string(trim_ws(text));
        // Line feeds go between the children of a list, not before the first or after the last.
        // Other containers join their children with nothing in between.
        if (is_list && !first) out += "\n";
        out += text;
        first = false;
    }
    return out;
}

// Cuts text at sentence ends into pieces of about kMaxChunkWords, each later piece repeating a
// short tail of the one before. Text within the limit, even empty text, comes back as exactly one
// piece. No result is marked keep_separate.
std::vector<ChunkPiece> split_text(std::string_view text, std::uint64_t start, std::string_view source_kind) {
    std::vector<ChunkPiece> out;
    if (count_words(text) <= kMaxChunkWords) {
        add_piece(out, std::string(text), source_kind, start, false);
        return out;
    }
    std::vector<std::string_view> sentences;
    std::size_t begin = 0;
    // Comparing i + 1 with the size, rather than i with size() - 1, avoids unsigned wrap-around on
    // empty text.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        char c = text[i];
        char next = text[i + 1];
        // The mark and the one whitespace character after it stay with the sentence, so joining
        // the sentences gives back the exact text: "Hi. Yo" splits into "Hi. " and "Yo". A dot
        // inside "3.5" does not split.
        if ((c == '.' || c == '!' || c == '?') && (next == ' ' || next == '\r' || next == '\n')) {
            sentences.push_back(text.substr(begin, i + 2 - begin));
            begin = i + 2;
            ++i;
        }
    }
    if (begin < text.size()) sentences.push_back(text.substr(begin));

    std::vector<std::string_view> group;
    std::vector<std::size_t> group_words;
    std::size_t total = 0;
    std::uint64_t offset = start;
    for (auto sentence : sentences) {
        std::size_t w = count_words(sentence);
        // An empty group takes any sentence, since a sentence is never cut. The limit is thus
        // where a new piece begins, not a hard cap: a 500-word first sentence stays whole.
        if (total + w <= kMaxChunkWords || group.empty()) {
            group.push_back(sentence);
            group_words.push_back(w);
            total += w;
            continue;
        }
        std::string joined;
        for (auto s : group) joined += s;
        add_piece(out, joined, source_kind, offset, false);
        offset += joined.size();
        // Carry whole trailing sentences of up to 30 words into the next piece.
        std::size_t keep = 0, kept_words = 0;
        // Counting runs backwards from the group's end and stops at the first sentence that would
        // pass 30 words. With sentences of 200, 180, 15 and 10 words, the first piece holds 395
        // words; the 15-word sentence is carried and the 10-word one follows it.
        while (keep < group.size() && kept_words + group_words[group.size() - 1 - keep] <= kOverlapWords) {
            kept_words += group_words[group.size() - 1 - keep];
            ++keep;
        }
        group.erase(group.begin(), group.end() - static_cast<std::ptrdiff_t>(keep));
        group_words.erase(group_words.begin(), group_words.end() - static_cast<std::ptrdiff_t>(keep));
        total = kept_words;
        group.push_back(sentence);
        group_words.push_back(w);
        total += w;
    }
    // The loop emits a group only when a further sentence does not fit, so the last group is still
    // waiting here.
    if (!group.empty()) {
        std::string joined;
        for (auto s : group) joined += s;
        add_piece(out, joined, source_kind, offset, false);
    }
    return out;
}

// The steps depend on their order: splitting may leave short tails for the merge, and positions
// and hashes are only right once no piece will change again.
std::vector<ContentChunk> finish_chunks(std::string_view element_id, std::vector<ChunkPiece> raw) {
    std::vector<ChunkPiece> split;
    for (auto& piece : raw) {
        if (count_words(piece.text) <= kMaxChunkWords) {
            split.push_back(std::move(piece));
            continue;
        }
        for (auto& p : split_text(piece.text, piece.char_start, piece.source_kind)) split.push_back(std::move(p));
    }
    std::vector<ChunkPiece> merged;
    for (auto& piece : split) {
        // Five words or fewer join the previous piece, which keeps its own kind and start; a short
        // first piece has nothing to join and stays. Pieces of 2, 3 and 10 words end as chunks of
        // 5 and 10 words.
        if (!piece.keep_separate && !merged.empty() && count_words(piece.text) < kMergeBelowWords) {
            merged.back().text += " " + piece.text;
            continue;
        }
        merged.push_back(std::move(piece));
    }
    auto created_at = now_rfc3339();
    std::vector<ContentChunk> chunks;
    chunks.reserve(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        auto& p = merged[i];
        ContentChunk c;
        c.element_id = std::string(element_id);
        c.seq_index = i;
        c.token_count = count_words(p.text);
        c.char_start = p.char_start;
        c.char_end = p.char_start + p.text.size();
        // The position is hashed along with the text, so a paragraph inserted at the front gives
        // every chunk after it a new id. The hash and the lengths must be taken before the text is
        // moved out below.
        c.content_hash = sha256_hex(std::string(element_id) + "\n" + std::to_string(i) + "\n" + p.text);
        c.id = c.content_hash.substr(0, 16);
        c.text_content = std::move(p.text);
        c.source_kind = std::move(p.source_kind);
        c.created_at = created_at;
        chunks.push_back(std::move(c));
    }
    return chunks;
}

// Loads the element row, picks the reader for its type and passes the pieces to finish_chunks.
// Nothing is written here. A deleted element fails just like an unknown id.
Result<std::vector<ContentChunk>> chunk_element(db::Connection& conn, std::string_view element_id) {
    auto stmt = conn.prepare(
        "SELECT element_type, source_id, exclude_from_memory FROM elements WHERE id = ?1 AND deleted_at IS NULL");
    if (!stmt) return fail("read element row");
    stmt->bind(1, element_id);
    auto has = stmt->step();
    if (!has || !*has) return fail("read element row");
    std::string type = stmt->get_text(0);
    std::string source_id = stmt->get_text(1);
    // An excluded element gives an empty list, not an error. Handed to persist_chunks, that list
    // makes every stored chunk of the element stale and so removes them.
    if (stmt->get_int(2) != 0) return std::vector<ContentChunk>{};
    std::vector<ChunkPiece> pieces;
    if (type == "note_card")
        pieces = QTRY(note_card_pieces(conn, source_id));
    else if (type == "meeting")
        pieces = QTRY(meeting_pieces(conn, source_id));
    else if (type == "document")
        pieces = QTRY(document_pieces(conn, source_id));
    else
        return fail("unsupported element_type: " + type);
    return finish_chunks(element_id, std::move(pieces));
}

Result<IngestCounts> persist_chunks(db::Connection& conn, std::string_view element_id,
                                    const std::vector<ContentChunk>& chunks) {
    // An equal id means equal element, position and text, so a stored row with a known id is left
    // alone and keeps its first created_at. Changed text shows up as one deletion and one
    // creation; chunks_updated stays 0.
    std::unordered_set<std::string> existing;
    {
        auto stmt = conn.prepare("SELECT id FROM mem_content_chunks WHERE element_id = ?1");
        if (!stmt) return fail("read existing chunk ids");
        stmt->bind(1, element_id);
        while (true) {
            auto has = stmt->step();
            if (!has) return fail("read existing chunk ids");
            if (!*has) break;
            existing.insert(stmt->get_text(0));
        }
    }
    std::unordered_set<std::string> fresh;
    for (const auto& c : chunks) fresh.insert(c.id);
    IngestCounts counts;
    for (const auto& id : existing) {
        if (fresh.contains(id)) continue;
        // A stale chunk's vector would otherwise outlive it with nothing pointing at it.
        if (!conn.execute("DELETE FROM embeddings WHERE parent_kind = 'mem_chunk' AND parent_id = ?1", id))
            return fail("delete stale chunk");
        // Runs once per stale chunk, after its vector delete has succeeded, whether or not that
        // chunk had a vector.
        profile::advance_embedding_generation();
        if (!conn.execute("DELETE FROM mem_content_chunks WHERE id = ?1", id)) return fail("delete stale chunk");
        ++counts.chunks_deleted;
    }
    // Stale rows are gone before new ones arrive. The casts are there because SQLite integers are
    // signed 64-bit.
    for (const auto& c : chunks) {
        if (existing.contains(c.id)) continue;
        auto ok = conn.execute(
            "INSERT OR IGNORE INTO mem_content_chunks (id, element_id, seq_index, text_content, char_start, char_end, "
            "token_count, content_hash, source_kind, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            c.id, c.element_id, static_cast<std::int64_t>(c.seq_index), c.text_content,
            static_cast<std::int64_t>(c.char_start), static_cast<std::int64_t>(c.char_end),
            static_cast<std::int64_t>(c.token_count), c.content_hash, c.source_kind, c.created_at);
        if (!ok) return fail("insert_chunk");
        ++counts.chunks_created;
    }
    return counts;
}

// Reads by column position, so a query that feeds it must list the ten columns in this exact
// order. It checks no column types; the caller does that where it matters.
ContentChunk content_chunk_from_row(db::Statement& stmt) {
    ContentChunk c;
    c.id = stmt.get_text(0);
    c.element_id = stmt.get_text(1);
    c.seq_index = static_cast<std::uint64_t>(stmt.get_int(2));
    c.text_content = stmt.get_text(3);
    c.char_start = static_cast<std::uint64_t>(stmt.get_int(4));
    c.char_end = static_cast<std::uint64_t>(stmt.get_int(5));
    c.token_count = static_cast<std::uint64_t>(stmt.get_int(6));
    c.content_hash = stmt.get_text(7);
    c.source_kind = stmt.get_text(8);
    c.created_at = stmt.get_text(9);
    return c;
}

Result<std::vector<ContentChunk>> get_chunks_for_element(db::Connection& conn, std::string_view element_id) {
    auto stmt = QTRY(conn.prepare(
        "SELECT id, element_id, seq_index, text_content, char_start, char_end, token_count, content_hash, source_kind, "
        "created_at FROM mem_content_chunks WHERE element_id = ?1 ORDER BY seq_index ASC"));
    stmt.bind(1, element_id);
    std::vector<ContentChunk> out;
    bool first = true;
    while (true) {
        auto has = stmt.step();
        // SQLite starts running a query at the first step, so a failure there is reported as the
        // query's and a later one as a failure to collect.
        if (!has) return fail(first ? "get_chunks_for_element query" : "get_chunks_for_element collect");
        first = false;
        if (!*has) break;
        if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(3) != SQLITE_TEXT)
            return fail("get_chunks_for_element collect");
        out.push_back(content_chunk_from_row(stmt));
    }
    return out;
}

}  // namespace quorlen::memory
