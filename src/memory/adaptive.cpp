#include "memory/adaptive.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_set>

#include "core/log.h"
#include "core/uuid.h"
#include "db/db_state.h"
#include "llm/chat_template.h"
#include "llm/llama_binary.h"
#include "llm/llm_log.h"
#include "llm/local_runner.h"
#include "memory/prompts.h"
#include "memory/suggestions.h"
#include "memory/text.h"

namespace quorlen::memory {

namespace {

constexpr std::int64_t kGateSeconds = 7 * 86400;
constexpr std::size_t kMaxKept = 5;
constexpr std::size_t kChunkBytes = 300;
constexpr std::size_t kMaxInterests = 15;
constexpr std::size_t kTagsPerInterest = 5;
constexpr std::uint32_t kAnswerTokens = 800;
constexpr std::uint64_t kModelSeconds = 90;

// The first `limit` bytes, moved back to the start of a character cut in two.
std::string cut_bytes(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

template <class T>
std::string join(const std::vector<T>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

db::DbState* db_state(const lib::AppHandle& app) { return app.states().get<db::DbState>(); }

struct Vocabulary {
    std::optional<MemUserProfile> profile;
    std::vector<MemCluster> clusters;
    std::vector<MemInterest> interests;
    std::vector<MemTag> tags;
};

Result<Vocabulary> read_vocabulary(db::Connection& conn) {
    Vocabulary v;
    v.profile = QTRY(read_user_profile(conn));
    v.clusters = QTRY(cluster_list_active(conn));
    v.interests = QTRY(list_active_interests(conn));
    v.tags = QTRY(list_mem_tags(conn, std::nullopt));
    return v;
}

bool is_rename_or_deprecate(const std::string& kind) { return kind.starts_with("rename_") || kind.starts_with("deprecate_"); }

std::optional<std::string> text_member(const Json& data, const char* key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The same change was rejected within the last 30 days: same kind and the same target (the
// existing row for renames and deprecations, the name otherwise), compared byte for byte.
bool recently_rejected(const AdaptiveSuggestion& s, const std::vector<MemSuggestion>& rejected) {
    const char* key = is_rename_or_deprecate(s.kind) ? "existing_id" : "name";
    auto target = text_member(s.data, key);
    if (!target) return false;
    for (const auto& r : rejected) {
        if (r.kind != s.kind) continue;
        auto data = parse_json(r.data_json);
        if (!data) continue;
        auto other = text_member(*data, key);
        if (other && *other == *target) return true;
    }
    return false;
}

const std::vector<std::string>& accepted_kinds(float stability) {
    static const std::vector<std::string> additive = {"add_tag", "add_cluster", "add_interest"};
    static const std::vector<std::string> all = {"add_interest", "add_cluster",   "add_tag",          "rename_tag",
                                                 "rename_cluster", "deprecate_tag", "deprecate_cluster"};
    return stability >= 1.0f ? additive : all;
}

Result<AdaptiveSuggestion> read_suggestion(const Json& item, std::size_t index) {
    auto where = " in suggestion " + std::to_string(index);
    AdaptiveSuggestion s;
    const Json* kind = nullptr;
    const Json* data = nullptr;
    const Json* rationale = nullptr;
    if (item.is_array()) {
        if (item.size() != 3)
            return fail("invalid length " + std::to_string(item.size()) + ", expected 3 values (kind, data, rationale)" + where);
        kind = &item[0];
        data = &item[1];
        rationale = &item[2];
    } else if (item.is_object()) {
        auto member = [&](const char* key) -> const Json* {
            auto it = item.find(key);
            return it == item.end() ? nullptr : &*it;
        };
        kind = member("kind");
        data = member("data");
        rationale = member("rationale");
        for (auto [key, value] : {std::pair{"kind", kind}, std::pair{"data", data}, std::pair{"rationale", rationale}})
            if (!value) return fail(std::string("missing field `") + key + "`" + where);
    } else {
        return fail("invalid type: " + json_type_name(item) + ", expected an object or an array" + where);
    }
    if (!kind->is_string()) return fail("invalid type: " + json_type_name(*kind) + ", expected a string for `kind`" + where);
    if (!rationale->is_string())
        return fail("invalid type: " + json_type_name(*rationale) + ", expected a string for `rationale`" + where);
    s.kind = kind->get<std::string>();
    s.data = *data;
    s.rationale = rationale->get<std::string>();
    return s;
}

std::string rfc3339(const std::function<SysTime()>& clock) { return format_rfc3339(clock()); }

}  // namespace

namespace {

// A window of rows read from a random starting row: the draws look at a bounded number of rows
// whatever the size of the memory, where ORDER BY RANDOM() read and sorted every chunk.
constexpr int kDrawWindow = 64;
constexpr int kDraws = 5;

constexpr const char* kRandomDraw =
    "SELECT c.text_content, COALESCE(c.source_kind, 'unknown') FROM "
    "(SELECT rowid, element_id, text_content, source_kind FROM mem_content_chunks WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2) c "
    "WHERE EXISTS (SELECT 1 FROM elements e WHERE e.id = c.element_id AND e.exclude_from_memory = 0) LIMIT 1";
constexpr const char* kOffTopicDraw =
    "SELECT c.text_content, COALESCE(c.source_kind, 'unknown') FROM "
    "(SELECT rowid, id, element_id, text_content, source_kind FROM mem_content_chunks WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2) c "
    "WHERE EXISTS (SELECT 1 FROM elements e WHERE e.id = c.element_id AND e.exclude_from_memory = 0) "
    "AND NOT EXISTS (SELECT 1 FROM mem_chunk_tags ct WHERE ct.chunk_id = c.id) LIMIT 1";

std::int64_t random_between(std::int64_t low, std::int64_t high) {
    if (high <= low) return low;
    std::uint64_t r = 0;
    random_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    return low + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(high - low + 1));
}

}  // namespace

Result<std::vector<SamplePair>> read_adaptive_sample(db::Connection& conn) {
    std::vector<SamplePair> sample;
    std::unordered_set<std::string> taken;
    // Reads the rows of one statement into the sample: the number of rows it gave, or -1 when its
    // first step failed.
    auto take_rows = [&](db::Statement& stmt, bool dedup) -> int {
        int rows = 0;
        while (true) {
            auto has = stmt.step();
            if (!has) return rows == 0 ? -1 : rows;  // a row that cannot be read ends this query's rows, as a skipped row would
            if (!*has) return rows;
            ++rows;
            if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_type(1) != SQLITE_TEXT) continue;
            auto text = stmt.get_text(0);
            if (dedup && taken.contains(text)) continue;
            taken.insert(text);
            sample.emplace_back(std::move(text), stmt.get_text(1));
        }
    };

    // The newest chunks, read backwards along the creation-time index. The element is looked up per
    // chunk: as a join, the planner would walk or filter every element, or sort every chunk.
    {
        auto stmt = QTRY(conn.prepare(
            "SELECT c.text_content, COALESCE(c.source_kind, 'unknown') FROM mem_content_chunks c WHERE EXISTS "
            "(SELECT 1 FROM elements e WHERE e.id = c.element_id AND e.exclude_from_memory = 0) ORDER BY c.created_at DESC LIMIT 10"));
        if (take_rows(stmt, false) < 0) return fail("recent chunks");
    }

    // Two subqueries: MIN and MAX together in one would read every row.
    auto bounds = QTRY(conn.prepare("SELECT (SELECT MIN(rowid) FROM mem_content_chunks), (SELECT MAX(rowid) FROM mem_content_chunks)"));
    if (!QTRY(bounds.step()) || bounds.column_type(0) == SQLITE_NULL) return sample;
    const std::int64_t low = bounds.get_int(0);
    const std::int64_t high = bounds.get_int(1);

    // Random chunks, then chunks without a tag: each draw starts at a random row and takes the first
    // fitting one in its window, going round to the first row when the window ends empty.
    for (auto [label, sql] : {std::pair{"random chunks", kRandomDraw}, std::pair{"off-topic chunks", kOffTopicDraw}}) {
        auto stmt = QTRY(conn.prepare(sql));
        for (int draw = 0; draw < kDraws; ++draw) {
            for (std::int64_t from : {random_between(low, high), low}) {
                (void)stmt.reset();
                stmt.bind(1, from).bind(2, kDrawWindow);
                int rows = take_rows(stmt, true);
                if (rows < 0) return fail(label);
                if (rows > 0) break;
            }
        }
    }
    return sample;
}

Json to_json(const AdaptiveRunResult& r) {
    return Json{{"suggestionsProposed", r.suggestions_proposed},
                {"suggestionsDeduped", r.suggestions_deduped},
                {"skippedReason", r.skipped_reason ? Json(*r.skipped_reason) : Json(nullptr)}};
}

std::optional<std::string> adaptive_gate_skip_reason(const std::optional<std::string>& stored_value, SysTime now) {
    if (!stored_value) return std::nullopt;
    auto value = parse_json(*stored_value);
    // Numbers, booleans and the rest never read as a time: only a JSON string can hold one.
    if (!value || !value->is_string()) return std::nullopt;
    auto last = parse_rfc3339(value->get<std::string>());
    if (!last) return std::nullopt;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    if (elapsed >= kGateSeconds) return std::nullopt;
    auto days = elapsed / 86400;
    return "last run was " + std::to_string(days) + " day(s) ago \u2014 next run in " + std::to_string(7 - days) + " day(s)";
}

AdaptivePromptBlocks adaptive_prompt_blocks(const std::optional<MemUserProfile>& profile, const std::vector<MemCluster>& clusters,
                                            const std::vector<MemInterest>& interests, const std::vector<MemTag>& tags,
                                            const std::vector<SamplePair>& sample, float stability) {
    AdaptivePromptBlocks b;
    b.profile_summary = profile ? "Identity: " + profile->identity_descriptor + "\nDomains: " + profile->primary_domains
                                : "No profile set up yet.";

    std::vector<std::string> lines;
    for (const auto& c : clusters) lines.push_back("- id: " + c.id + "  name: \"" + c.display_name + "\"");
    b.current_clusters = lines.empty() ? "(no active clusters)" : join(lines, "\n");

    std::vector<std::string> blocks;
    for (std::size_t i = 0; i < interests.size() && i < kMaxInterests; ++i) {
        const auto& interest = interests[i];
        std::vector<std::string> names;
        for (const auto& t : tags) {
            if (names.size() == kTagsPerInterest) break;
            if (t.interest_id == interest.id) names.push_back(t.display_name);
        }
        blocks.push_back("Interest: " + interest.display_name + " (id: " + interest.id + ")\n  Tags: " +
                         (names.empty() ? std::string("(none)") : join(names, ", ")));
    }
    b.interests_and_tags = join(blocks, "\n\n");

    std::vector<std::string> entries;
    for (std::size_t i = 0; i < sample.size(); ++i)
        entries.push_back("[" + std::to_string(i) + "] (" + sample[i].second + ") " + cut_bytes(sample[i].first, kChunkBytes));
    b.recent_chunks = join(entries, "\n\n");

    // A stability that is not a number counts as open.
    b.stability_hint = !(stability >= 0.4f) ? "open" : stability < 0.9f ? "moderate" : "conservative";
    return b;
}

std::string fill_adaptive_prompt(std::string template_text, const AdaptivePromptBlocks& blocks) {
    auto text = replace_all(std::move(template_text), "{profile_summary}", blocks.profile_summary);
    text = replace_all(std::move(text), "{current_clusters}", blocks.current_clusters);
    text = replace_all(std::move(text), "{interests_and_tags}", blocks.interests_and_tags);
    text = replace_all(std::move(text), "{recent_chunks}", blocks.recent_chunks);
    return replace_all(std::move(text), "{stability_hint}", blocks.stability_hint);
}

Result<std::vector<AdaptiveSuggestion>> parse_adaptive_response(std::string_view json_text) {
    JsonReadOptions strict;
    strict.allow_duplicate_keys = false;
    auto root = QTRY(parse_json(json_text, strict));
    if (!root.is_object()) return fail("invalid type: " + json_type_name(root) + ", expected an object");
    auto it = root.find("suggestions");
    if (it == root.end()) return fail("missing field `suggestions`");
    if (!it->is_array()) return fail("invalid type: " + json_type_name(*it) + ", expected an array for `suggestions`");
    std::vector<AdaptiveSuggestion> out;
    for (std::size_t i = 0; i < it->size(); ++i) out.push_back(QTRY(read_suggestion((*it)[i], i)));
    return out;
}

Result<AdaptiveRunResult> run_adaptive_update(const lib::AppHandle& app, bool force, const std::function<SysTime()>& clock) {
    auto* db = db_state(app);
    if (!db) return fail("db lock: the database is not open");
    auto lock = [&]() -> Result<Guarded<db::Connection>::Lock> {
        auto conn = db->conn.lock();
        if (!conn) return fail(std::string("db lock: ") + conn.error());
        return conn;
    };

    if (!force) {
        std::optional<std::string> stamp;
        {
            // A poisoned lock or a failed read counts as never run: the pass goes ahead and
            // meets the lock again below.
            auto conn = db->conn.lock();
            if (conn) {
                auto value = (*conn)->query_text("SELECT value FROM app_settings WHERE key = ?1", kLastAdaptiveRunKey);
                if (value && *value) stamp = **value;
            }
        }
        if (auto reason = adaptive_gate_skip_reason(stamp, clock())) return AdaptiveRunResult{0, 0, *reason};
    }

    Vocabulary vocabulary;
    {
        auto conn = QTRY(lock());
        vocabulary = QTRY(read_vocabulary(*conn));
    }
    float stability = vocabulary.profile ? vocabulary.profile->stability : 0.5f;

    std::vector<SamplePair> sample;
    {
        auto conn = QTRY(lock());
        sample = QTRY(read_adaptive_sample(*conn));
    }
    if (sample.empty()) return AdaptiveRunResult{0, 0, std::string("no chunks in database yet")};

    // The model is looked for only once there is something to show it: an empty memory is
    // reported as such, whether a local model is set up or not. The sample is bounded, so a pass
    // without a model costs a few reads.
    if (!llm::find_local_model_file(app)) return fail("adaptive LLM: Local model not found");
    if (!llm::find_local_engine(app)) return fail("adaptive LLM: llama-completion/llama-cli binary not found");

    auto blocks = adaptive_prompt_blocks(vocabulary.profile, vocabulary.clusters, vocabulary.interests, vocabulary.tags, sample,
                                         stability);
    auto prompt = fill_adaptive_prompt(resolve_prompt_template(app, "adaptive_update"), blocks);
    const PromptDefinition* definition = find_prompt("adaptive_update");

    auto* llm_state = app.states().get<llm::LlmState>();
    if (!llm_state) return fail("adaptive LLM: the local model service is not set up");
    auto output = llm::run_local_completion(app, definition ? definition->system_text : std::string(), prompt, kAnswerTokens,
                                            kModelSeconds, kAdaptiveTokenEvent, *llm_state);
    if (!output) return fail("adaptive LLM: " + output.error());

    auto found = llm::extract_json_from_reply(*output);
    if (!found) return fail("no JSON in adaptive LLM output");
    auto proposals = parse_adaptive_response(*found);
    if (!proposals) return fail("parse adaptive JSON: " + proposals.error());

    const auto& kinds = accepted_kinds(stability);
    std::vector<AdaptiveSuggestion> kept;
    for (auto& p : *proposals) {
        if (kept.size() == kMaxKept) break;
        if (std::find(kinds.begin(), kinds.end(), p.kind) != kinds.end()) kept.push_back(std::move(p));
    }

    std::vector<MemSuggestion> rejected;
    {
        auto conn = QTRY(lock());
        rejected = QTRY(load_recently_rejected(*conn));
    }
    std::vector<AdaptiveSuggestion> fresh;
    for (auto& s : kept)
        if (!recently_rejected(s, rejected)) fresh.push_back(std::move(s));

    AdaptiveRunResult result;
    result.suggestions_deduped = kept.size() - fresh.size();
    {
        auto conn = QTRY(lock());
        // Each insert stands alone: what was stored before a failure stays pending for review.
        for (const auto& s : fresh) {
            std::string data_json;
            try {
                data_json = dump_json(s.data);
            } catch (const std::exception&) {
                return fail("serialize data_json");
            }
            auto inserted = conn->execute(
                "INSERT INTO mem_suggestions (id, kind, data_json, rationale, status, proposed_at) "
                "VALUES (?1, ?2, ?3, ?4, 'pending', ?5)",
                uuid_v4(), s.kind, data_json, s.rationale, rfc3339(clock));
            if (!inserted) return fail("insert_suggestion");
            ++result.suggestions_proposed;
        }
        std::string stamp;
        try {
            stamp = dump_json(Json(rfc3339(clock)));
        } catch (const std::exception&) {
            return fail("encode setting value");
        }
        if (!conn->execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                           kLastAdaptiveRunKey, stamp))
            return fail("write_setting");
    }
    return result;
}

void start_adaptive_loop(lib::AppHandle& app) {
    // The timer only starts passes: each runs on a thread of the blocking pool, which grows for
    // it, so the model run holds up neither the timer, the CPU-sized pool nor any command; and
    // the runtime's shut-down waits for it, so a pass never outlives the states it reads. A tick
    // that finds the previous pass still running lets it finish rather than start a second one.
    auto busy = std::make_shared<std::atomic<bool>>(false);
    lib::AppHandle handle = app;
    app.runtime().every(std::chrono::seconds(3600), MissedTick::Delay, [handle, busy] {
        if (busy->exchange(true)) return;
        bool started = handle.runtime().spawn_blocking([handle, busy] {
            if (auto r = run_adaptive_update(handle, false); !r) log::warn("quorlen_desktop_lib", "Adaptive loop error: {}", r.error());
            busy->store(false);
        });
        if (!started) busy->store(false);
    });
}

}  // namespace quorlen::memory
