#pragma once
// The nineteen memory bounds: limits of the vocabulary and the settings of retrieval, kept one per
// row in app_settings under their "mem." keys. Readers take the whole record with load_bounds,
// which puts a field's default in place of a missing or unreadable value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"

namespace quorlen::memory::profile {

struct Bounds {
    std::int64_t max_interests = 30;
    std::int64_t target_interests = 12;
    std::int64_t max_clusters = 20;
    std::int64_t target_clusters = 8;
    std::int64_t max_tags_per_interest = 10;
    std::int64_t target_tags_per_interest = 5;
    std::int64_t max_total_tags = 250;
    std::int64_t max_clusters_per_tag = 4;
    std::int64_t top_tags_final = 6;
    std::string stage_b_mode = "local";
    bool hybrid_enabled = true;
    float hybrid_trigger_threshold = 0.5f;
    std::int64_t top_chunks = 10;
    float cluster_bonus_coefficient = 0.15f;
    std::int64_t context_tokens_local = 2500;
    std::string stage_b_cloud_provider = "anthropic";
    std::int64_t context_tokens_cloud = 8000;
    float recency_half_life_days = 90.0f;
    float strength_threshold = 0.3f;
};

// Each field from its row, or its default. The caller holds the DbState lock. Errors are the
// database's own text.
Result<Bounds> load_bounds(db::Connection& conn);
// All nineteen rows in one transaction (or inside the caller's), so a failed save keeps the old
// bounds whole.
Status save_bounds(const Bounds& bounds, db::Connection& conn);
// One INSERT OR REPLACE of a plain-text value.
Status put_app_setting(db::Connection& conn, std::string_view key, std::string_view value);

// The JSON form: camelCase keys in field order, floats in their shortest 32-bit form.
Json bounds_to_json(const Bounds& bounds);
// Object (all keys required, others ignored) or array of the nineteen values in field order.
Result<Bounds> bounds_from_json(const Json& value);
// The tests of mem_bounds_set, in order; the first failing one's message.
std::optional<std::string> validate_bounds(const Bounds& bounds);

// The settings text of a float: shortest decimal that reads back as the same 32-bit value, never
// an exponent, a whole number without a fraction ("90", "0.15").
std::string setting_float_text(float value);
// The readers of stored text; nothing when the text is not a number of that kind.
std::optional<std::int64_t> parse_setting_int(std::string_view text);
std::optional<float> parse_setting_float(std::string_view text);

}  // namespace quorlen::memory::profile
