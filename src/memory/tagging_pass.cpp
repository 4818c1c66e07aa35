/*
 * Tags the chunks of one element: it reads them, clears their old tag rows unless this is a
 * top-up, then handles them one at a time. For each chunk the rows from tag_chunk are written
 * first, and then a proposed new tag is resolved to an existing tag or turned into a suggestion
 * that is approved at once. The database lock is taken in short holds and released before tagging,
 * embedding and approval. A name-to-tag cache and the counters are shared by all chunks of the
 * pass.
 */
#include "memory/tagging_pass.h"

#include <unordered_map>

#include "core/json.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "memory/chunker.h"
#include "memory/embedding.h"
#include "memory/proposal.h"
#include "memory/suggestions.h"
#include "memory/tagger.h"
#include "memory/text.h"
#include "memory/vector_store.h"
#include "memory/worker.h"

namespace quorlen::memory {

namespace {

constexpr const char* kTaggingPassLog = "quorlen::memory::tagger";

// One instance serves one run: counts and cache_ grow as chunks are handled and are never reset.
// It keeps references to the app and the database state, so both must outlive it.
class Pass {
public:
    Pass(const lib::AppHandle& app, db::DbState& db, std::string element_id)
        : app_(app), db_(db), element_id_(std::move(element_id)), worker_(app.states().get<TaggerWorkerState>()) {}

    // The hold lasts as long as the returned object, so callers open a scope around it and close
    // that scope before calling a method that locks again. apply_tag recognises lock failures by
    // the "db lock: " prefix, so keep the two in step.
    Result<Guarded<db::Connection>::Lock> lock() {
        auto conn = db_.conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        return std::move(*conn);
    }

    void progress(std::uint64_t done, std::uint64_t total) {
        if (worker_) set_tagging_progress(*worker_->current_progress, element_id_, done, total);
    }

    // Writes rows for a chunk only while it exists, in one hold of the lock.
    Result<bool> write_rows(const std::string& chunk_id, const std::vector<ChunkTag>& rows) {
        auto conn = QTRY(lock());
        auto present = conn->query_int("SELECT 1 FROM mem_content_chunks WHERE id = ?1", chunk_id);
        if (!present) return fail("insert_chunk_tag: " + present.error());
        // False means the chunk is gone, which is not an error; callers then count nothing.
        if (!*present) return false;
        QCHECK(insert_chunk_tag(*conn, rows));
        return true;
    }

    Status apply_tag(const ContentChunk& chunk, const std::string& tag_id, const TagProposal& p) {
        auto now = now_rfc3339();
        ChunkTag row{chunk.id, tag_id, kProposalStrength, "ai_auto", p.rationale, now, now};
        // A failed write of a proposal's tag costs only that tag.
        auto written = write_rows(chunk.id, {row});
        // Only a failure to get the lock ends the pass.
        if (!written && written.error().starts_with("db lock: ")) return fail(written.error());
        if (written && *written) ++counts.tags_applied;
        return {};
    }

    // Tries the cheapest answer first: the cache, an active tag of the same name, a semantically
    // close tag, and last a new suggestion. A rejected proposal returns success, so the only
    // errors that come out of here are lock failures.
    Status resolve(const ContentChunk& chunk, const TagProposal& p) {
        // Lowercased, so "Rust" from one chunk and "rust" from a later one share a cache entry and
        // the second skips the lookups.
        auto key = to_lower_unicode(p.name);
        if (auto it = cache_.find(key); it != cache_.end()) return apply_tag(chunk, it->second, p);

        std::optional<std::string> by_name;
        {
            auto conn = QTRY(lock());
            auto found = conn->query_text("SELECT id FROM mem_tags WHERE LOWER(name) = LOWER(?1) AND is_active = 1", p.name);
            if (found && *found) by_name = **found;
        }
        if (by_name) {
            cache_[key] = *by_name;
            return apply_tag(chunk, *by_name, p);
        }
        // Four words pass, five are rejected. The check comes after the name lookup, so a long
        // display name does not stop a match with a tag that already exists.
        if (count_words(p.display_name) > 4) {
            log::info(kTaggingPassLog, "Rejected proposed tag '{}': >4 words", p.display_name);
            return {};
        }
        if (auto match = QTRY(semantic_match(p))) {
            log::info(kTaggingPassLog, "Rejected proposed tag '{}': semantically matches existing tag {}", p.display_name, *match);
            // Cached under the proposed name, not the matched tag's, so the same proposal from a
            // later chunk needs no new embedding.
            cache_[key] = *match;
            return apply_tag(chunk, *match, p);
        }

        bool created = false;
        {
            auto conn = QTRY(lock());
            created = create_suggestion(*conn, chunk, p);
        }
        if (created) {
            std::optional<std::string> sid;
            {
                // create_suggestion reports only whether it inserted, so the id is found again by
                // name, newest pending first.
                auto conn = QTRY(lock());
                auto found = conn->query_text(
                    "SELECT id FROM mem_suggestions WHERE kind = 'add_tag' AND status = 'pending' AND "
                    "LOWER(json_extract(data_json,'$.name')) = LOWER(?1) ORDER BY proposed_at DESC LIMIT 1",
                    p.name);
                if (found && *found) sid = **found;
            }
            if (!sid) {
                log::error(kTaggingPassLog, "sugg_id was None for prop.name: {}", p.name);
            } else if (auto applied = apply_suggestion(app_, *sid); !applied) {
                log::error(kTaggingPassLog, "auto-approve of proposed tag failed for sid {}: {}", *sid, applied.error());
            } else {
                log::info(kTaggingPassLog, "auto-approve succeeded for sid {}", *sid);
            }
        }
        std::optional<std::string> final_id;
        {
            // The tag table decides the outcome, not the approval result: after a logged failure,
            // or when nothing was created, a tag that is active by now is still used. With none,
            // the chunk gets no tag and nothing is cached, so a later chunk may try the name
            // again.
            auto conn = QTRY(lock());
            auto found = conn->query_text("SELECT id FROM mem_tags WHERE LOWER(name) = LOWER(?1) AND is_active = 1", p.name);
            if (found && *found) final_id = **found;
        }
        if (!final_id) return {};
        cache_[key] = *final_id;
        if (created) ++counts.proposals_created;
        return apply_tag(chunk, *final_id, p);
    }

    // The first active tag whose vector is close to the proposal's display name; skipped as a
    // whole whenever a step is not possible.
    Result<std::optional<std::string>> semantic_match(const TagProposal& p) {
        auto* state = app_.states().get<EmbeddingState>();
        if (!state) return std::optional<std::string>{};
        auto model = state->init();
        if (!model) return std::optional<std::string>{};
        auto vectors = embed_texts(**model, {p.display_name});
        if (!vectors) return std::optional<std::string>{};
        Vector proposal = vectors->empty() ? Vector{} : vectors->back();
        std::vector<MemTag> tags;
        std::unordered_map<std::string, Vector> stored;
        {
            // Taken directly rather than through lock(), so a lock failure here means "no match"
            // instead of ending the pass. The embedding is computed before this point, outside the
            // hold.
            auto conn = db_.conn.lock();
            if (!conn) return std::optional<std::string>{};
            auto listed = list_mem_tags(**conn, std::nullopt);
            if (!listed) return std::optional<std::string>{};
            tags = std::move(*listed);
            std::vector<std::string> ids;
            for (const auto& t : tags) ids.push_back(t.id);
            auto read = read_embeddings_batch(**conn, ids);
            if (!read) return std::optional<std::string>{};
            stored.swap(read.value());
        }
        for (const auto& t : tags) {
            auto it = stored.find(t.id);
            // Tags without a stored vector, or with one of another length, cannot be compared and
            // are passed over.
            if (it == stored.end() || it->second.size() != proposal.size() || proposal.empty()) continue;
            // The first tag above the threshold wins, in the order of the list, even if a later
            // one is closer.
            if (cosine_similarity(it->second, proposal) > kProposalMatchSimilarity) return std::optional<std::string>(t.id);
        }
        return std::optional<std::string>{};
    }

    // The caller holds the lock across the duplicate checks and the insert. False covers a blank
    // name, a duplicate and a database failure alike.
    bool create_suggestion(db::Connection& conn, const ContentChunk& chunk, const TagProposal& p) {
        std::string name(trim_ws(p.name));
        if (name.empty()) return false;
        auto active = conn.query_int("SELECT 1 FROM mem_tags WHERE LOWER(name) = LOWER(?1) AND is_active = 1", name);
        if (!active || *active) return false;
        auto pending = conn.query_int(
            "SELECT 1 FROM mem_suggestions WHERE kind = 'add_tag' AND status = 'pending' AND "
            "LOWER(json_extract(data_json, '$.name')) = LOWER(?1) LIMIT 1",
            name);
        // A failed query counts as a duplicate. A suggestion that was already pending also gives
        // false, so resolve does not approve it.
        if (!pending || *pending) return false;
        Json data{{"name", name}, {"display_name", p.display_name}, {"description", p.description}};
        if (p.interest_id && !trim_ws(*p.interest_id).empty()) data["interest_id"] = std::string(trim_ws(*p.interest_id));
        data["source_element_id"] = chunk.element_id;
        auto inserted = conn.execute(
            "INSERT INTO mem_suggestions (id, kind, data_json, rationale, status, proposed_at) "
            "VALUES (?1, 'add_tag', ?2, ?3, 'pending', ?4)",
            uuid_v4(), dump_json(data), p.rationale, now_rfc3339());
        return inserted.has_value();
    }

    Result<TaggingPassCounts> run(bool topup) {
        std::vector<ContentChunk> chunks;
        {
            auto conn = QTRY(lock());
            chunks = QTRY(get_chunks_for_element(*conn, element_id_));
        }
        const auto n = static_cast<std::uint64_t>(chunks.size());
        counts.chunks_processed = n;
        progress(0, n);
        if (n == 0) return counts;
        // A full pass drops the rows of all chunks before the first one is tagged again; a top-up
        // keeps them and adds to them.
        if (!topup) {
            auto conn = QTRY(lock());
            std::string sql = "DELETE FROM mem_chunk_tags WHERE chunk_id IN (";
            // Placeholders are numbered from 1 to match the bind calls below: three chunks give
            // "?1, ?2, ?3".
            for (std::size_t i = 0; i < chunks.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
            sql += ")";
            auto stmt = conn->prepare(sql);
            if (!stmt) return fail("delete_chunk_tags_for_chunks");
            for (std::size_t i = 0; i < chunks.size(); ++i) stmt->bind(static_cast<int>(i + 1), chunks[i].id);
            if (!stmt->run()) return fail("delete_chunk_tags_for_chunks");
        }
        std::vector<MemInterest> interests;
        std::vector<std::string> tag_names;
        {
            auto conn = QTRY(lock());
            // A failed read leaves the list empty and the pass goes on. Both lists are read once,
            // so tags created during the pass are not in tag_names; resolve finds those by cache
            // or name.
            interests = list_active_interests(*conn).value_or(std::vector<MemInterest>{});
            for (const auto& t : list_mem_tags(*conn, std::nullopt).value_or(std::vector<MemTag>{}))
                tag_names.push_back(t.display_name);
        }
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const auto& chunk = chunks[i];
            std::optional<TagIdSet> existing;
            if (topup) {
                auto conn = QTRY(lock());
                // Tags the chunk already holds are excluded from tagging; a row with strength 0
                // does not count as held.
                auto stmt = QTRY(conn->prepare("SELECT tag_id FROM mem_chunk_tags WHERE chunk_id = ?1 AND strength > 0"));
                stmt.bind(1, chunk.id);
                existing.emplace();
                while (QTRY(stmt.step())) existing->insert(stmt.get_text(0));
            }
            // Not forced, so a budget or offline refusal gives no rows rather than an error, and
            // the pass continues.
            auto rows = QTRY(tag_chunk(app_, chunk, false, existing ? &*existing : nullptr));
            // Stays true when there are no rows to write, so a chunk that matched no tag can still
            // get a proposal. It turns false only when the chunk has vanished, and then the
            // proposal is skipped.
            bool present = true;
            if (!rows.empty()) {
                present = QTRY(write_rows(chunk.id, rows));
                if (present) counts.tags_applied += rows.size();
            }
            if (present) {
                if (auto proposal = propose_tag_for_chunk(app_, chunk, interests, tag_names)) QCHECK(resolve(chunk, *proposal));
            }
            progress(i + 1, n);
        }
        return counts;
    }

    TaggingPassCounts counts;

private:
    const lib::AppHandle& app_;
    db::DbState& db_;
    std::string element_id_;
    // Null when no worker state is managed; progress is then not reported.
    TaggerWorkerState* worker_;
    // Lowercased proposal name to the id of the tag it resolved to.
    std::unordered_map<std::string, std::string> cache_;
};

}  // namespace

Result<TaggingPassCounts> tag_element_chunks(const lib::AppHandle& app, const std::string& element_id, bool topup) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("db lock: the database is not open");
    Pass pass(app, *db, element_id);
    return pass.run(topup);
}

}  // namespace quorlen::memory
