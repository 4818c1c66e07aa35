// The name rules, the JSON number forms and the memory bounds (stored text, JSON form, checks).
#include <cmath>
#include <limits>

#include "core/utf8.h"
#include "memory/profile/bounds.h"
#include "memory/profile/names.h"
#include "memory/profile/vocabulary.h"
#include "profile_fixture.h"

namespace quorlen::memory::profile::testing {
namespace {

// A run of other characters becomes one underscore, and none is left at the ends: "R&D / Ops"
// gives `r_d_ops`. Letters and digits of any script stay, and full-width digits are not turned
// into ASCII. A name made only of separators ends up empty, so callers must be ready for that.
TEST(ProfileNames, NormalizeName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Machine Learning", "machine_learning"}, {"  Deep--Work!! ", "deep_work"}, {"R&D / Ops", "r_d_ops"},
        {"Café Noir", "café_noir"}, {"snake__case__Name", "snake_case_name"}, {"---", ""}, {"", ""},
        // The full lower-case mapping with its context: a final sigma stays final.
        {"ΟΔΟΣ Α", "οδος_α"}, {"Ünïcode ２０２６", "ünïcode_２０２６"}, {"Ⅻ roman", "ⅻ_roman"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_name(in), out) << in;
}

TEST(ProfileNames, DisplayNameAndWords) {
    // Underscores and hyphens both separate words. Only the first letter of a word is changed, so
    // "AI" keeps its capitals.
    EXPECT_EQ(to_display_name("return_to_office"), "Return To Office");
    EXPECT_EQ(to_display_name("AI-tools"), "AI Tools");
    EXPECT_EQ(to_display_name("straße größe"), "Straße Größe");
    EXPECT_EQ(to_display_name("ßeta"), "SSeta") << "the upper-case form may be longer";
    EXPECT_EQ(to_display_name(" -_ "), "");
    // Ideographic and em spaces are trimmed at the ends just like ASCII ones, while the space
    // between x and y stays.
    EXPECT_EQ(quorlen::trim_unicode_white_space("\u3000 x y\u2003"), "x y");
    // Commas, spaces and hyphens split, digits belong to a word, and lower-casing covers Greek
    // too.
    EXPECT_EQ(lower_words("Kubernetes,CLUSTER 42x-ΣΟΦΙΑ"), (std::vector<std::string>{"kubernetes", "cluster", "42x", "σοφια"}));
}

TEST(ProfileJson, FloatsAndNulls) {
    // The initializers go by position, so a field added or moved in the struct changes what these
    // values mean.
    InterestRow row{"i", "n", "N", "d", 0.7f, "user_declared", 1, std::nullopt, "t", "t"};
    // 0.7f must appear as 0.7. Widened to double without care it would print as 0.699999988079071.
    EXPECT_EQ(dump_json(to_json(row)),
              R"({"id":"i","name":"n","displayName":"N","description":"d","weight":0.7,"source":"user_declared","isActive":1,"embeddingId":null,"createdAt":"t","updatedAt":"t"})");
    row.weight = 1.0f;
    // A whole number keeps its ".0", so a reader can still tell the field is a float.
    EXPECT_EQ(dump_json(to_json(row)["weight"]), "1.0");
    row.weight = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(to_json(row)["weight"].is_null()) << "a non-finite weight is written as null";
}

TEST(ProfileBounds, DefaultsStoredFormsAndReading) {
    quorlen::testing::MigratedDb db;
    auto conn = db.lock();
    // Nothing has been saved yet, so the values read here are the built-in defaults.
    const Bounds defaults = load_bounds(*conn).value();
    EXPECT_EQ(dump_json(bounds_to_json(defaults)),
              R"({"maxInterests":30,"targetInterests":12,"maxClusters":20,"targetClusters":8,"maxTagsPerInterest":10,"targetTagsPerInterest":5,"maxTotalTags":250,"maxClustersPerTag":4,"topTagsFinal":6,"stageBMode":"local","hybridEnabled":true,"hybridTriggerThreshold":0.5,"topChunks":10,"clusterBonusCoefficient":0.15,"contextTokensLocal":2500,"stageBCloudProvider":"anthropic","contextTokensCloud":8000,"recencyHalfLifeDays":90.0,"strengthThreshold":0.3})");

    ASSERT_TRUE(save_bounds(defaults, *conn));
    // A missing row shows up as "?", which matches none of the expected values.
    auto stored = [&](const char* key) { return conn->query_text("SELECT value FROM app_settings WHERE key = ?1", key).value().value_or("?"); };
    // Stored text uses the short form "90", whereas the JSON form of the same value is 90.0.
    EXPECT_EQ(stored("mem.retrieval.recency_half_life_days"), "90");
    EXPECT_EQ(stored("mem.retrieval.cluster_bonus_coefficient"), "0.15");
    EXPECT_EQ(stored("mem.retrieval.stage_b_mode"), "local");
    EXPECT_EQ(stored("mem.hybrid.enabled"), "true");
    // One row for each of the 19 fields in the JSON above.
    EXPECT_EQ(conn->query_int("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'mem.%'").value(), 19);

    struct Case {
        const char* key;
        const char* text;
        std::function<bool(const Bounds&)> check;
    };
    // Numbers must fill the whole text: "12abc", " 12" and "12.0" fall back to the default 10,
    // while a sign is allowed. Loading does not check ranges or modes, so -3, Infinity and "Cloud"
    // come through as stored. For the switch, "0" and "false" mean off; "FALSE" and empty text
    // leave it on.
    const Case cases[] = {
        {"mem.retrieval.top_chunks", "12abc", [](const Bounds& b) { return b.top_chunks == 10; }},
        {"mem.retrieval.top_chunks", " 12", [](const Bounds& b) { return b.top_chunks == 10; }},
        {"mem.retrieval.top_chunks", "12.0", [](const Bounds& b) { return b.top_chunks == 10; }},
        {"mem.retrieval.top_chunks", "+12", [](const Bounds& b) { return b.top_chunks == 12; }},
        {"mem.retrieval.top_chunks", "-3", [](const Bounds& b) { return b.top_chunks == -3; }},
        {"mem.hybrid.enabled", "0", [](const Bounds& b) { return !b.hybrid_enabled; }},
        {"mem.hybrid.enabled", "false", [](const Bounds& b) { return !b.hybrid_enabled; }},
        {"mem.hybrid.enabled", "FALSE", [](const Bounds& b) { return b.hybrid_enabled; }},
        {"mem.hybrid.enabled", "", [](const Bounds& b) { return b.hybrid_enabled; }},
        {"mem.retrieval.recency_half_life_days", "soon", [](const Bounds& b) { return b.recency_half_life_days == 90.0f; }},
        {"mem.retrieval.recency_half_life_days", "45", [](const Bounds& b) { return b.recency_half_life_days == 45.0f; }},
        {"mem.retrieval.recency_half_life_days", "1e1", [](const Bounds& b) { return b.recency_half_life_days == 10.0f; }},
        {"mem.retrieval.recency_half_life_days", "Infinity", [](const Bounds& b) { return std::isinf(b.recency_half_life_days); }},
        {"mem.retrieval.stage_b_mode", "Cloud", [](const Bounds& b) { return b.stage_b_mode == "Cloud"; }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(put_app_setting(*conn, c.key, c.text));
        EXPECT_TRUE(c.check(load_bounds(*conn).value())) << c.key << " = '" << c.text << "'";
        // Puts the defaults back, so a value stored by one case cannot decide the next.
        ASSERT_TRUE(save_bounds(defaults, *conn));
    }
}

TEST(ProfileBounds, SaveIsWholeOrNothing) {
    quorlen::testing::MigratedDb db;
    auto conn = db.lock();
    Bounds changed;
    changed.top_chunks = 42;
    // Stores a full set first, so the failing save has existing rows to overwrite and the old
    // value can be seen to survive.
    ASSERT_TRUE(save_bounds(Bounds{}, *conn));
    // A trigger that refuses the last row makes the save fail midway.
    ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse BEFORE INSERT ON app_settings WHEN NEW.key = "
                           "'mem.retrieval.strength_threshold' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    // In SQLite, RAISE(ABORT) undoes only the failing statement and leaves an open transaction as
    // it is. The earlier rows, with top_chunks = 42 among them, therefore disappear only if the
    // save itself rolls back.
    auto saved = save_bounds(changed, *conn);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "refused");
    EXPECT_EQ(load_bounds(*conn).value().top_chunks, 10) << "the rows before the failing one are rolled back";
}

TEST(ProfileBounds, ReadingAndChecks) {
    Json base = bounds_to_json(Bounds{});
    // Changes one field on a copy, so the cases stay independent and any refusal comes from that
    // field.
    auto with = [&](const char* key, Json value) {
        Json b = base;
        b[key] = std::move(value);
        return b;
    };
    // The "read: " prefix shows which stage refused: reading the JSON, or checking the ranges
    // afterwards.
    auto message = [](const Json& b) -> std::string {
        auto read = bounds_from_json(b);
        if (!read) return "read: " + read.error();
        return validate_bounds(*read).value_or("ok");
    };
    Json extra = base;
    extra["other"] = 1;
    Json missing = base;
    missing.erase("topChunks");
    // A record can also be given as a bare array, matched by position. This relies on `items()`
    // yielding the fields in their declared order, the same order as in the dump above.
    Json as_array = Json::array();
    for (auto& [k, v] : base.items()) as_array.push_back(v);
    // Limits are inclusive: 128000 passes, 128001 does not. An integer field refuses even 30.0,
    // but a float field takes the integer 0, which is then turned down by the check and not by the
    // reader.
    const std::pair<Json, std::string> cases[] = {
        {extra, "ok"},
        {as_array, "ok"},
        {missing, "read: missing field `topChunks`"},
        {with("maxInterests", 30.0), "read: invalid type: floating point `30.0`, expected i64 at `maxInterests`"},
        {with("maxInterests", 0), "max_interests must be between 3 and 100, got 0"},
        {with("contextTokensCloud", 499), "context_tokens_cloud must be between 500 and 128000; got 499"},
        {with("contextTokensCloud", 128000), "ok"},
        {with("contextTokensCloud", 128001), "context_tokens_cloud must be between 500 and 128000; got 128001"},
        {with("stageBMode", "Cloud"), "stage_b_mode must be 'disabled', 'local', or 'cloud'; got 'Cloud'"},
        {with("stageBCloudProvider", "x"), "stage_b_cloud_provider must be 'anthropic', 'openai', or 'google'; got 'x'"},
        {with("hybridTriggerThreshold", 1.5), "hybrid_trigger_threshold must be between 0.0 and 1.0; got 1.5"},
        {with("clusterBonusCoefficient", -0.25), "cluster_bonus_coefficient must be between 0.0 and 1.0; got -0.25"},
        {with("recencyHalfLifeDays", 0), "recency_half_life_days must be > 0; got 0"},
        {with("strengthThreshold", 0.0), "ok"},
        {with("strengthThreshold", 1.0), "ok"},
        {with("topChunks", 101), "top_chunks must be between 1 and 100, got 101"},
        {with("contextTokensLocal", 100), "context_tokens_local must be between 200 and 32000, got 100"},
        {with("targetClusters", 21), "target_clusters (21) must be ≤ max_clusters (20)"},
        {with("targetInterests", 31), "target_interests (31) must be ≤ max_interests (30)"},
        {with("targetTagsPerInterest", 11), "target_tags_per_interest (11) must be ≤ max_tags_per_interest (10)"},
    };
    for (const auto& [bounds, expected] : cases) EXPECT_EQ(message(bounds), expected) << dump_json(bounds);

    Json product = base;
    product["targetInterests"] = 12;
    // Raised along with the target; at the default of 10, a target of 15 would already fail the
    // per-interest check and the product would not be reached.
    product["maxTagsPerInterest"] = 15;
    product["targetTagsPerInterest"] = 15;
    product["maxTotalTags"] = 170;
    EXPECT_EQ(message(product),
              "target_interests (12) × target_tags_per_interest (15) = 180 exceeds max_total_tags (170) — lower the "
              "targets or raise the total tag limit");
    // 12 × 15 = 180 now equals the limit, which is allowed.
    product["maxTotalTags"] = 180;
    EXPECT_EQ(message(product), "ok");
    // Both the count and the mode are wrong here, but just one message comes back.
    Json first_only = with("maxInterests", 0);
    first_only["stageBMode"] = "nope";
    EXPECT_EQ(message(first_only), "max_interests must be between 3 and 100, got 0") << "only the first failing test";
}

class BoundsCommands : public ProfileTest {};

TEST_F(BoundsCommands, SetChecksActiveInterestsAndAnswersTheStoredRecord) {
    for (auto name : {"a", "b", "c", "d"}) add_interest(name);
    Json b = ok("mem_bounds_get");
    // The target is lowered too, because 12 would exceed the new maximum of 3 and be refused for
    // that reason first. Since 3 is the smallest maximum allowed, only the count of active
    // interests is left to object.
    b["targetInterests"] = 3;
    b["maxInterests"] = 3;
    EXPECT_EQ(err("mem_bounds_set", Json{{"bounds", b}}),
              "Cannot set max_interests to 3 — you have 4 active interests. Deprecate some first.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'mem.%'"), 0) << "nothing written";
    // A maximum equal to the four active interests is accepted.
    b["maxInterests"] = 4;
    b["recencyHalfLifeDays"] = 45;
    Json saved = ok("mem_bounds_set", Json{{"bounds", b}});
    EXPECT_EQ(saved["maxInterests"], 4);
    // The integer 45 comes back as 45.0: the answer shows the value as a float, not an echo of the
    // input.
    EXPECT_EQ(dump_json(saved["recencyHalfLifeDays"]), "45.0");
    EXPECT_EQ(ok("mem_bounds_get"), saved);
    // Two elements are too few for the positional form. Only the part of the message naming the
    // argument and the command is checked.
    EXPECT_NE(err("mem_bounds_set", Json{{"bounds", Json::array({1, 2})}}).find("invalid args `bounds` for command `mem_bounds_set`"),
              std::string::npos);
}

}  // namespace
}  // namespace quorlen::memory::profile::testing
