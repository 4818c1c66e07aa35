// Inspecting and correcting the tags the tagger put on chunks.
#include "memory/chunker.h"
#include "memory/commands/common.h"

namespace quorlen::memory {

namespace {

// Anything but TEXT, so NULL and numbers too, becomes JSON null. The caller can thus tell an
// absent text from an empty one.
Json opt_text_json(const db::Statement& row, int col) {
    return row.column_type(col) == SQLITE_TEXT ? Json(row.get_text(col)) : Json(nullptr);
}

// Same test as opt_text_json, but absence becomes "", for a field that must be a string in every
// item.
std::string text_or_empty(const db::Statement& row, int col) {
    return row.column_type(col) == SQLITE_TEXT ? row.get_text(col) : std::string();
}

// The fields both chunk listings start with, from the row's first six columns.
Json chunk_fields(const db::Statement& row) {
    // Reads by position, so both SELECT lists must keep id, seq_index, text_content, char_start,
    // char_end and the source kind as columns 0 to 5. New columns belong after them.
    return Json{{"chunkId", row.get_text(0)},   {"seqIndex", row.get_int(1)}, {"textContent", row.get_text(2)},
                {"charStart", row.get_int(3)}, {"charEnd", row.get_int(4)},  {"sourceKind", text_or_empty(row, 5)}};
}

}  // namespace

void register_chunk_tag_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_chunk_tags_for_element", [](Invocation& inv) -> Result<Json> {
        auto element_id = inv.arg<std::string>("elementId");
        auto conn = QTRY(lock_memory_db(inv));
        auto chunks = QTRY(conn->prepare(
            "SELECT id, seq_index, text_content, char_start, char_end, source_kind FROM mem_content_chunks "
            "WHERE element_id = ?1 ORDER BY seq_index"));
        chunks.bind(1, element_id);
        // This statement and the clusters one are prepared once, then reset and bound again for
        // each chunk and each tag, which spares compiling the SQL inside the loops.
        auto tags = QTRY(conn->prepare(
            "SELECT ct.tag_id, t.name, t.display_name, ct.strength, ct.source, ct.rationale FROM mem_chunk_tags ct "
            "JOIN mem_tags t ON t.id = ct.tag_id WHERE ct.chunk_id = ?1 ORDER BY ct.strength DESC"));
        // Inactive clusters are left out, and the heaviest weight comes first, so the first entry
        // of clusterNames is the tag's strongest active cluster.
        auto clusters = QTRY(conn->prepare(
            "SELECT c.display_name FROM mem_tag_clusters mtc JOIN mem_clusters c ON c.id = mtc.cluster_id "
            "WHERE mtc.tag_id = ?1 AND c.is_active = 1 ORDER BY mtc.weight DESC"));
        Json out = Json::array();
        while (QTRY(chunks.step())) {
            // A row with an unexpected column type is skipped, so one odd row does not fail the
            // whole listing.
            if (chunks.column_type(0) != SQLITE_TEXT || chunks.column_type(1) != SQLITE_INTEGER ||
                chunks.column_type(2) != SQLITE_TEXT)
                continue;
            auto chunk_id = chunks.get_text(0);
            Json tag_list = Json::array();
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset must come before the bind. On the first pass it changes nothing.
            QCHECK(tags.reset());
            tags.bind(1, chunk_id);
            while (QTRY(tags.step())) {
                // A strength of 0 is kept here; only NULL drops the tag.
                if (tags.column_type(0) != SQLITE_TEXT || tags.column_type(3) == SQLITE_NULL) continue;
                auto tag_id = tags.get_text(0);
                Json names = Json::array();
                QCHECK(clusters.reset());
                clusters.bind(1, tag_id);
                while (QTRY(clusters.step()))
                    if (clusters.column_type(0) == SQLITE_TEXT) names.push_back(clusters.get_text(0));
                tag_list.push_back(Json{{"tagId", tag_id},
                                        {"name", tags.get_text(1)},
                                        {"displayName", tags.get_text(2)},
                                        {"strength", json_f32(static_cast<float>(tags.get_double(3)))},
                                        {"source", tags.get_text(4)},
                                        {"rationale", opt_text_json(tags, 5)},
                                        {"clusterNames", std::move(names)}});
            }
            // The chunk's row is still current at this point, because the inner loops stepped only
            // the other two statements.
            auto item = chunk_fields(chunks);
            item["tags"] = std::move(tag_list);
            out.push_back(std::move(item));
        }
        return out;
    });

    registry.async("mem_tag_chunks", [](Invocation& inv) -> Result<Json> {
        auto tag_id = inv.arg<std::string>("tagId");
        auto conn = QTRY(lock_memory_db(inv));
        // A NULL or empty source_kind falls back to the element's type. Tags of strength 0 are
        // filtered out, so a chunk overridden to 0 leaves this list yet still shows in
        // mem_chunk_tags_for_element. At most the 100 strongest chunks return. The title
        // expression must stay a single column, since the reads below expect it at 9 and the
        // element type at 10.
        auto stmt = QTRY(conn->prepare(
            std::string("SELECT c.id, c.seq_index, c.text_content, c.char_start, c.char_end, "
                        "COALESCE(NULLIF(c.source_kind, ''), e.element_type), ct.strength, ct.rationale, e.id, ") +
            kChunkElementTitle + ", e.element_type FROM mem_chunk_tags ct " +
            "JOIN mem_content_chunks c ON c.id = ct.chunk_id JOIN elements e ON e.id = c.element_id " + kChunkTitleJoins +
            "WHERE ct.tag_id = ?1 AND ct.strength > 0 ORDER BY ct.strength DESC LIMIT 100"));
        stmt.bind(1, tag_id);
        Json out = Json::array();
        while (QTRY(stmt.step())) {
            if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(8) != SQLITE_TEXT) continue;
            // Only a title that is not text becomes "Untitled"; an empty string passes through as
            // it is.
            auto title = stmt.column_type(9) == SQLITE_TEXT ? stmt.get_text(9) : std::string("Untitled");
            auto item = chunk_fields(stmt);
            item["strength"] = json_f32(static_cast<float>(stmt.get_double(6)));
            item["rationale"] = opt_text_json(stmt, 7);
            item["elementId"] = stmt.get_text(8);
            item["elementTitle"] = title;
            item["elementKind"] = stmt.get_text(10);
            out.push_back(std::move(item));
        }
        return out;
    });

    registry.async("mem_chunk_tag_override", [](Invocation& inv) -> Result<Json> {
        auto chunk_id = inv.arg<std::string>("chunkId");
        auto tag_id = inv.arg<std::string>("tagId");
        auto strength = inv.arg<double>("newStrength");
        auto source = inv.arg<std::string>("newSource");
        // Checked by exact match before the lock is taken, so a refused source touches nothing in
        // the database.
        if (source != "ai_suggested_accepted" && source != "user_manual" && source != "user_corrected")
            return fail("invalid source '" + source +
                        "'; must be one of [\"ai_suggested_accepted\", \"user_manual\", \"user_corrected\"]");
        // Out-of-range input is pulled in, not refused: 1.4 is stored as 1 and -0.2 as 0.
        float clamped = std::clamp(static_cast<float>(strength), 0.0f, 1.0f);
        auto conn = QTRY(lock_memory_db(inv));
        // The conflict clause keeps one row per chunk and tag and needs a unique index on that
        // pair. Overriding an existing tag leaves its rationale as it was, since only strength,
        // source and time are replaced; a chunk without the tag gains a new row.
        QCHECK(conn->execute(
            "INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source, updated_at) VALUES (?1, ?2, ?3, ?4, datetime('now')) "
            "ON CONFLICT(chunk_id, tag_id) DO UPDATE SET strength = excluded.strength, source = excluded.source, "
            "updated_at = datetime('now')",
            chunk_id, tag_id, json_f32(clamped), source));
        return Json(nullptr);
    });
}

}  // namespace quorlen::memory
