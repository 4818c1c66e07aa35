/*
 * Converts the Bounds record between settings rows, JSON and C++ fields, and checks its values.
 * One table of member pointers drives all conversions: each walks the entries and lets std::visit
 * pick the code for the field's type. Loading and JSON reading check only form and type; ranges
 * and relations between fields are checked by validate_bounds, which the caller has to run itself.
 * Numbers are stored as text, so the writer and the parsers here have to agree on the format.
 */
#include "memory/profile/bounds.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "core/json_fields.h"

namespace quorlen::memory::profile {
namespace {

// One bound: its field, JSON key, settings key and the name its messages use. The table is the
// one description of the record; the reader, the writers and load_bounds walk it.
using Member = std::variant<std::int64_t Bounds::*, float Bounds::*, std::string Bounds::*, bool Bounds::*>;
struct BoundField {
    Member member;
    const char* json_key;
    const char* settings_key;
};

// Positions matter: kSaveOrder refers to entries by index, and the array form of the JSON follows
// this order. A new entry also needs its index in kSaveOrder, or save_bounds never writes it, and
// the count in the length message of bounds_from_json has to follow.
const std::array<BoundField, 19> kFields{{
    {&Bounds::max_interests, "maxInterests", "mem.bounds.max_interests"},
    {&Bounds::target_interests, "targetInterests", "mem.bounds.target_interests"},
    {&Bounds::max_clusters, "maxClusters", "mem.bounds.max_clusters"},
    {&Bounds::target_clusters, "targetClusters", "mem.bounds.target_clusters"},
    {&Bounds::max_tags_per_interest, "maxTagsPerInterest", "mem.bounds.max_tags_per_interest"},
    {&Bounds::target_tags_per_interest, "targetTagsPerInterest", "mem.bounds.target_tags_per_interest"},
    {&Bounds::max_total_tags, "maxTotalTags", "mem.bounds.max_total_tags"},
    {&Bounds::max_clusters_per_tag, "maxClustersPerTag", "mem.bounds.max_clusters_per_tag"},
    {&Bounds::top_tags_final, "topTagsFinal", "mem.retrieval.top_tags_final"},
    {&Bounds::stage_b_mode, "stageBMode", "mem.retrieval.stage_b_mode"},
    {&Bounds::hybrid_enabled, "hybridEnabled", "mem.hybrid.enabled"},
    {&Bounds::hybrid_trigger_threshold, "hybridTriggerThreshold", "mem.hybrid.trigger_threshold"},
    {&Bounds::top_chunks, "topChunks", "mem.retrieval.top_chunks"},
    {&Bounds::cluster_bonus_coefficient, "clusterBonusCoefficient", "mem.retrieval.cluster_bonus_coefficient"},
    {&Bounds::context_tokens_local, "contextTokensLocal", "mem.retrieval.context_tokens_local"},
    {&Bounds::stage_b_cloud_provider, "stageBCloudProvider", "mem.retrieval.stage_b_cloud_provider"},
    {&Bounds::context_tokens_cloud, "contextTokensCloud", "mem.retrieval.context_tokens_cloud"},
    {&Bounds::recency_half_life_days, "recencyHalfLifeDays", "mem.retrieval.recency_half_life_days"},
    {&Bounds::strength_threshold, "strengthThreshold", "mem.retrieval.strength_threshold"},
}};

// save_bounds writes the integers first, then the texts, the flag and the floats.
constexpr std::array<int, 19> kSaveOrder{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 14, 16, 9, 15, 10, 11, 13, 17, 18};

// Gives the text that load_bounds can read back for each type. decay_t strips the const reference
// from the member's type; without it none of the is_same tests would match and every field would
// be returned as a string.
std::string stored_text(const Bounds& b, const Member& member) {
    return std::visit(
        [&](auto m) -> std::string {
            const auto& v = b.*m;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, float>) return setting_float_text(v);
            else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else return v;
        },
        member);
}

}  // namespace

std::string setting_float_text(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation gets long for tiny values: the smallest positive float, written as 1e-45,
    // takes 47 characters, which still fits.
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    return std::string(buf.data(), end);
}

// Accepts a whole decimal number and nothing around it: "+5" gives 5, while "5 ", " 5" and "5.0"
// give none. from_chars does not take a plus sign, so one is removed first. A number beyond 64
// bits gives none as well, not a clamped value.
std::optional<std::int64_t> parse_setting_int(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+' || (text[0] == '-' && text.size() == 1)) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Takes one leading plus sign, which from_chars would refuse, and then requires the whole text to
// be a number. Exponents are fine: "1e2" gives 100.
std::optional<float> parse_setting_float(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty() || text[0] == '+') return std::nullopt;
    // from_chars takes "nan(...)" too; only the three plain words are numbers here.
    if (text.find('(') != std::string_view::npos) return std::nullopt;
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checked before the error code because an out-of-range number still moves the end past its
    // digits. So "1e50" goes on to the branch below, while "1e50x" and "abc" end here.
    if (end != text.data() + text.size()) return std::nullopt;
    // from_chars leaves value untouched in this case, so the text is read again as a double:
    // "1e-50" fits there and narrows to 0.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the 32-bit range: an infinity or zero with the sign, as rounding gives.
        double d = std::strtod(std::string(text).c_str(), nullptr);
        return static_cast<float>(d);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// Starts from a fresh Bounds and overwrites only what the settings hold, so a missing row keeps
// the initial value. A database error ends the load with no partial result.
Result<Bounds> load_bounds(db::Connection& conn) {
    Bounds b;
    for (const auto& field : kFields) {
        auto stmt = conn.prepare("SELECT value FROM app_settings WHERE key = ?1");
        if (!stmt) return fail(stmt.error());
        stmt->bind(1, field.settings_key);
        auto has = stmt->step();
        if (!has) return fail(has.error());
        if (!*has) continue;
        // SQLite columns can hold values of other types than declared. A value that is not text,
        // such as an integer or NULL, fails the whole load, whereas text that is no number only
        // leaves its field as it was.
        if (stmt->column_type(0) != SQLITE_TEXT) return fail(stmt->invalid_column_type(0));
        const std::string text = stmt->get_text(0);
        std::visit(
            [&](auto m) {
                auto& v = b.*m;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::int64_t>) {
                    if (auto n = parse_setting_int(text)) v = *n;
                } else if constexpr (std::is_same_v<T, float>) {
                    if (auto f = parse_setting_float(text)) v = *f;
                } else if constexpr (std::is_same_v<T, bool>) {
                    // Only "0" and "false" in exactly this spelling switch the flag off; "False"
                    // or "no" leaves it on.
                    v = !(text == "0" || text == "false");
                } else {
                    v = text;
                }
            },
            field.member);
    }
    return b;
}

// Joins no transaction of its own, so several calls are kept or lost together only if the caller
// has opened one.
Status put_app_setting(db::Connection& conn, std::string_view key, std::string_view value) {
    auto r = conn.execute("INSERT OR REPLACE INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))",
                          key, value);
    if (!r) return fail(r.error());
    return {};
}

Status save_bounds(const Bounds& bounds, db::Connection& conn) {
    auto write_all = [&](db::Connection& c) -> Status {
        for (int index : kSaveOrder) {
            const auto& field = kFields[static_cast<std::size_t>(index)];
            QCHECK(put_app_setting(c, field.settings_key, stored_text(bounds, field.member)));
        }
        return {};
    };
    // SQLite does not allow BEGIN inside an open transaction, so the writes join the caller's.
    // After a failure the rows already written are then the caller's to roll back.
    if (conn.in_transaction()) return write_all(conn);
    return db::with_transaction(conn, write_all);
}

// Produces an object with every key that bounds_from_json requires. Floats pass through the same
// codec that reads them back.
Json bounds_to_json(const Bounds& bounds) {
    Json out = Json::object();
    for (const auto& field : kFields) {
        std::visit(
            [&](auto m) {
                const auto& v = bounds.*m;
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, float>) out[field.json_key] = fields::Codec<float>::to_json(v);
                else out[field.json_key] = v;
            },
            field.member);
    }
    return out;
}

// Reads an object by key or an array by position. Either form has to be complete, with no falling
// back to initial values as in load_bounds, and the first field that fails in table order decides
// the error.
Result<Bounds> bounds_from_json(const Json& value) {
    Bounds b;
    auto read_field = [&](const BoundField& field, const Json& v) -> Status {
        return std::visit(
            [&](auto m) -> Status {
                auto& target = b.*m;
                using T = std::decay_t<decltype(target)>;
                fields::ReadContext ctx;
                auto r = fields::Codec<T>::read(v, ctx);
                // Adds the JSON key to the codec's message, so it ends for example in "at
                // `maxClusters`".
                if (!r) return fail(r.error() + " at `" + field.json_key + "`");
                target = std::move(*r);
                return {};
            },
            field.member);
    };
    if (value.is_array()) {
        if (value.size() != kFields.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected struct Bounds with 19 elements");
        for (std::size_t i = 0; i < kFields.size(); ++i) QCHECK(read_field(kFields[i], value[i]));
        return b;
    }
    if (!value.is_object()) return fail("invalid type: " + json_type_name(value) + ", expected struct Bounds");
    // Walks the table, not the input, so keys that the table does not know are ignored.
    for (const auto& field : kFields) {
        auto it = value.find(field.json_key);
        if (it == value.end()) return fail(std::string("missing field `") + field.json_key + "`");
        QCHECK(read_field(field, *it));
    }
    return b;
}

namespace {

// Both ends are allowed: for 3 to 100, the values 3 and 100 pass and 101 gives the message. No
// value means the check passed.
std::optional<std::string> range(const char* name, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value >= low && value <= high) return std::nullopt;
    return fmt::format("{} must be between {} and {}, got {}", name, low, high, value);
}

// NaN fails both comparisons and so counts as outside.
bool unit_range(float v) { return v >= 0.0f && v <= 1.0f; }

}  // namespace

// Returns the message for the first rule broken, or none when all hold. Single values are checked
// before the relations between them, and the product at the end relies on that.
std::optional<std::string> validate_bounds(const Bounds& b) {
    if (auto m = range("max_interests", b.max_interests, 3, 100)) return m;
    if (auto m = range("target_interests", b.target_interests, 3, 50)) return m;
    if (auto m = range("max_clusters", b.max_clusters, 2, 50)) return m;
    if (auto m = range("target_clusters", b.target_clusters, 2, 30)) return m;
    if (auto m = range("max_tags_per_interest", b.max_tags_per_interest, 2, 25)) return m;
    if (auto m = range("target_tags_per_interest", b.target_tags_per_interest, 2, 15)) return m;
    if (auto m = range("max_total_tags", b.max_total_tags, 20, 1000)) return m;
    if (auto m = range("max_clusters_per_tag", b.max_clusters_per_tag, 1, 10)) return m;
    if (auto m = range("top_tags_final", b.top_tags_final, 1, 50)) return m;
    const auto& provider = b.stage_b_cloud_provider;
    if (provider != "anthropic" && provider != "openai" && provider != "google")
        return "stage_b_cloud_provider must be 'anthropic', 'openai', or 'google'; got '" + provider + "'";
    if (b.context_tokens_cloud < 500 || b.context_tokens_cloud > 128000)
        return fmt::format("context_tokens_cloud must be between 500 and 128000; got {}", b.context_tokens_cloud);
    const auto& mode = b.stage_b_mode;
    if (mode != "disabled" && mode != "local" && mode != "cloud")
        return "stage_b_mode must be 'disabled', 'local', or 'cloud'; got '" + mode + "'";
    if (!unit_range(b.hybrid_trigger_threshold))
        return "hybrid_trigger_threshold must be between 0.0 and 1.0; got " + setting_float_text(b.hybrid_trigger_threshold);
    if (auto m = range("top_chunks", b.top_chunks, 1, 100)) return m;
    if (auto m = range("context_tokens_local", b.context_tokens_local, 200, 32000)) return m;
    if (!unit_range(b.cluster_bonus_coefficient))
        return "cluster_bonus_coefficient must be between 0.0 and 1.0; got " +
               setting_float_text(b.cluster_bonus_coefficient);
    // The negated form also refuses NaN, which a test for <= 0 would let through.
    if (!(b.recency_half_life_days > 0.0f))
        return "recency_half_life_days must be > 0; got " + setting_float_text(b.recency_half_life_days);
    if (!unit_range(b.strength_threshold))
        return "strength_threshold must be between 0.0 and 1.0; got " + setting_float_text(b.strength_threshold);
    // A target may equal its maximum; only a larger one is refused.
    if (b.target_interests > b.max_interests)
        return fmt::format("target_interests ({}) must be ≤ max_interests ({})", b.target_interests, b.max_interests);
    if (b.target_clusters > b.max_clusters)
        return fmt::format("target_clusters ({}) must be ≤ max_clusters ({})", b.target_clusters, b.max_clusters);
    if (b.target_tags_per_interest > b.max_tags_per_interest)
        return fmt::format("target_tags_per_interest ({}) must be ≤ max_tags_per_interest ({})",
                           b.target_tags_per_interest, b.max_tags_per_interest);
    // Cannot overflow, because the ranges above limit it to 50 × 15 = 750. With 20 interests of 6
    // tags each the product is 120: a max_total_tags of 120 passes, 100 is refused.
    const std::int64_t product = b.target_interests * b.target_tags_per_interest;
    if (product > b.max_total_tags)
        return fmt::format(
            "target_interests ({}) × target_tags_per_interest ({}) = {} exceeds max_total_tags ({}) — lower the "
            "targets or raise the total tag limit",
            b.target_interests, b.target_tags_per_interest, product, b.max_total_tags);
    return std::nullopt;
}

}  // namespace quorlen::memory::profile
