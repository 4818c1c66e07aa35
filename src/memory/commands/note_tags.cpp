// How far a note's content is tagged, its tags with their chunks, and removing one of them.
#include <algorithm>

#include "memory/commands/common.h"
#include "memory/text.h"
#include "memory/worker.h"

namespace quorlen::memory {

// Four commands answer what a note view needs to know about memory tags. Tags hang on chunks and
// chunks on elements, so three of the commands start from the note's element set and reach its
// tags through those chunks. One reduces them to counts and a colour and adds the worker's live
// progress, one groups them by tag, and one deletes the links to a tag. The excluded elements come
// straight from the elements table.
void register_note_tag_commands(lib::CommandRegistry& registry) {
    using lib::Invocation;
    registry.async("mem_note_tag_status", [](Invocation& inv) -> Result<Json> {
        auto note_id = inv.arg<std::string>("noteId");
        auto& worker = inv.state<TaggerWorkerState>("worker");
        auto conn = QTRY(lock_memory_db(inv));
        // The text starts with a comma because it continues the WITH list that defines
        // note_elements. Chunks and tags are counted in separate subqueries before the join;
        // joined raw, a chunk would repeat for each of its tags and inflate the counts. Elements
        // without either stay in and read 0.
        auto stmt = QTRY(prepare_note_query(
            *conn, note_id,
            ", chunk_counts AS (SELECT element_id, COUNT(*) AS n FROM mem_content_chunks GROUP BY element_id) "
            ", tag_stats AS (SELECT c.element_id AS element_id, COUNT(*) AS n, MAX(ct.updated_at) AS last_tagged "
            "  FROM mem_chunk_tags ct JOIN mem_content_chunks c ON c.id = ct.chunk_id WHERE ct.strength > 0 "
            "  GROUP BY c.element_id) "
            "SELECT ne.id, COALESCE(cc.n, 0), COALESCE(ct.n, 0), ct.last_tagged, "
            "CASE WHEN ct.last_tagged IS NOT NULL AND datetime(ne.el_updated) > datetime(ct.last_tagged) THEN 1 ELSE 0 END, "
            "CASE WHEN ct.last_tagged IS NOT NULL AND datetime(ct.last_tagged) < datetime('now', ?2) THEN 1 ELSE 0 END, "
            "EXISTS(SELECT 1 FROM mem_tagging_jobs j WHERE j.element_id = ne.id AND j.status IN ('pending', 'running')), "
            "EXISTS(SELECT 1 FROM mem_tagging_jobs j WHERE j.element_id = ne.id AND j.status = 'error') "
            "FROM (SELECT DISTINCT id, el_updated FROM note_elements) ne "
            "LEFT JOIN chunk_counts cc ON cc.element_id = ne.id LEFT JOIN tag_stats ct ON ct.element_id = ne.id"));
        // As ?2 this makes an element stale once its last tagging is more than 14 days old, even
        // if its content has not changed.
        stmt.bind(2, "-14 days");
        std::uint64_t total = 0, tagged = 0, stale = 0, untagged = 0, pending = 0;
        bool has_error = false;
        std::optional<std::string> last;
        std::vector<std::string> element_ids;
        while (QTRY(stmt.step())) {
            if (stmt.column_type(0) != SQLITE_TEXT) continue;
            ++total;
            element_ids.push_back(stmt.get_text(0));
            // Tags of strength 0 are not in the count, so an element with only such tags is
            // untagged, as is one without chunks. Tagged plus untagged therefore equals total.
            if (stmt.get_int(1) < 1 || stmt.get_int(2) < 1) {
                ++untagged;
            } else {
                ++tagged;
                if (stmt.get_int(4) == 1 || stmt.get_int(5) == 1) ++stale;
            }
            // Counts elements, not jobs, and independently of the split above: an element being
            // tagged again is both tagged and pending.
            if (stmt.get_int(6) == 1) ++pending;
            if (stmt.get_int(7) == 1) has_error = true;
            if (auto t = stmt.get_opt_text(3); t && (!last || *t > *last)) last = *t;
        }
        // Red also covers a note without elements. Four tagged and one untagged give yellow; green
        // needs every element tagged and none stale.
        std::string state = tagged == 0 ? "red" : (stale > 0 || untagged > 0) ? "yellow" : "green";
        std::uint64_t done = 0, chunks = 0;
        // The worker may be busy with another note's element, so its progress counts only if the
        // element is in this note; otherwise both numbers stay 0. The connection is still held
        // here, so code needing both must not take them in the opposite order.
        if (auto slot = worker.current_progress->lock()) {
            const auto& p = slot->get();
            if (p && p->chunks_total > 0 &&
                std::find(element_ids.begin(), element_ids.end(), p->element_id) != element_ids.end()) {
                done = p->chunks_done;
                chunks = p->chunks_total;
            }
        }
        return Json{{"state", state},
                    {"totalElements", total},
                    {"taggedElements", tagged},
                    {"staleElements", stale},
                    {"untaggedElements", untagged},
                    {"pendingElements", pending},
                    {"currentChunkDone", done},
                    {"currentChunkTotal", chunks},
                    {"inProgress", pending > 0},
                    {"hasError", has_error},
                    {"lastTaggedAt", last ? Json(*last) : Json(nullptr)}};
    });

    registry.async("mem_note_tags", [](Invocation& inv) -> Result<Json> {
        auto note_id = inv.arg<std::string>("noteId");
        struct Group {
            std::string tag_id, display, interest, lower;
            std::vector<std::string> elements;
            Json chunks = Json::array();
        };
        // Declared outside the block so that the connection is released before the sorting and
        // JSON work.
        std::vector<Group> groups;
        {
            auto conn = QTRY(lock_memory_db(inv));
            // The interest's is_active test belongs to the join condition: a tag with an inactive
            // or missing interest stays listed with an empty interest name, while a WHERE test
            // would drop it.
            auto stmt = QTRY(prepare_note_query(
                *conn, note_id,
                "SELECT t.id, t.display_name, COALESCE(i.display_name, ''), c.element_id, c.id, c.text_content, ct.strength "
                "FROM mem_chunk_tags ct JOIN mem_content_chunks c ON c.id = ct.chunk_id "
                "JOIN mem_tags t ON t.id = ct.tag_id LEFT JOIN mem_interests i ON i.id = t.interest_id AND i.is_active = 1 "
                "WHERE c.element_id IN (SELECT id FROM note_elements) AND ct.strength > 0 AND t.is_active = 1 "
                "ORDER BY t.display_name, c.element_id, c.seq_index"));
            // Holds positions rather than pointers, since growing the vector moves the groups.
            // Rows of two tags with the same display name can arrive interleaved, and the map
            // keeps them apart.
            std::unordered_map<std::string, std::size_t> index;
            while (QTRY(stmt.step())) {
                if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(4) != SQLITE_TEXT) continue;
                auto tag_id = stmt.get_text(0);
                auto [it, inserted] = index.try_emplace(tag_id, groups.size());
                if (inserted) groups.push_back(Group{tag_id, stmt.get_text(1), stmt.get_text(2), {}, {}, Json::array()});
                auto& g = groups[it->second];
                auto element_id = stmt.get_text(3);
                if (std::find(g.elements.begin(), g.elements.end(), element_id) == g.elements.end())
                    g.elements.push_back(element_id);
                g.chunks.push_back(Json{{"chunkId", stmt.get_text(4)},
                                        {"elementId", element_id},
                                        {"text", stmt.get_text(5)},
                                        {"strength", json_f32(static_cast<float>(stmt.get_double(6)))}});
            }
        }
        for (auto& g : groups) g.lower = to_lower_unicode(g.display);
        // Most chunks first, then by name without regard to case: with one chunk each, "art" comes
        // before "Box", which plain byte order would reverse. Names equal in lower case keep the
        // query's order.
        std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
            if (a.chunks.size() != b.chunks.size()) return a.chunks.size() > b.chunks.size();
            return a.lower < b.lower;
        });
        Json out = Json::array();
        // A braced list is evaluated in order, so chunkCount must stand before chunks, whose array
        // is moved away.
        for (auto& g : groups)
            out.push_back(Json{{"tagId", g.tag_id},
                               {"displayName", g.display},
                               {"interestDisplayName", g.interest},
                               {"chunkCount", g.chunks.size()},
                               {"elementIds", g.elements},
                               {"chunks", std::move(g.chunks)}});
        return out;
    });

    // The note's live elements that are left out of the memory, so the note can show them as such.
    // No other command answers the exclusion flag (element rows leave it out, and the tag and
    // status commands see only the elements that take part), so the note view asks for it here.
    registry.async("mem_note_excluded_elements", [](Invocation& inv) -> Result<Json> {
        auto note_id = inv.arg<std::string>("noteId");
        auto conn = QTRY(lock_memory_db(inv));
        auto stmt = QTRY(conn->prepare(
            "SELECT DISTINCT e.id FROM elements e WHERE e.deleted_at IS NULL AND e.exclude_from_memory = 1 "
            "AND (e.owner_note_id = ?1 OR e.id IN (SELECT element_id FROM page_positions WHERE note_id = ?1) "
            "OR e.id IN (SELECT element_id FROM canvas_positions WHERE note_id = ?1))"));
        stmt.bind(1, note_id);
        Json out = Json::array();
        while (QTRY(stmt.step())) out.push_back(stmt.get_text(0));
        return out;
    });

    // Removes only the links, at any strength, and leaves the tag itself in the vocabulary. The
    // links belong to the element's chunks, so the tag also disappears from another note that
    // shows the same element. A tag with no links here gives 0, not an error.
    registry.async("mem_note_remove_tag", [](Invocation& inv) -> Result<Json> {
        auto note_id = inv.arg<std::string>("noteId");
        auto tag_id = inv.arg<std::string>("tagId");
        auto conn = QTRY(lock_memory_db(inv));
        auto removed = QTRY(conn->execute(
            std::string(kNoteElementsCte) +
                "DELETE FROM mem_chunk_tags WHERE tag_id = ?2 AND chunk_id IN "
                "(SELECT c.id FROM mem_content_chunks c WHERE c.element_id IN (SELECT id FROM note_elements))",
            note_id, tag_id));
        return Json(removed);
    });
}

}  // namespace quorlen::memory
