/*
 * Assigns vocabulary tags to content chunks. tag_chunk gets the chunk's vector from the database
 * or the embedding model, compares it with the cached tag vectors, and asks the language model to
 * choose among the closest tags; it returns the rows and leaves writing them to its caller.
 * run_batch_tagging does this for each chunk without tags and stores the rows through
 * insert_chunk_tag. The database connection is locked in short spans and released before a model
 * runs, so helpers given a connection rely on the caller's lock. The tag list and its vectors are
 * shared through a cache checked against a version number in the database.
 */
#include "memory/tagger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "core/json.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/time.h"
#include "db/db_state.h"
#include "llm/router.h"
#include "memory/llm_call.h"
#include "memory/prompts.h"
#include "memory/text.h"
#include "memory/vector_store.h"

namespace quorlen::fields {
// Ties the JSON keys to the struct's fields for the codec used at the end of the file. The
// specialization must stand before that first use. Only budgetStopped differs from its field name.
template <>
struct Record<memory::BatchTagResult> {
    using R = memory::BatchTagResult;
    static constexpr const char* name = "BatchTagResult";
    static constexpr auto list = std::tuple{required("total", &R::total), required("tagged", &R::tagged),
                                            required("skipped", &R::skipped), required("failed", &R::failed),
                                            required("budgetStopped", &R::budget_stopped)};
};
}  // namespace quorlen::fields

namespace quorlen::memory {

namespace {

constexpr const char* kTaggerLog = "quorlen::memory::tagger";

std::string first_line(const std::string& text) {
    // Without a line break find gives npos, and substr then takes the whole text.
    auto line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The setting's value read as a JSON string, else taken as it is stored.
std::string setting_text(const std::string& stored) {
    // Both "manual_batch" stored with its quotes and the bare word manual_batch come out as
    // manual_batch; a stored number or object is no JSON string and is returned unchanged.
    auto parsed = parse_json(stored);
    if (parsed && parsed->is_string()) return parsed->get<std::string>();
    return stored;
}

// A locked-out connection, a failed query and a missing setting all answer false, so automatic
// tagging goes on unless the manual mode is plainly stored.
bool tagging_is_manual(db::DbState& db) {
    auto conn = db.conn.lock();
    if (!conn) return false;
    auto value = (*conn)->query_text("SELECT value FROM app_settings WHERE key = 'ai.tagging_mode'");
    if (!value || !*value) return false;
    auto mode = setting_text(**value);
    return mode == "manual_batch" || mode == "manualBatch";
}

using Lanes = float __attribute__((vector_size(16)));

Lanes load_lanes(const float* p) {
    Lanes v;
    // memcpy makes no demand on alignment, whereas reading through a cast pointer would require p
    // to lie on a 16-byte boundary.
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct DotAndSquares {
    float dot = 0.0f;
    float squares = 0.0f;
};

// dot(a, b) and the sum of b's squares. Sixteen running sums in place of one: a single float
// sum is a chain of dependent additions that the compiler may not reorder, and it made the
// ranking of a large vocabulary several times slower than the memory it reads.
DotAndSquares dot_and_squares(const float* a, const float* b, std::size_t n) {
    Lanes d0{}, d1{}, d2{}, d3{}, s0{}, s1{}, s2{}, s3{};
    std::size_t i = 0;
    // Handles blocks of sixteen floats. With n = 35 it runs for i = 0 and 16, and the loop at the
    // end adds elements 32, 33 and 34 one by one.
    for (; i + 16 <= n; i += 16) {
        const Lanes b0 = load_lanes(b + i), b1 = load_lanes(b + i + 4), b2 = load_lanes(b + i + 8),
                    b3 = load_lanes(b + i + 12);
        d0 += load_lanes(a + i) * b0;
        d1 += load_lanes(a + i + 4) * b1;
        d2 += load_lanes(a + i + 8) * b2;
        d3 += load_lanes(a + i + 12) * b3;
        s0 += b0 * b0;
        s1 += b1 * b1;
        s2 += b2 * b2;
        s3 += b3 * b3;
    }
    // The four dot sums and the four square sums are each folded into one vector, whose lanes are
    // then added. The order of additions differs from a plain loop, so the last digits may differ
    // too.
    const Lanes d = (d0 + d1) + (d2 + d3), s = (s0 + s1) + (s2 + s3);
    DotAndSquares out{(d[0] + d[1]) + (d[2] + d[3]), (s[0] + s[1]) + (s[2] + s[3])};
    for (; i < n; ++i) {
        out.dot += a[i] * b[i];
        out.squares += b[i] * b[i];
    }
    return out;
}

// The chunk's half of every cosine, computed once per ranking.
struct ChunkSide {
    // Borrowed from the chunk's vector, which must outlive this struct and keep its size.
    const float* data = nullptr;
    std::size_t size = 0;
    float norm = 0.0f;
};

ChunkSide chunk_side(const Vector& chunk) {
    // With the same array on both sides only the squares are needed; their root is the vector's
    // length.
    const float squares = dot_and_squares(chunk.data(), chunk.data(), chunk.size()).squares;
    return {chunk.data(), chunk.size(), std::sqrt(squares)};
}

// 0 for another length, an empty or zero vector, and a result that is no number.
float cosine_with(const ChunkSide& chunk, std::span<const float> v) {
    // The length test must come first: dot_and_squares takes one count for both arrays and would
    // read past the shorter one.
    if (v.size() != chunk.size || chunk.size == 0 || chunk.norm == 0.0f) return 0.0f;
    const auto [dot, squares] = dot_and_squares(chunk.data, v.data(), v.size());
    if (squares == 0.0f) return 0.0f;
    const float score = dot / (std::sqrt(squares) * chunk.norm);
    // A NaN compares false with everything, which would break the strict ordering std::sort needs
    // in rank_tags.
    return std::isnan(score) ? 0.0f : score;
}

// Best first; equal similarities keep the order of the tags list (the block's row order).
bool ranks_before(float score_a, std::uint32_t row_a, float score_b, std::uint32_t row_b) {
    // No two different rows compare equal, so even an unstable sort gives one fixed order. With
    // scores 0.7, 0.9 and 0.7 for rows 0, 1 and 2 the order is 1, 0, 2.
    return score_a > score_b || (score_a == score_b && row_a < row_b);
}

// Accepts an entry as an object or as a bare array [id, strength, rationale]. Both forms set the
// same three pointers, so the type checks below serve either. Unknown object keys are ignored, and
// the strength is not limited to its range here: chunk_tags_from_answer does that.
Result<LlmTagEntry> parse_entry(const Json& e) {
    LlmTagEntry entry;
    const Json *id = nullptr, *strength = nullptr, *rationale = nullptr;
    if (e.is_array()) {
        if (e.size() != 3) return fail("a tag entry array must hold [id, strength, rationale]");
        id = &e[0];
        strength = &e[1];
        rationale = &e[2];
    } else if (e.is_object()) {
        auto find = [&](const char* key) -> const Json* {
            // Points into the parsed document without copying; a missing key gives null, which the
            // checks below turn into an error before anything is dereferenced.
            auto it = e.find(key);
            return it == e.end() ? nullptr : &*it;
        };
        id = find("id");
        strength = find("strength");
        rationale = find("rationale");
        if (!id) return fail("missing field `id`");
        if (!strength) return fail("missing field `strength`");
        if (!rationale) return fail("missing field `rationale`");
    } else {
        return fail("a tag entry must be an object, found " + json_type_name(e));
    }
    if (!id->is_string()) return fail("`id` must be a string, found " + json_type_name(*id));
    if (!strength->is_number()) return fail("`strength` must be a number, found " + json_type_name(*strength));
    if (!rationale->is_string()) return fail("`rationale` must be a string, found " + json_type_name(*rationale));
    entry.id = id->get<std::string>();
    entry.strength = static_cast<float>(strength->get<double>());
    entry.rationale = rationale->get<std::string>();
    return entry;
}

}  // namespace

Status insert_chunk_tag(db::Connection& conn, const std::vector<ChunkTag>& rows) {
    for (const auto& r : rows) {
        // Tagging the same chunk with the same tag again replaces strength, source, rationale and
        // updated_at, while created_at keeps the time of the first write.
        auto written = conn.execute(
            "INSERT INTO mem_chunk_tags (chunk_id, tag_id, strength, source, rationale, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (chunk_id, tag_id) DO UPDATE SET strength = excluded.strength, "
            "source = excluded.source, rationale = excluded.rationale, updated_at = excluded.updated_at",
            r.chunk_id, r.tag_id, json_f32(r.strength), r.source, r.rationale, r.created_at, r.updated_at);
        if (!written) return fail("insert_chunk_tag: " + written.error());
        auto counted = conn.execute("UPDATE mem_tags SET use_count = use_count + 1 WHERE id = ?1", r.tag_id);
        if (!counted) return fail("increment tag use_count: " + counted.error());
    }
    return {};
}

// Scores each vector row and returns the full ranking, best first. vectors.positions maps a row to
// its tag: with positions {0, 2}, row 1 belongs to tags[2]. Tags without a row in the block do not
// appear.
std::vector<TagSimilarity> rank_tags(const Vector& chunk, const std::vector<MemTag>& tags, const VectorBlock& vectors) {
    const ChunkSide side = chunk_side(chunk);
    std::vector<float> scores(vectors.size());
    for (std::size_t r = 0; r < vectors.size(); ++r) scores[r] = cosine_with(side, vectors.row(r));
    // Row numbers are sorted in place of the results, so no tag id is copied until the order is
    // final.
    std::vector<std::uint32_t> order;
    order.reserve(vectors.size());
    for (std::uint32_t r = 0; r < vectors.size(); ++r)
        if (vectors.positions[r] < tags.size()) order.push_back(r);
    // Rows follow the tags list, so the row breaks ties as a stable sort would.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ranks_before(scores[a], a, scores[b], b); });
    std::vector<TagSimilarity> ranking;
    ranking.reserve(order.size());
    for (auto r : order) ranking.push_back({tags[vectors.positions[r]].id, scores[r]});
    return ranking;
}

// Gives the best similarity and the candidate ids in one pass, following the same rules as
// rank_tags with select_candidate_tag_ids but without ordering the whole vocabulary. The ids come
// back as a set, so their rank is not part of the result.
TagCandidates find_tag_candidates(const Vector& chunk, const std::vector<MemTag>& tags, const VectorBlock& vectors,
                                  std::size_t limit, const TagIdSet* excluded) {
    TagCandidates out;
    const ChunkSide side = chunk_side(chunk);
    // An empty set excludes nothing, so dropping it here spares a lookup for each row.
    if (excluded && excluded->empty()) excluded = nullptr;
    // One pass keeps the best similarity and the few rows that clear the candidate threshold;
    // only those are ordered, and only as far as the pick reads.
    struct Scored {
        float score;
        std::uint32_t row;
    };
    std::vector<Scored> above;
    for (std::uint32_t r = 0; r < vectors.size(); ++r) {
        if (vectors.positions[r] >= tags.size()) continue;
        const float score = cosine_with(side, vectors.row(r));
        // Taken before the threshold and the exclusions are applied: a chunk whose best tag is
        // excluded is still on topic. It stays unset only if no row belongs to a tag.
        if (!out.best_similarity || score > *out.best_similarity) out.best_similarity = score;
        // A limit of 0 still lets the loop finish, because the best similarity is wanted in any
        // case.
        if (!(score > kCandidateThreshold) || limit == 0) continue;
        if (excluded && excluded->contains(tags[vectors.positions[r]].id)) continue;
        above.push_back({score, r});
    }
    auto by_rank = [](const Scored& a, const Scored& b) { return ranks_before(a.score, a.row, b.score, b.row); };
    // With limit 3 and ten rows above the threshold, only the first three places are put in order;
    // the loop below usually reads no further.
    std::size_t sorted = std::min(limit, above.size());
    std::partial_sort(above.begin(), above.begin() + static_cast<std::ptrdiff_t>(sorted), above.end(), by_rank);
    for (std::size_t i = 0; i < above.size() && out.ids.size() < limit; ++i) {
        // A tags list naming one id twice fills fewer places than it has rows: order the rest.
        if (i == sorted) {
            // The first i entries already rank before the rest, so sorting from i onward continues
            // the same order.
            std::sort(above.begin() + static_cast<std::ptrdiff_t>(i), above.end(), by_rank);
            sorted = above.size();
        }
        // Inserting an id that is already there leaves the set's size unchanged, and the loop then
        // reads on to the next row.
        out.ids.insert(tags[vectors.positions[above[i].row]].id);
    }
    return out;
}

// Expects a ranking sorted best first, as rank_tags returns it: it takes the first ids that
// qualify and does not look for better ones further on.
TagIdSet select_candidate_tag_ids(const std::vector<TagSimilarity>& ranking, std::size_t limit, const TagIdSet* excluded) {
    TagIdSet out;
    // Needed up front, since the size is tested only after an insert and one id would slip
    // through.
    if (limit == 0) return out;
    for (const auto& r : ranking) {
        if (!(r.similarity > kCandidateThreshold)) continue;
        if (excluded && excluded->contains(r.tag_id)) continue;
        out.insert(r.tag_id);
        if (out.size() >= limit) break;
    }
    return out;
}

// The result follows the order of the tags list and not the similarity, as the set of ids carries
// no ranking.
std::vector<MemTag> pick_candidate_tags(const std::vector<MemTag>& tags, const TagIdSet& ids) {
    std::vector<MemTag> out;
    for (const auto& t : tags)
        if (ids.contains(t.id)) out.push_back(t);
    return out;
}

std::vector<std::string> format_candidate_tags_block(const std::vector<MemTag>& tags) {
    std::vector<std::string> lines;
    // A tag without a description gets an empty desc, so the lines keep the same shape.
    for (const auto& t : tags)
        lines.push_back("- id: " + t.id + ", name: \"" + t.display_name + "\", desc: \"" + t.description.value_or("") + "\"");
    return lines;
}

// Reads {"tags": [...]} or an array holding just the tag list, such as [[["t1", 0.8, "why"]]]. The
// reading is strict: one bad entry, a duplicate key or a missing field fails the whole answer, and
// no partial list is returned.
Result<std::vector<LlmTagEntry>> parse_llm_tag_response(std::string_view text) {
    auto parsed = parse_json(text, JsonReadOptions{.allow_bom = false, .allow_duplicate_keys = false});
    if (!parsed) return fail(parsed.error());
    const Json* tags = nullptr;
    if (parsed->is_object()) {
        auto it = parsed->find("tags");
        if (it == parsed->end()) return fail("missing field `tags`");
        tags = &*it;
    } else if (parsed->is_array()) {
        if (parsed->size() != 1) return fail("the answer array must hold exactly the tag list");
        tags = &(*parsed)[0];
    } else {
        return fail("the answer must be an object, found " + json_type_name(*parsed));
    }
    if (!tags->is_array()) return fail("`tags` must be an array, found " + json_type_name(*tags));
    std::vector<LlmTagEntry> entries;
    for (std::size_t i = 0; i < tags->size(); ++i) {
        auto e = parse_entry((*tags)[i]);
        // The index counts from 0, so "tags[2]" names the third entry.
        if (!e) return fail("tags[" + std::to_string(i) + "]: " + e.error());
        entries.push_back(std::move(*e));
    }
    return entries;
}

// Turns the model's entries into rows for one chunk. The rows keep the order of the answer;
// sorting and cutting them is left to tag_chunk.
std::vector<ChunkTag> chunk_tags_from_answer(const std::vector<LlmTagEntry>& entries, const TagIdSet& candidates,
                                             const std::string& chunk_id, const std::string& now) {
    std::vector<ChunkTag> rows;
    for (const auto& e : entries) {
        // The model may name an id it was not offered; only candidates reach the database.
        if (!candidates.contains(e.id)) continue;
        // A strength of 0.1 becomes 0.3 and 1.7 becomes 1.0. clamp passes a NaN through, as its
        // comparisons are false, so the next line drops it.
        float strength = std::clamp(e.strength, 0.3f, 1.0f);
        if (std::isnan(strength)) continue;
        std::optional<std::string> rationale;
        // Trimmed only for the test: a blank rationale is stored as none, another one exactly as
        // given.
        if (!trim_ws(e.rationale).empty()) rationale = e.rationale;
        rows.push_back({chunk_id, e.id, strength, "ai_auto", rationale, now, now});
    }
    return rows;
}

void sort_chunk_tags_by_strength(std::vector<ChunkTag>& rows) {
    // Entries of equal strength keep the order in which the model gave them, so the later cut to
    // the limit has a fixed outcome.
    std::stable_sort(rows.begin(), rows.end(), [](const ChunkTag& a, const ChunkTag& b) { return a.strength > b.strength; });
}

// An error means the query failed; an empty optional means there is no stored value, and the
// caller keeps its default.
Result<std::optional<std::string>> read_max_tags_per_chunk(db::Connection& conn) {
    return conn.query_text("SELECT value FROM app_settings WHERE key = 'mem.tagging.max_tags_per_chunk'");
}

// Reads a whole number that may be wrapped in quotes and carry one plus sign: "+5" with its quotes
// gives 5. A minus sign, a decimal point or inner spaces give no value.
std::optional<std::uint64_t> parse_tag_count_setting(std::string_view text) {
    auto t = trim_ws(text);
    while (!t.empty() && t.front() == '"') t.remove_prefix(1);
    while (!t.empty() && t.back() == '"') t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // Also catches a text of nothing but quotes or a lone plus sign, which would otherwise pass
    // the loop as 0.
    if (t.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
        // 1844674407370955161 a digit of 5 just reaches UINT64_MAX and is accepted, while 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Status bump_offtopic_chunks(db::Connection& conn) {
    // Creates and raises the counter in one statement, without a separate read: the first call
    // stores '1', and a stored '41' becomes '42'. The value is cast back because the table holds
    // settings as text.
    auto done = conn.execute(
        "INSERT INTO app_settings (key, value) VALUES ('mem.stats.offtopic_chunks', '1') ON CONFLICT (key) DO UPDATE SET "
        "value = CAST(CAST(value AS INTEGER) + 1 AS TEXT)");
    if (!done) return fail("increment offtopic counter: " + done.error());
    return {};
}

namespace {

Result<std::shared_ptr<const TagVocabulary>> read_tag_vocabulary(db::Connection& conn) {
    auto read = std::make_shared<TagVocabulary>();
    read->tags = QTRY(list_mem_tags(conn, std::nullopt));
    // With no tags there are no ids to look up, and the empty vocabulary is itself a valid result
    // that can be cached.
    if (read->tags.empty()) return std::shared_ptr<const TagVocabulary>(std::move(read));
    std::vector<std::string> ids;
    ids.reserve(read->tags.size());
    // The ids go in the order of the tags list, which is what lets the block's positions serve as
    // indexes into it.
    for (const auto& t : read->tags) ids.push_back(t.id);
    read->vectors = QTRY(read_embedding_block(conn, ids));
    return std::shared_ptr<const TagVocabulary>(std::move(read));
}

}  // namespace

// Where no cache is registered the pointer is null, and the other overload reads the database on
// each call.
Result<std::shared_ptr<const TagVocabulary>> current_tag_vocabulary(const lib::AppHandle& app, db::Connection& conn) {
    return current_tag_vocabulary(app.states().get<TagVocabularyCache>(), conn);
}

// Returns the cached vocabulary while its version equals the one in the database, else reads it
// anew. Callers share a read-only object: one still using an older vocabulary keeps it alive
// through its pointer when the cache moves on.
Result<std::shared_ptr<const TagVocabulary>> current_tag_vocabulary(TagVocabularyCache* cache, db::Connection& conn) {
    if (!cache) return read_tag_vocabulary(conn);
    // Read under the caller's connection lock, so no write can land between the version and the rows.
    auto version = QTRY(conn.query_int("SELECT version FROM mem_tag_vocabulary_version WHERE id = 1"));
    // The order is connection first, then this mutex. Code that locked them the other way round
    // could deadlock with this function.
    std::lock_guard<std::mutex> guard(cache->mutex);
    // Without a version row nothing can be compared, so the cache is passed over and the rows are
    // read again.
    if (version && cache->version == version && cache->vocabulary) return cache->vocabulary;
    // A failed read returns here, before the version is changed, so the cache never pairs a new
    // version with old rows.
    auto fresh = QTRY(read_tag_vocabulary(conn));
    cache->version = version;
    cache->vocabulary = fresh;
    return fresh;
}

// Returns the rows for one chunk, strongest first, without storing them. An empty list covers many
// outcomes: manual mode, no model, off topic, no candidates, or an answer that could not be used.
// With force the manual setting is ignored and budget and offline refusals come back as errors.
// Tags in excluded are not offered and use up places in the limit.
Result<std::vector<ChunkTag>> tag_chunk(const lib::AppHandle& app, const ContentChunk& chunk, bool force,
                                        const TagIdSet* excluded) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("db lock: the database is not open");
    // Each use locks the connection until its scope ends. No scope may reach over a model call,
    // which can take long.
    auto lock = [&]() -> Result<Guarded<db::Connection>::Lock> {
        auto conn = db->conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        return std::move(*conn);
    };
    if (!force && tagging_is_manual(*db)) return std::vector<ChunkTag>{};

    std::optional<Vector> chunk_vector;
    {
        auto conn = QTRY(lock());
        auto stmt = QTRY(conn->prepare("SELECT vector FROM embeddings WHERE parent_kind=?1 AND parent_id=?2 LIMIT 1"));
        stmt.bind(1, "mem_chunk").bind(2, chunk.id);
        auto has = stmt.step();
        if (!has) return fail("read embedding blob: " + has.error());
        if (*has) chunk_vector = QTRY(bytes_to_vector(stmt.get_blob(0)));
    }
    // Only a chunk without a stored vector needs the embedding model; the new vector is stored so
    // that the next run finds it above.
    if (!chunk_vector) {
        auto* state = app.states().get<EmbeddingState>();
        if (!state) return std::vector<ChunkTag>{};
        auto model = state->init();
        if (!model) return std::vector<ChunkTag>{};
        auto vectors = QTRY(embed_texts(**model, {chunk.text_content}));
        if (vectors.empty()) return std::vector<ChunkTag>{};
        chunk_vector = std::move(vectors.back());
        auto conn = QTRY(lock());
        // The chunk may have gone (its element left the memory) while it was being embedded.
        bool stored = QTRY(insert_chunk_embedding_if_present(*conn, chunk.id, vector_to_bytes(*chunk_vector)));
        if (!stored) return std::vector<ChunkTag>{};
    }

    std::shared_ptr<const TagVocabulary> vocabulary;
    {
        // The vocabulary is a shared object, so it can be used after this lock is gone.
        auto conn = QTRY(lock());
        vocabulary = QTRY(current_tag_vocabulary(app, *conn));
    }
    const std::vector<MemTag>& tags = vocabulary->tags;
    const VectorBlock& tag_vectors = vocabulary->vectors;
    if (tags.empty()) return std::vector<ChunkTag>{};
    auto found = find_tag_candidates(*chunk_vector, tags, tag_vectors, kMaxCandidates, excluded);
    // Even the closest tag is too far away, so the chunk is counted as off topic and no model call
    // is spent on it.
    if (!found.best_similarity || *found.best_similarity < kOfftopicThreshold) {
        // The counter is only a statistic: a failure to raise it does not fail the tagging.
        if (auto conn = db->conn.lock()) (void)bump_offtopic_chunks(**conn);
        return std::vector<ChunkTag>{};
    }
    const TagIdSet& candidates = found.ids;
    // The chunk may be on topic and still have no tag above the candidate threshold, or only
    // excluded ones.
    if (candidates.empty()) return std::vector<ChunkTag>{};

    std::string identity;
    {
        auto conn = QTRY(lock());
        auto profile = QTRY(read_user_profile(*conn));
        // Without a profile the identity stays empty and the prompt is filled in all the same.
        if (profile) identity = profile->identity_descriptor;
    }
    std::string block;
    for (const auto& line : format_candidate_tags_block(pick_candidate_tags(tags, candidates)))
        block += (block.empty() ? "" : "\n") + line;
    auto prompt = fill_prompt_template(app, "tagging",
                                       {{"{identity_descriptor}", identity},
                                        {"{candidate_tags_block}", block},
                                        {"{chunk_text}", chunk.text_content}});
    auto request = llm::one_message_request(llm::RouterTask::Tagging, kTaggerSystem, std::move(prompt), 512, 0.0f);
    request.responseFormat = llm::ResponseFormat::Json;
    auto reply = tagger_llm_block_on(app, std::move(request));
    if (!reply) {
        const auto& e = reply.error();
        bool budget = e.starts_with("BUDGET_WARN:") || e.starts_with("BUDGET_BLOCKED:");
        bool offline = e.starts_with("OFFLINE_FAILURE:");
        // A forced call is the user's batch: it needs the refusal itself to stop at the budget
        // and to skip offline chunks, so it is handed up unchanged.
        if (force && (budget || offline)) return fail(e);
        if (budget)
            log::info(kTaggerLog, "Tagger skipped chunk {} (budget): {}", chunk.id, first_line(e));
        else if (offline)
            log::debug(kTaggerLog, "Tagger queued chunk {} for retry (offline)", chunk.id);
        else
            log::warn(kTaggerLog, "Tagger LLM failed for chunk {}: {}", chunk.id, e);
        return std::vector<ChunkTag>{};
    }
    auto json = llm::extract_json_from_reply(reply->content);
    if (!json) {
        // An answer with no JSON object at all is as unreadable as a broken one, and is reported alike.
        log::warn(kTaggerLog, "tagger JSON parse error for chunk {}: no JSON object in the answer ({} bytes)", chunk.id,
                  reply->content.size());
        return std::vector<ChunkTag>{};
    }
    auto entries = parse_llm_tag_response(*json);
    if (!entries) {
        log::warn(kTaggerLog, "tagger JSON parse error for chunk {}: {}", chunk.id, entries.error());
        return std::vector<ChunkTag>{};
    }
    // The candidates passed here are the ones the prompt listed, so an invented id is dropped.
    auto rows = chunk_tags_from_answer(*entries, candidates, chunk.id, now_rfc3339());
    // Must come before the cut below, which removes rows from the end and so should meet the
    // weakest first.
    sort_chunk_tags_by_strength(rows);

    std::uint64_t limit = kDefaultTagsPerChunk;
    if (auto conn = db->conn.lock()) {
        auto stored = read_max_tags_per_chunk(**conn);
        if (stored && *stored) {
            auto n = parse_tag_count_setting(**stored);
            // A value outside 1 to 8, or one that is no number, leaves the default in force: "9"
            // and "0" are both ignored.
            if (n && *n >= 1 && *n <= 8) limit = *n;
        }
    } else {
        return fail("db lock: " + conn.error());
    }
    // Excluded tags already take up places: with a limit of 5 and 2 excluded, 3 remain. The
    // comparison gives 0 when 6 are excluded, where the unsigned subtraction would wrap to a huge
    // number.
    if (excluded) limit = limit > excluded->size() ? limit - excluded->size() : 0;
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

// Tags the chunks that have no tags yet, oldest first, and stores each chunk's rows as it goes, so
// what was written before a stop or an error remains. At a normal end or a budget stop, tagged,
// skipped and failed add up to total.
Result<BatchTagResult> run_batch_tagging(const lib::AppHandle& app) {
    BatchTagResult result;
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("db lock: the database is not open");
    // Collected in full before the first chunk is tagged, because tag_chunk locks the connection
    // itself and must not find it held here.
    std::vector<ContentChunk> chunks;
    {
        auto conn = db->conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        // The LEFT JOIN keeps chunks with no matching element: their joined columns are NULL,
        // which passes both the exclusion test and the deletion test.
        auto stmt = QTRY((*conn)->prepare(
            "SELECT c.id, c.element_id, c.seq_index, c.text_content, c.char_start, c.char_end, c.token_count, "
            "c.content_hash, c.source_kind, c.created_at FROM mem_content_chunks c "
            "LEFT JOIN elements e ON e.id = c.element_id "
            "WHERE NOT EXISTS (SELECT 1 FROM mem_chunk_tags ct WHERE ct.chunk_id = c.id) "
            "AND (e.exclude_from_memory = 0 OR e.exclude_from_memory IS NULL) AND e.deleted_at IS NULL "
            "ORDER BY c.created_at ASC"));
        while (true) {
            auto has = stmt.step();
            if (!has) return fail(has.error());
            if (!*has) break;
            // A row that cannot be read (a NULL where text belongs) is left for a later batch.
            if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT ||
                stmt.column_type(3) != SQLITE_TEXT)
                continue;
            chunks.push_back(content_chunk_from_row(stmt));
        }
    }
    result.total = static_cast<std::uint32_t>(chunks.size());

    for (const auto& chunk : chunks) {
        // Forced, so the batch also runs in manual mode and sees the budget and offline refusals
        // it handles below.
        auto rows = tag_chunk(app, chunk, true, nullptr);
        if (!rows) {
            const std::string& e = rows.error();
            if (e.starts_with("BUDGET_BLOCKED:") || e.starts_with("BUDGET_WARN:")) {
                log::info(kTaggerLog, "Batch tagger stopping at chunk {}: budget limit", chunk.id);
                result.budget_stopped = true;
                ++result.skipped;
                // The chunks not reached count as skipped too. With total 10, 3 tagged, 1 failed
                // and 2 skipped, this chunk makes 3 skipped, and the line below sets skipped to 10
                // - 1 - 3 = 6.
                if (result.failed + result.skipped + result.tagged < result.total)
                    result.skipped = result.total - result.failed - result.tagged;
                break;
            }
            if (e.starts_with("OFFLINE_FAILURE:")) {
                ++result.skipped;
                // Unlike a budget refusal, an offline one does not end the batch; the next chunk
                // is still tried.
                continue;
            }
            log::warn(kTaggerLog, "Batch tag failed for chunk {}: {}", chunk.id, e);
            ++result.failed;
            continue;
        }
        // Nothing is written for such a chunk, so the query above will select it again in a later
        // batch.
        if (rows->empty()) {
            ++result.skipped;
            continue;
        }
        // Released at the end of each turn, before tag_chunk locks the connection for the next
        // chunk.
        auto conn = db->conn.lock();
        if (!conn) return fail("db lock: " + conn.error());
        auto written = insert_chunk_tag(**conn, *rows);
        if (!written) {
            // The warning names the outermost context; the database's reason follows on its own line.
            const std::string& e = written.error();
            // insert_chunk_tag puts its own name before a colon, and the text up to there is what
            // the warning shows. Without a colon substr keeps the whole message.
            log::warn(kTaggerLog, "Batch insert_chunk_tags failed for {}: {}", chunk.id, e.substr(0, e.find(':')));
            if (e.find(':') != std::string::npos) log::debug(kTaggerLog, "cause of the failed write for {}: {}", chunk.id, e);
            ++result.failed;
            continue;
        }
        ++result.tagged;
    }
    return result;
}

Json batch_tag_result_to_json(const BatchTagResult& result) { return fields::Codec<BatchTagResult>::to_json(result); }

}  // namespace quorlen::memory
