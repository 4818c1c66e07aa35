// Stage B: a language model narrows the stage-A candidates to the tags that fit the question,
// through the router or through the memory's own cloud client. Every failure falls back to the
// best stage-A candidates.
#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/log.h"
#include "llm/local_route.h"
#include "llm/router.h"
#include "llm/routes.h"
#include "memory/prompts.h"
#include "memory/retrieval.h"
#include "memory/text.h"
#include "net/http_client.h"

namespace quorlen::memory {
namespace {

constexpr const char* kRetrievalStageBLog = "quorlen::memory::retrieval";
constexpr const char* kRerankSystem = "You are a relevance ranking assistant. Return ONLY valid JSON. No prose, no markdown.";

std::vector<WeightedTag> by_relevance(std::vector<WeightedTag> tags) {
    std::stable_sort(tags.begin(), tags.end(), [](const WeightedTag& a, const WeightedTag& b) { return a.weight > b.weight; });
    return tags;
}

float clamp_relevance(double value) {
    if (std::isnan(value)) return 0.0f;
    return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

// {"tags": [{"id": text, "relevance": number}, ...]}, strictly; other keys are ignored.
std::optional<std::vector<WeightedTag>> read_stage_b_answer(const std::string& object_text) {
    auto parsed = parse_json(object_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto tags = parsed->find("tags");
    if (tags == parsed->end() || !tags->is_array()) return std::nullopt;
    std::vector<WeightedTag> out;
    for (const auto& tag : *tags) {
        if (!tag.is_object()) return std::nullopt;
        auto id = tag.find("id");
        auto relevance = tag.find("relevance");
        if (id == tag.end() || !id->is_string() || relevance == tag.end() || !relevance->is_number()) return std::nullopt;
        out.push_back(WeightedTag{id->get<std::string>(), clamp_relevance(relevance->get<double>())});
    }
    return out;
}

// Re-ranks that gave nothing usable, by everything that made the call: the model's route and the
// prompt (question, candidates, count). On a small machine a local re-rank costs seconds to a
// minute, and the same question asked again (a summary pressed again after a failed one) would
// give nothing again; its answer is the stage-A order. Kept per application, the newest few.
class FruitlessReranks {
public:
    bool seen(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_.contains(key);
    }
    void add(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!keys_.insert(key).second) return;
        order_.push_back(key);
        if (order_.size() > kKept) {
            keys_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    static constexpr std::size_t kKept = 64;
    mutable std::mutex mutex_;
    std::deque<std::string> order_;
    std::unordered_set<std::string> keys_;
};

FruitlessReranks& fruitless_reranks(const lib::AppHandle& app) {
    return app.states().manage(std::make_shared<FruitlessReranks>());
}

std::string rerank_key(const lib::AppHandle& app, const std::string& prompt) {
    auto route = llm::resolve_task_route(app, llm::RouterTask::MemoryRetrieval);
    if (!route) return "\n\n" + prompt;
    return route->providerId + "\n" + route->modelId + "\n" + prompt;
}

std::string candidate_block(const std::vector<RerankCandidate>& labels) {
    std::string block;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i) block += "\n\n";
        block += "id: " + labels[i].id + "\nname: " + labels[i].name + "\ndescription: " + labels[i].description;
    }
    return block;
}

}  // namespace

StageBMode parse_stage_b_mode(std::string_view text) {
    if (text == "cloud") return StageBMode::Cloud;
    if (text == "disabled") return StageBMode::Disabled;
    return StageBMode::Local;
}

std::vector<WeightedTag> first_candidates(const std::vector<WeightedTag>& candidates, std::uint64_t n) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, candidates.size()));
    return {candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take)};
}

std::vector<RerankCandidate> load_tag_labels(db::Connection& conn, const std::vector<std::string>& ids) {
    std::vector<RerankCandidate> out;
    for (const auto& id : ids) {
        auto stmt = conn.prepare(
            "SELECT id, COALESCE(display_name, name), COALESCE(description, '')\n"
            "FROM mem_tags WHERE id = ?1 AND is_active = 1");
        if (!stmt) continue;
        stmt->bind(1, id);
        auto has = stmt->step();
        if (!has || !*has) continue;
        out.push_back(RerankCandidate{stmt->get_text(0), stmt->get_text(1), stmt->get_text(2)});
    }
    return out;
}

std::vector<WeightedTag> stage_b_rerank(const lib::AppHandle& app, const std::string& query,
                                        const std::vector<WeightedTag>& candidates,
                                        const std::vector<RerankCandidate>& labels, std::uint64_t top_tags_final) {
    // Too few to be worth a model call: kept whole, not even cut to the final count.
    if (candidates.size() < 3) return candidates;
    const auto fallback = first_candidates(candidates, top_tags_final);

    const auto block = candidate_block(labels);
    const auto top_final = std::to_string(top_tags_final);
    auto prompt = fill_prompt_template(app, "stage_b_reranker",
                                       {{"{user_query}", query}, {"{candidate_tags_block}", block}, {"{top_final_tags}", top_final}});
    auto& fruitless = fruitless_reranks(app);
    const auto key = rerank_key(app, prompt);
    if (fruitless.seen(key)) {
        log::info(kRetrievalStageBLog, "Stage B: this re-rank gave nothing before; using top candidate tags");
        return fallback;
    }
    auto request = llm::one_message_request(llm::RouterTask::MemoryRetrieval, kRerankSystem, std::move(prompt), 512, 0.2f);
    request.responseFormat = llm::ResponseFormat::Json;
    // An empty re-rank already has its answer, the stage-A order: a second engine run for the
    // same question would only make the question (or the summary that asked) wait longer.
    request.noSecondLocalRun = true;
    auto answer = llm::router_complete(app, std::move(request));
    if (!answer) {
        const std::string& text = answer.error();
        if (text.starts_with("BUDGET_WARN:") || text.starts_with("BUDGET_BLOCKED:")) {
            log::info(kRetrievalStageBLog, "Stage B reranker skipped (budget); using top candidate tags");
        } else if (text.starts_with("OFFLINE_FAILURE:")) {
            log::debug(kRetrievalStageBLog, "Stage B reranker queued offline; using top candidate tags");
        } else {
            log::warn(kRetrievalStageBLog, "Stage B: LLM invocation failed ({}); using top candidate tags", text);
            // A run stopped from outside may give its answer next time.
            if (text != llm::kLocalStopped && text.find(net::kRequestCancelled) == std::string::npos) fruitless.add(key);
        }
        return fallback;
    }

    std::vector<WeightedTag> kept;
    if (auto object = llm::extract_json_from_reply(answer->content)) {
        if (auto tags = read_stage_b_answer(*object)) {
            std::unordered_set<std::string> ids;
            for (const auto& c : candidates) ids.insert(c.id);
            for (auto& t : *tags)
                if (ids.contains(t.id)) kept.push_back(std::move(t));
        }
    }
    if (kept.empty()) {
        log::warn(kRetrievalStageBLog, "Stage B: unparseable/empty LLM response; using top candidate tags");
        fruitless.add(key);
        return fallback;
    }
    kept = by_relevance(std::move(kept));
    if (kept.size() > top_tags_final) kept.resize(static_cast<std::size_t>(top_tags_final));
    return kept;
}

std::vector<WeightedTag> stage_b_cloud_rerank(const lib::AppHandle& app, MemoryCloudProvider provider,
                                              const std::string& query, const std::vector<WeightedTag>& candidates,
                                              const std::vector<RerankCandidate>& labels, std::uint64_t top_tags_final) {
    if (candidates.empty()) return {};
    RerankRequest request{query, labels, static_cast<std::uint32_t>(std::min<std::uint64_t>(top_tags_final, UINT32_MAX))};
    auto answer = cloud_llm_rerank(app, provider, request);
    if (!answer) {
        log::warn(kRetrievalStageBLog, "Stage B cloud rerank failed ({}); falling back to Stage A order", answer.error());
        app.emit("mem:stage_b_fallback", Json(answer.error()));
        return first_candidates(candidates, top_tags_final);
    }
    // The cloud client has cleaned the answer already; an empty list means no tag fits.
    std::vector<WeightedTag> tags;
    for (const auto& t : *answer) tags.push_back(WeightedTag{t.id, std::isnan(t.relevance) ? 0.0f : t.relevance});
    return by_relevance(std::move(tags));
}

}  // namespace quorlen::memory
