// The chunks the final tags point at: their scores summed over the chunk tags, a recency and
// cluster-agreement score, and the numbered passages packed under a word budget.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "memory/chunker.h"
#include "memory/profile/bounds.h"
#include "memory/retrieval.h"
#include "memory/text.h"

namespace quorlen::memory {
namespace {

std::string sql_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// A weight as SQL text: never an exponent (SQLite reads it as a number either way, but a NaN or
// infinity would not be a number at all).
std::string weight_text(float weight) {
    if (!std::isfinite(weight)) return "0";
    return profile::setting_float_text(weight);
}

// Digits after an optional "+"; the sign of a year is taken off by the caller.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Json answer_sources_to_json(const std::vector<AnswerSource>& sources) {
    Json out = Json::array();
    for (const auto& s : sources)
        out.push_back(Json{{"sourceN", s.source_n}, {"chunkId", s.chunk_id}, {"elementId", s.element_id},
                           {"kind", s.kind}, {"title", s.title}, {"createdAt", s.created_at}});
    return out;
}

std::string weighted_chunk_tags_sql(float weight) {
    return "SELECT chunk_id, " + weight_text(weight) +
           " * strength FROM mem_chunk_tags WHERE tag_id = ?1 AND strength > 0 ORDER BY chunk_id";
}

namespace {

// Every chunk of the chosen tags with its score, in chunk-id order. The ids sit end to end in one
// text, so that thousands of chunks cost no allocation each.
struct ChunkScores {
    struct Entry {
        std::size_t offset = 0;
        std::size_t size = 0;
        double score = 0.0;
    };
    std::string ids;
    std::vector<Entry> entries;

    std::string_view id(const Entry& e) const { return std::string_view(ids).substr(e.offset, e.size); }
};

// One tag's chunk tags, read in chunk-id order from the covering index. The current row's id is
// SQLite's own text, valid until the statement steps again.
struct TagRows {
    explicit TagRows(db::Statement s) : stmt(std::move(s)) {}

    db::Statement stmt;
    std::string_view id;
    double product = 0.0;
    bool done = false;

    // To the next row whose chunk id is text: one that is not never reached the answers.
    Status advance() {
        while (true) {
            auto has = stmt.step();
            if (!has) return fail("query chunks: " + has.error());
            if (!*has) {
                done = true;
                id = {};
                return {};
            }
            sqlite3_stmt* row = stmt.handle();
            if (sqlite3_column_type(row, 0) != SQLITE_TEXT) continue;
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
            id = std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
            product = sqlite3_column_double(row, 1);
            return {};
        }
    }
};

// Each chunk's sum of weight x strength over the given tags. The products are SQLite's own (the
// weight is the same SQL text the grouped query had), and they are added in the order of the
// tags, as SUM added them in that query: the scores are the same to the last bit. The tags' rows
// come in chunk-id order (SQLite's binary order, which is the bytes' order), so one pass over them
// side by side meets each chunk once, with all of its tags at hand.
Result<ChunkScores> sum_chunk_scores(db::Connection& conn, const std::vector<WeightedTag>& tags) {
    std::vector<TagRows> streams;
    streams.reserve(tags.size());
    for (const auto& tag : tags) {
        auto stmt = conn.prepare(weighted_chunk_tags_sql(tag.weight));
        if (!stmt) return fail("prepare chunk SQL: " + stmt.error());
        stmt->bind(1, tag.id);
        streams.emplace_back(std::move(*stmt));
        QCHECK(streams.back().advance());
    }
    ChunkScores scores;
    while (true) {
        const TagRows* lowest = nullptr;
        for (const auto& s : streams)
            if (!s.done && (!lowest || s.id < lowest->id)) lowest = &s;
        if (!lowest) break;
        ChunkScores::Entry entry{scores.ids.size(), lowest->id.size(), 0.0};
        scores.ids.append(lowest->id);
        const std::string_view id = scores.id(entry);
        for (auto& s : streams) {
            if (s.done || s.id != id) continue;
            entry.score += s.product;
            QCHECK(s.advance());
        }
        scores.entries.push_back(entry);
    }
    return scores;
}

}  // namespace

Result<std::vector<ChunkHit>> query_weighted_chunks(db::Connection& conn, const std::vector<WeightedTag>& tags,
                                                    std::uint64_t top_chunks) {
    std::vector<ChunkHit> hits;
    if (tags.empty()) return hits;
    // The scores come from the chunk tags alone, read from their index; the chunks themselves (and
    // their elements) are read only in score order until enough live ones are found, instead of
    // for every chunk of the chosen tags. Chunks of deleted or excluded elements keep their tags
    // until they are cleaned up; they are passed over before the cut, or they could take every
    // place and push the live passages out.
    auto scores = QTRY(sum_chunk_scores(conn, tags));
    auto& entries = scores.entries;
    // Best first, equal scores by chunk id (as text compares in SQLite), so the order does not
    // depend on the plan. A heap: only the first few are ever taken.
    auto worse = [&scores](const ChunkScores::Entry& a, const ChunkScores::Entry& b) {
        return a.score < b.score || (a.score == b.score && scores.id(a) > scores.id(b));
    };
    std::make_heap(entries.begin(), entries.end(), worse);
    // Deleting a meeting, a card, a document, the note they sit on or its workspace marks that row and leaves
    // the element placing it: its passages leave the answers all the same.
    auto live = conn.prepare(
        "SELECT 1 FROM mem_content_chunks c JOIN elements e ON e.id = c.element_id WHERE c.id = ?1 "
        "AND e.deleted_at IS NULL AND (e.exclude_from_memory = 0 OR e.exclude_from_memory IS NULL) "
        "AND NOT EXISTS (SELECT 1 FROM notes n LEFT JOIN workspaces w ON w.id = n.workspace_id WHERE n.id = e.owner_note_id "
        "AND (n.deleted_at IS NOT NULL OR w.deleted_at IS NOT NULL)) "
        "AND NOT EXISTS (SELECT 1 FROM meetings m WHERE e.element_type = 'meeting' AND m.id = e.source_id "
        "AND m.deleted_at IS NOT NULL) "
        "AND NOT EXISTS (SELECT 1 FROM note_cards nc WHERE e.element_type = 'note_card' AND nc.id = e.source_id "
        "AND nc.deleted_at IS NOT NULL) "
        "AND NOT EXISTS (SELECT 1 FROM documents d WHERE e.element_type = 'document' AND d.id = e.source_id "
        "AND d.deleted_at IS NOT NULL)");
    if (!live) return fail("prepare chunk SQL: " + live.error());
    std::vector<std::pair<std::string, float>> ranked;
    auto end = entries.end();
    while (ranked.size() < top_chunks && end != entries.begin()) {
        std::pop_heap(entries.begin(), end, worse);
        --end;
        const std::string chunk_id(scores.id(*end));
        (void)live->reset();
        live->bind(1, chunk_id);
        auto is_live = live->step();
        if (!is_live) return fail("query chunks: " + is_live.error());
        if (!*is_live) continue;
        ranked.emplace_back(chunk_id, static_cast<float>(end->score));
    }

    auto detail = conn.prepare(std::string("SELECT c.text_content, e.id, COALESCE(NULLIF(c.source_kind, ''), e.element_type), ") +
                               kChunkElementTitle + ", e.created_at FROM mem_content_chunks c " +
                               "JOIN elements e ON e.id = c.element_id " + kChunkTitleJoins +
                               "WHERE c.id = ?1 AND e.deleted_at IS NULL");
    if (!detail) return hits;
    for (auto& [chunk_id, score] : ranked) {
        (void)detail->reset();
        detail->bind(1, chunk_id);
        auto has = detail->step();
        if (!has || !*has) continue;
        bool all_text = true;
        for (int col = 0; col < 5; ++col) all_text = all_text && detail->column_type(col) == SQLITE_TEXT;
        if (!all_text) continue;
        hits.push_back(ChunkHit{std::move(chunk_id), detail->get_text(0), detail->get_text(1), detail->get_text(2),
                                detail->get_text(3), detail->get_text(4), score});
    }
    return hits;
}

float recency_day_value(int year, unsigned month, unsigned day) {
    float value = static_cast<float>(year) * 365.25f;
    value = value + static_cast<float>(month) * 30.44f;
    return value + static_cast<float>(day);
}

float today_day_value(SysTime now) {
    const auto days = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day ymd{days};
    return recency_day_value(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                             static_cast<unsigned>(ymd.day()));
}

float chunk_age_days(std::string_view created_at, float today) {
    constexpr float kUnparseable = 90.0f;
    std::string text(created_at);
    std::replace(text.begin(), text.end(), 'T', ' ');
    std::string_view trimmed = trim_ws(text);
    if (trimmed.size() < 10) return kUnparseable;
    if (trimmed.size() > 10 && is_utf8_continuation(static_cast<unsigned char>(trimmed[10]))) return kUnparseable;
    std::string_view date = trimmed.substr(0, 10);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dash = date.find('-', start);
        parts.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (parts.size() != 3) return kUnparseable;
    std::string_view year_text = parts[0];
    const bool negative = !year_text.empty() && year_text.front() == '-';
    if (negative) year_text.remove_prefix(1);
    auto year = parse_number<std::int32_t>(year_text);
    auto month = parse_number<std::uint32_t>(parts[1]);
    auto day = parse_number<std::uint32_t>(parts[2]);
    if (!year || !month || !day) return kUnparseable;
    const float value = recency_day_value(negative ? -*year : *year, *month, *day);
    return std::max(0.0f, today - value);
}

std::vector<ChunkHit> score_chunks(db::Connection& conn, std::vector<ChunkHit> hits,
                                   const std::vector<WeightedTag>& clusters, const profile::Bounds& bounds, SysTime now) {
    const float today = today_day_value(now);
    const bool bonus_on = bounds.cluster_bonus_coefficient > 0.0f && !clusters.empty();
    std::string cluster_items;
    float mean_similarity = 0.0f;
    if (bonus_on) {
        for (std::size_t i = 0; i < clusters.size(); ++i) {
            if (i) cluster_items += ", ";
            cluster_items += "(" + sql_quoted(clusters[i].id) + ")";
            mean_similarity += clusters[i].weight;
        }
        mean_similarity /= static_cast<float>(clusters.size());
    }

    std::vector<ChunkHit> kept;
    for (auto& hit : hits) {
        const float age = chunk_age_days(hit.created_at, today);
        const float recency = std::exp(-age / bounds.recency_half_life_days);
        // Every chunk kind the chunker writes weighs the same.
        const float kind_factor = 1.0f;
        float bonus = 0.0f;
        if (bonus_on) {
            auto stmt = conn.prepare("WITH mc(cluster_id) AS (VALUES " + cluster_items +
                                     ") SELECT COUNT(DISTINCT mtc.cluster_id) FROM mem_chunk_tags ct "
                                     "JOIN mem_tag_clusters mtc ON mtc.tag_id = ct.tag_id "
                                     "JOIN mc ON mc.cluster_id = mtc.cluster_id WHERE ct.chunk_id = ?1");
            if (stmt) {
                stmt->bind(1, hit.chunk_id);
                auto has = stmt->step();
                const std::int64_t n = has && *has ? stmt->get_int(0) : 0;
                if (n > 0)
                    bonus = mean_similarity * bounds.cluster_bonus_coefficient *
                            std::min(static_cast<float>(n) / 3.0f, 1.0f);
            }
        }
        float score = kind_factor * (recency * hit.score) + bonus;
        if (std::isnan(score)) score = 0.0f;  // a zero half-life must not upset the sort
        if (bounds.strength_threshold > score) continue;
        hit.score = score;
        kept.push_back(std::move(hit));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const ChunkHit& a, const ChunkHit& b) { return a.score > b.score; });
    return kept;
}

PackedContext pack_passages(const std::vector<ChunkHit>& hits, std::uint64_t budget) {
    PackedContext packed;
    std::vector<std::string> passages;
    std::uint64_t n = 1;
    for (const auto& hit : hits) {
        std::string passage = "[Source " + std::to_string(n) + "] \u2014 " + hit.title + " (" + hit.kind + ")\n" + hit.text;
        const std::uint64_t words = count_words(passage);
        // The first passage that does not fit ends the packing, so the sources stay the best ones.
        if (packed.words + words > budget) break;
        passages.push_back(std::move(passage));
        packed.sources.push_back(AnswerSource{n, hit.chunk_id, hit.element_id, hit.kind, hit.title, hit.created_at});
        packed.words += words;
        ++n;
    }
    for (std::size_t i = 0; i < passages.size(); ++i) {
        if (i) packed.context += "\n\n";
        packed.context += passages[i];
    }
    return packed;
}

}  // namespace quorlen::memory
