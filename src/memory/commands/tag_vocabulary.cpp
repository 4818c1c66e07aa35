// Renaming, deprecating and merging tags of the memory vocabulary.
#include "memory/commands/common.h"
#include "memory/profile/vectors.h"
#include "memory/vector_store.h"

namespace quorlen::memory {

namespace {

// Tags are edited here by id: renaming changes one row, deprecating clears the active flag of
// several, and merging folds one tag into another. A merge first settles the chunks and clusters
// that carry both tags, then moves the remaining links, and deletes the source tag last. It runs
// inside a transaction opened by its command, which reports these counts.
struct MergeCounts {
    std::int64_t merged = 0;
    std::int64_t dropped = 0;
    std::int64_t clusters = 0;
};

// Issues many dependent statements and opens no transaction itself, so it must be called within
// one; stopping halfway would leave the links split between both tags.
Result<MergeCounts> merge_tags(db::Connection& conn, const std::string& from, const std::string& into) {
    MergeCounts c;
    struct Shared {
        std::string id;
        double source;
        double target;
    };
    // Expects SQL that yields an id, the source's value and the target's value, in that order. The
    // rows are collected first, so no read is open on a table while the loops below change it.
    auto read_shared = [&](const char* sql) -> Result<std::vector<Shared>> {
        auto stmt = QTRY(conn.prepare(sql));
        stmt.bind(1, from).bind(2, into);
        std::vector<Shared> rows;
        while (QTRY(stmt.step()))
            rows.push_back({stmt.get_text(0), json_f32(static_cast<float>(stmt.get_double(1))), json_f32(static_cast<float>(stmt.get_double(2)))});
        return rows;
    };
    // Chunks carrying both tags must be settled before the bulk move, which would otherwise give
    // them the target tag twice.
    auto chunks = QTRY(read_shared(
        "SELECT f.chunk_id, f.strength, i.strength FROM mem_chunk_tags f JOIN mem_chunk_tags i "
        "ON i.chunk_id = f.chunk_id AND i.tag_id = ?2 WHERE f.tag_id = ?1"));
    std::int64_t raised = 0;
    for (const auto& row : chunks) {
        // The higher strength survives. Source 0.9 against target 0.4 raises the target to 0.9;
        // 0.4 against 0.9, or a tie, leaves it alone and counts as dropped. The source's row goes
        // either way.
        if (row.source > row.target) {
            QCHECK(conn.execute("UPDATE mem_chunk_tags SET strength = ?1, updated_at = datetime('now') "
                                "WHERE chunk_id = ?2 AND tag_id = ?3",
                                row.source, row.id, into));
            ++raised;
        } else {
            ++c.dropped;
        }
        QCHECK(conn.execute("DELETE FROM mem_chunk_tags WHERE chunk_id = ?1 AND tag_id = ?2", row.id, from));
    }
    auto moved = QTRY(conn.execute("UPDATE mem_chunk_tags SET tag_id = ?2, updated_at = datetime('now') WHERE tag_id = ?1",
                                   from, into));
    // With 5 links moved and 3 shared, one of them raised, merged is 6 and dropped is 2.
    c.merged = moved + raised;

    auto clusters = QTRY(read_shared(
        "SELECT f.cluster_id, f.weight, i.weight FROM mem_tag_clusters f JOIN mem_tag_clusters i "
        "ON i.cluster_id = f.cluster_id AND i.tag_id = ?2 WHERE f.tag_id = ?1"));
    for (const auto& row : clusters) {
        if (row.source > row.target)
            QCHECK(conn.execute("UPDATE mem_tag_clusters SET weight = ?1 WHERE tag_id = ?2 AND cluster_id = ?3", row.source,
                                into, row.id));
        QCHECK(conn.execute("DELETE FROM mem_tag_clusters WHERE tag_id = ?1 AND cluster_id = ?2", from, row.id));
    }
    auto moved_memberships = QTRY(conn.execute("UPDATE mem_tag_clusters SET tag_id = ?2 WHERE tag_id = ?1", from, into));
    // Shared clusters count even where the target's weight was already the higher one.
    c.clusters = moved_memberships + static_cast<std::int64_t>(clusters.size());
    QCHECK(conn.execute("DELETE FROM mem_tags WHERE id = ?1", from));
    profile::advance_embedding_generation();
    return c;
}

}  // namespace

void register_tag_vocabulary_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_tag_rename", [](Invocation& inv) -> Result<Json> {
        auto tag_id = inv.arg<std::string>("tagId");
        auto name = inv.arg<std::string>("newDisplayName");
        auto conn = QTRY(lock_memory_db(inv));
        QCHECK(conn->execute("UPDATE mem_tags SET display_name = ?1, updated_at = datetime('now') WHERE id = ?2", name, tag_id));
        return Json(nullptr);
    });

    // Deprecated tags keep their rows and chunk links. The note's tag list filters them out, but
    // its tagging status still counts their links.
    registry.async("mem_tags_bulk_deprecate", [](Invocation& inv) -> Result<Json> {
        auto ids = inv.arg<std::vector<std::string>>("tagIds");
        auto conn = QTRY(lock_memory_db(inv));
        QCHECK(db::with_transaction(*conn, [&](db::Connection& c) -> Status {
            for (const auto& id : ids)
                QCHECK(c.execute("UPDATE mem_tags SET is_active = 0, updated_at = datetime('now') WHERE id = ?1", id));
            profile::advance_embedding_generation();
            return {};
        }));
        return Json(nullptr);
    });

    registry.async("mem_tag_merge", [](Invocation& inv) -> Result<Json> {
        auto from = inv.arg<std::string>("fromId");
        auto into = inv.arg<std::string>("intoId");
        // Merging a tag into itself would delete it with all its rows; a missing target would
        // swallow the source's rows when it has none to move.
        if (from == into) return fail("cannot merge a tag into itself");
        auto conn = QTRY(lock_memory_db(inv));
        // Only the target is checked: an unknown source merges nothing and returns zero counts.
        auto target = QTRY(conn->query_int("SELECT 1 FROM mem_tags WHERE id = ?1", into));
        if (!target) return fail("merge target tag not found: " + into);
        // The source's embeddings are deleted after this transaction and that result is ignored,
        // so a failure there does not undo the merge.
        auto counts = QTRY(db::with_transaction(*conn, [&](db::Connection& c) { return merge_tags(c, from, into); }));
        (void)delete_embeddings_for_parent(*conn, "mem_tag", from);
        return Json{{"chunkTagsMerged", counts.merged}, {"chunkTagsDropped", counts.dropped}, {"clustersUpdated", counts.clusters}};
    });
}

}  // namespace quorlen::memory
