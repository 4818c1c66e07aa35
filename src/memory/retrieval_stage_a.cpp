// Stage A: the question vector against the stored vectors of the active tags and clusters, and
// the member tags of the chosen clusters.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>

#include "memory/profile/vectors.h"
#include "memory/retrieval.h"

namespace quorlen::memory {

// A hit needs all three values to match what was stored: the same generation, row count and byte
// total. A mismatch leaves the old entry where it is until store() replaces it. The result is a
// shared pointer, so a caller can go on reading its rows even after another thread has replaced
// the entry.
std::shared_ptr<const ScannedVectors> EmbeddingScanCache::find(const std::string& kind, std::int64_t count,
                                                               std::int64_t total_bytes, std::uint64_t generation) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(kind);
    if (it == entries_.end()) return nullptr;
    const Entry& e = it->second;
    if (e.generation != generation || e.count != count || e.total_bytes != total_bytes) return nullptr;
    return e.rows;
}

void EmbeddingScanCache::store(const std::string& kind, Entry entry) {
    std::unique_lock lock(mutex_);
    entries_[kind] = std::move(entry);
}

EmbeddingScanCache& embedding_scan_cache(const lib::AppHandle& app) {
    // manage() keeps the first registration, so concurrent first users share one cache.
    return app.states().manage(std::make_shared<EmbeddingScanCache>());
}

namespace {

// A failed query, a missing row and a value that SQLite does not hold as text all come back as
// nullopt, so callers treat them alike and use their fallback.
std::optional<std::string> read_setting_text(db::Connection& conn, std::string_view key) {
    auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    auto has = stmt->step();
    if (!has || !*has || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
    return stmt->get_text(0);
}

// Whole-text float in the decimal forms (and inf/infinity/nan); no spaces, no hexadecimal.
std::optional<float> parse_float_text(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    std::string_view body(text);
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    std::string lower;
    for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These words are matched before the character filter below, which would refuse their letters.
    // The sign was cut from the body, so it is read again from the full text: "-inf" gives
    // negative infinity.
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        float v = lower == "nan" ? NAN : INFINITY;
        return text.front() == '-' ? -v : v;
    }
    // strtof would also take hexadecimal such as "0x1p3"; the x and p stop it here. The next check
    // needs at least one digit, so "." or "e" alone is refused.
    if (lower.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
    if (lower.find_first_of("0123456789") == std::string::npos) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    float v = std::strtof(text.c_str(), &end);
    // The filter looks at characters, not at their order. "1-2" passes it, but strtof stops after
    // the 1, so the text is refused as a whole.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// Takes decimal digits with one optional leading plus: "+20" gives 20, while "-5", "2.5", " 20"
// and empty text give the fallback.
std::uint64_t read_setting_i64_or(db::Connection& conn, std::string_view key, std::uint64_t fallback) {
    auto text = read_setting_text(conn, key);
    if (!text) return fallback;
    std::string_view digits(*text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits is reported by from_chars as out of range and becomes the
    // fallback instead of wrapping round.
    if (ec != std::errc() || end != digits.data() + digits.size()) return fallback;
    return value;
}

float read_setting_f32_or(db::Connection& conn, std::string_view key, float fallback) {
    auto text = read_setting_text(conn, key);
    if (!text) return fallback;
    return parse_float_text(*text).value_or(fallback);
}

// Each setting falls back on its own, so one unreadable value leaves the other three as stored.
StageAParams read_stage_a_params(db::Connection& conn) {
    StageAParams p;
    p.top_tags_stage_a = read_setting_i64_or(conn, "mem.retrieval.top_tags_stage_a", 20);
    p.top_clusters_stage_a = read_setting_i64_or(conn, "mem.retrieval.top_clusters_stage_a", 5);
    p.min_tag_sim = read_setting_f32_or(conn, "mem.retrieval.min_tag_sim", 0.30f);
    p.min_cluster_sim = read_setting_f32_or(conn, "mem.retrieval.min_cluster_sim", 0.35f);
    return p;
}

Result<std::shared_ptr<const ScannedVectors>> scan_embeddings(db::Connection& conn, EmbeddingScanCache& cache,
                                                              const std::string& kind) {
    // Read before the rows, so a write during the scan makes the stored entry stale at once.
    const std::uint64_t generation = profile::embedding_generation();
    // COUNT and the coalesced SUM cannot be negative, so if the statistics query fails, -1 cannot
    // match an entry stored with real totals, and the rows are read again.
    std::int64_t count = -1;
    std::int64_t total_bytes = -1;
    // SUM over no rows is NULL, hence the COALESCE. LENGTH of a blob counts bytes: three vectors
    // of four floats give a count of 3 and a total of 48.
    if (auto stats = conn.prepare("SELECT COUNT(*), COALESCE(SUM(LENGTH(vector)), 0) FROM embeddings WHERE parent_kind = ?1")) {
        stats->bind(1, kind);
        if (auto has = stats->step(); has && *has) {
            count = stats->get_int(0);
            total_bytes = stats->get_int(1);
        }
    }
    if (auto cached = cache.find(kind, count, total_bytes, generation)) return cached;

    // The joins leave out vectors whose tag or cluster is inactive; chunk vectors are taken
    // without looking at their parent. An unknown kind fails here, before anything is stored under
    // it.
    const char* sql = nullptr;
    if (kind == "mem_tag")
        sql = "SELECT e.parent_id, e.vector FROM embeddings e JOIN mem_tags t ON t.id = e.parent_id "
              "WHERE e.parent_kind = 'mem_tag' AND t.is_active = 1";
    else if (kind == "mem_cluster")
        sql = "SELECT e.parent_id, e.vector FROM embeddings e JOIN mem_clusters c ON c.id = e.parent_id "
              "WHERE e.parent_kind = 'mem_cluster' AND c.is_active = 1";
    else if (kind == "mem_chunk")
        sql = "SELECT e.parent_id, e.vector FROM embeddings e WHERE e.parent_kind = 'mem_chunk'";
    else
        return fail("unknown embedding kind: " + kind);

    auto stmt = conn.prepare(sql);
    if (!stmt) return fail("prepare: " + stmt.error());
    auto rows = std::make_shared<ScannedVectors>();
    bool first = true;
    while (true) {
        auto has = stmt->step();
        if (!has) return fail((first ? "query: " : "read row: ") + has.error());
        first = false;
        if (!*has) break;
        // A NULL vector is let through: its length is 0, so it becomes an empty vector whose
        // similarity to any question is 0. Other non-blob types fail the whole scan, and a failed
        // scan stores nothing in the cache.
        if (stmt->column_type(1) != SQLITE_BLOB && !stmt->is_null(1))
            return fail("read row: " + stmt->invalid_column_type(1));
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->handle(), 1));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt->handle(), 1));
        if (length % 4 != 0) return fail("blob length " + std::to_string(length) + " is not a multiple of 4");
        Vector v(length / 4);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The floats are stored low byte first and put together by shifts, so the result does
            // not depend on the machine's byte order. Bytes 00 00 80 3F become 0x3F800000, which
            // is 1.0. The casts come before the shifts because a byte promoted to int could
            // overflow when shifted by 24.
            std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                                 static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
            std::memcpy(&v[i], &bits, 4);
        }
        rows->emplace_back(stmt->get_text(0), std::move(v));
    }
    std::shared_ptr<const ScannedVectors> shared = rows;
    cache.store(kind, EmbeddingScanCache::Entry{shared, count, total_bytes, generation});
    return shared;
}

// A plain dot product over the shared length: components past the shorter vector are ignored.
// Nothing is normalised here, so the result is a cosine only when both vectors have unit length,
// as (0.6, 0.8) and (0.8, 0.6) do, giving 0.96.
float overlap_similarity(const Vector& query, const Vector& stored) {
    const std::size_t n = std::min(query.size(), stored.size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) dot += query[i] * stored[i];
    return dot;
}

// Sorts positions instead of the pairs, so no strings are moved. Equal scores keep their input
// order, and a k larger than the input returns everything.
std::vector<WeightedTag> top_k_by_similarity(const std::vector<std::pair<std::string, float>>& scored, std::uint64_t k) {
    std::vector<std::size_t> order(scored.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scored[a].second > scored[b].second; });
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
    std::vector<WeightedTag> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(WeightedTag{scored[order[i]].first, scored[order[i]].second});
    return out;
}

namespace {

Result<std::vector<WeightedTag>> retained_top(db::Connection& conn, EmbeddingScanCache& cache, const std::string& kind,
                                              const Vector& query, float min_sim, std::uint64_t k) {
    auto rows = QTRY(scan_embeddings(conn, cache, kind));
    std::vector<std::pair<std::string, float>> scored;
    for (const auto& [id, v] : *rows) {
        float sim = overlap_similarity(query, v);
        // The floor is inclusive. A NaN similarity fails this comparison and is dropped, which
        // matters because NaN would break the ordering the sort relies on.
        if (min_sim <= sim) scored.emplace_back(id, sim);
    }
    return top_k_by_similarity(scored, k);
}

}  // namespace

// Direct tags start with their own similarity; each chosen cluster then offers its active members
// membership times cluster similarity. A tag keeps its largest value, not the sum: 0.50 direct
// against 0.9 x 0.80 gives 0.72, and a later offer of 0.60 changes nothing. Cluster members are
// added after the top-tag cut, so the result can hold more tags than that limit.
Result<StageAResult> stage_a_weight_tags(const Vector& query, db::Connection& conn, const StageAParams& params,
                                         EmbeddingScanCache& cache) {
    auto direct = QTRY(retained_top(conn, cache, "mem_tag", query, params.min_tag_sim, params.top_tags_stage_a));
    auto clusters = QTRY(retained_top(conn, cache, "mem_cluster", query, params.min_cluster_sim, params.top_clusters_stage_a));

    // Insertion order is kept, so equal weights come out in a repeatable order.
    std::vector<WeightedTag> weights = direct;
    // Maps a tag id to its position in weights. Positions hold while weights only grows at the
    // end, so the final sort has to come after the last lookup.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < weights.size(); ++i) index.emplace(weights[i].id, i);

    for (const auto& cluster : clusters) {
        auto stmt = conn.prepare(
            "SELECT mtc.tag_id, mtc.weight FROM mem_tag_clusters mtc JOIN mem_tags t ON t.id = mtc.tag_id "
            "WHERE mtc.cluster_id = ?1 AND t.is_active = 1");
        if (!stmt) return fail("prepare: " + stmt.error());
        stmt->bind(1, cluster.id);
        std::vector<std::pair<std::string, float>> members;
        bool first = true;
        while (true) {
            auto has = stmt->step();
            if (!has) return fail((first ? "query cluster memberships: " : "collect cluster memberships: ") + has.error());
            first = false;
            if (!*has) break;
            if (stmt->column_type(0) != SQLITE_TEXT)
                return fail("collect cluster memberships: " + stmt->invalid_column_type(0));
            if (stmt->column_type(1) != SQLITE_FLOAT && stmt->column_type(1) != SQLITE_INTEGER)
                return fail("collect cluster memberships: " + stmt->invalid_column_type(1));
            members.emplace_back(stmt->get_text(0), static_cast<float>(stmt->get_double(1)));
        }
        for (const auto& [tag_id, membership] : members) {
            // weights.size() is the position a new tag is about to take, so the push must follow
            // directly. It starts at 0, so a product of zero or less leaves the tag in the list
            // with weight 0.
            auto [it, inserted] = index.try_emplace(tag_id, weights.size());
            if (inserted) weights.push_back(WeightedTag{tag_id, 0.0f});
            float product = membership * cluster.weight;
            if (product > weights[it->second].weight) weights[it->second].weight = product;
        }
    }
    std::stable_sort(weights.begin(), weights.end(), [](const WeightedTag& a, const WeightedTag& b) { return a.weight > b.weight; });
    return StageAResult{std::move(weights), std::move(clusters)};
}

}  // namespace quorlen::memory
