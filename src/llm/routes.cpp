/*
 * Decides which provider and model answer each task, and keeps that decision in the task_routing
 * table. resolve_task_route is the entry point: a route pinned by the user wins; otherwise it
 * gathers the downloaded local models and the connected cloud providers and lets recommend_route
 * walk the task's ordered plan. If that finds nothing, the active choice in the settings row is
 * tried. The result is written back to the table, but it is worked out afresh on each call while
 * the row is set to use recommendations. The database lock is held in short scopes, since several
 * helpers take it themselves.
 */
#include "llm/routes.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/log.h"
#include "db/db_state.h"
#include "lib/app.h"
#include "llm/llama_binary.h"
#include "llm/local_catalog.h"
#include "llm/provider_keys.h"
#include "llm/registry.h"

namespace quorlen::llm {
namespace {

constexpr const char* kRoutesLog = "quorlen::llm::router";

// route_from_row reads these columns by position, so the order here and the indexes there must
// change together. There is no WHERE, so that resolve_task_route can append its own.
constexpr const char* kRouteColumns =
    "SELECT task_id, provider_id, model_id, base_url_override, use_recommendation, updated_at FROM task_routing";

bool recommends(const CloudModel& model, std::string_view task_id) {
    for (const auto& t : model.recommendedFor)
        if (t == task_id) return true;
    return false;
}

// Fails on a task id the enumeration does not know, which makes list_task_routes fail as a whole
// instead of skipping the row. A NULL address override stays absent and does not become an empty
// string.
Result<TaskRoute> route_from_row(const db::Statement& row) {
    auto task = router_task_from_id(row.get_text(0));
    if (!task) return fail("unknown task_id: " + row.get_text(0));
    TaskRoute r;
    r.taskId = *task;
    r.providerId = row.get_text(1);
    r.modelId = row.get_text(2);
    r.baseUrlOverride = row.get_opt_text(3);
    r.useRecommendation = row.get_int(4) != 0;
    r.updatedAt = row.get_text(5);
    return r;
}

// The first downloaded local model of a tier (any tier when none is given), catalogue order.
const LocalModelListing* first_downloaded(const std::vector<LocalModelListing>& local, std::optional<ModelTier> tier) {
    // The pointer returned leads into `local`, so it is valid just as long as that vector lives
    // unchanged.
    for (const auto& l : local)
        if (l.state.downloadStatus == DownloadStatus::Downloaded && (!tier || l.entry.tier == *tier)) return &l;
    return nullptr;
}

// Replaces the first "{}" and leaves a pattern without one as it is: "{} is the only model
// available." with the label "Small" gives "Small is the only model available."
std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

enum class Step { LocalLight, LocalStandard, LocalPro, BestCloud, CheapestCloud };
struct TaskPlan {
    // Tried from first to last; the first step that finds a model ends the search.
    std::array<Step, 3> steps;
    // Reasons of the local steps, by tier; empty where the task has no such step.
    const char* light = "";
    const char* standard = "";
    const char* pro = "";
};

// The three texts after the steps go by tier (light, standard, pro), not by the order of the
// steps. Tagging, for example, tries the standard tier first, yet its first text belongs to the
// light one. A new local step needs its text in the matching place, or the route is returned with
// a blank reason.
TaskPlan plan_for(RouterTask task) {
    switch (task) {
        case RouterTask::Tagging:
            return {{Step::LocalStandard, Step::LocalLight, Step::CheapestCloud},
                    "{} is the only local model downloaded. Fast and free.",
                    "{} runs on your computer. No cost, no latency, runs constantly during note edits.",
                    ""};
        // Cloud comes first here and for note expansion; the other three tasks turn to it after
        // both of their local steps.
        case RouterTask::Summarization:
            return {{Step::BestCloud, Step::LocalPro, Step::LocalStandard},
                    "",
                    "{} runs on your computer and handles meeting summaries well.",
                    "{} gives you the highest-quality summaries available locally."};
        // No light step, so the light text is blank. A light model can still serve this task
        // through the last resort in recommend_route, which brings its own reason.
        case RouterTask::Qna:
            return {{Step::LocalStandard, Step::LocalPro, Step::CheapestCloud},
                    "",
                    "{} runs on your computer with low latency for interactive Q&A.",
                    "{} is the highest-quality model installed locally."};
        case RouterTask::MemoryRetrieval:
            return {{Step::LocalLight, Step::LocalStandard, Step::CheapestCloud},
                    "{} is lightweight enough for memory retrieval and free.",
                    "{} works for memory retrieval, though it's heavier than ideal.",
                    ""};
        case RouterTask::NoteExpansion:
            return {{Step::BestCloud, Step::LocalPro, Step::LocalStandard},
                    "",
                    "{} expands notes into prose well enough for most use.",
                    "{} expands your notes into prose with higher quality than smaller models."};
    }
    // Reached just by a value that matches no case. The steps are then zero-initialised, which
    // means LocalLight three times with a blank reason.
    return {};
}

// The provider and model stored as the active choice (the first run's, or the last one made for
// every task), when it names a provider of the catalogue and a model.
Result<std::optional<RouteRecommendation>> first_run_choice(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare("SELECT llm_provider, llm_model FROM settings WHERE id = 'default'"));
    // A missing settings row or a NULL in either column means that no choice was made, which is an
    // empty result and not an error.
    if (!QTRY(stmt.step()) || stmt.is_null(0) || stmt.is_null(1)) return std::optional<RouteRecommendation>{};
    auto provider = stmt.get_text(0), model = stmt.get_text(1);
    // "local" is refused because this choice is consulted after recommend_route has already looked
    // through the downloaded local models. The model id is checked for being non-empty, not
    // against the catalogue.
    if (provider.empty() || provider == "local" || model.empty() || !validate_provider_id(provider))
        return std::optional<RouteRecommendation>{};
    return std::optional<RouteRecommendation>(RouteRecommendation{provider, model, kChosenModelReason});
}

// A provider can answer only once it is set up: its key is stored, or, for a server that takes
// no key, there is an address to reach it (a stored one, or the catalogue's own such as Ollama's
// on this computer). An id the catalogue does not know is not set up.
bool provider_is_set_up(const std::vector<CloudProvider>& providers, const std::string& id, db::DbState& db) {
    auto it = std::find_if(providers.begin(), providers.end(), [&](const CloudProvider& p) { return p.id == id; });
    if (it == providers.end()) return false;
    // A keyring error is not passed on: the check goes on to the stored address and then to the
    // catalogue's.
    if (auto key = keyring_store::keyring_api_key_stored(id); key && *key == keyring_store::StoredKey::Key) return true;
    if (auto stored = read_provider_base_url(id, db); stored && *stored) return true;
    // No keyFormat marks a server that takes no key. With an empty catalogue address as well, such
    // a server counts as set up only through the stored address tested above.
    return !it->keyFormat && !it->baseUrl.empty();
}

}  // namespace

std::string lock_poisoned_text(const std::string& lock_error) { return "Lock poisoned: " + lock_error; }

// For code that holds an AppHandle and no command invocation. The caller owns the lock and must
// let it go before calling anything else that locks the database, as local_models_for_routing does
// with its inner scope.
Result<Guarded<db::Connection>::Lock> lock_app_db(const lib::AppHandle& app) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("database not ready");
    auto conn = db->conn.lock();
    if (!conn) return fail(lock_poisoned_text(conn.error()));
    return std::move(*conn);
}

Json task_route_to_json(const TaskRoute& route) {
    Json j = Json::object();
    j["taskId"] = router_task_id(route.taskId);
    j["providerId"] = route.providerId;
    j["modelId"] = route.modelId;
    // Without an override the key is left out altogether, not sent as null.
    if (route.baseUrlOverride) j["baseUrlOverride"] = *route.baseUrlOverride;
    j["useRecommendation"] = route.useRecommendation;
    j["updatedAt"] = route.updatedAt;
    return j;
}

Json route_recommendation_to_json(const RouteRecommendation& rec) {
    Json j = Json::object();
    j["providerId"] = rec.providerId;
    j["modelId"] = rec.modelId;
    j["reason"] = rec.reason;
    return j;
}

// The position in the list is the rank, and lower is better: "anthropic" is 0, "ollama" 10. An id
// outside the list gets the largest int and so loses to every listed one.
int provider_quality_rank(std::string_view id) {
    static constexpr std::array<std::string_view, 11> kOrder = {
        "anthropic", "openai", "google", "mistral", "groq", "deepseek", "openrouter", "qwen", "zai", "openai-compat-custom",
        "ollama"};
    for (std::size_t i = 0; i < kOrder.size(); ++i)
        if (kOrder[i] == id) return static_cast<int>(i);
    return std::numeric_limits<int>::max();
}

// Each connected provider puts forward one model, and the candidates are then compared by provider
// rank. Empty when no connected provider has a model recommended for the task.
std::optional<RouteRecommendation> pick_best_cloud_model(const std::vector<CloudProvider>& providers,
                                                         const std::set<std::string>& connected,
                                                         std::string_view task_id) {
    const CloudProvider* best_provider = nullptr;
    const CloudModel* best_model = nullptr;
    for (const auto& p : providers) {
        if (!connected.contains(p.id)) continue;
        const CloudModel* candidate = nullptr;
        for (const auto& m : p.models)
            if (recommends(m, task_id)) {
                // The provider's first recommended model stands for it, so the order of models in
                // the catalogue matters; later ones are not compared, even on price.
                candidate = &m;
                break;
            }
        if (!candidate) continue;
        if (!best_model) {
            best_provider = &p;
            best_model = candidate;
            continue;
        }
        int rank = provider_quality_rank(p.id), best_rank = provider_quality_rank(best_provider->id);
        double price = candidate->pricing ? candidate->pricing->input : 0.0;
        double best_price = best_model->pricing ? best_model->pricing->input : 0.0;
        // Rank decides first: "google" (2) beats "mistral" (3) whatever they cost. Price counts
        // between equal ranks, such as two providers outside the list, where the dearer input
        // price is taken as the better model: 5.0 replaces 3.0. A missing price counts as 0, and a
        // full tie keeps the earlier provider.
        if (rank < best_rank || (rank == best_rank && price > best_price)) {
            best_provider = &p;
            best_model = candidate;
        }
    }
    if (!best_model) return std::nullopt;
    return RouteRecommendation{best_provider->id, best_model->id,
                               best_model->displayName + " via " + best_provider->name +
                                   " — best quality among your connected providers."};
}

std::optional<RouteRecommendation> pick_cheapest_cloud_model(const std::vector<CloudProvider>& providers,
                                                             const std::set<std::string>& connected,
                                                             std::string_view task_id) {
    const CloudProvider* best_provider = nullptr;
    const CloudModel* best_model = nullptr;
    for (const auto& p : providers) {
        if (!connected.contains(p.id)) continue;
        for (const auto& m : p.models) {
            // Unlike the best-quality pick, this one looks at all models of a connected provider.
            // One without a price is passed over, as it cannot be called cheapest.
            if (!recommends(m, task_id) || !m.pricing) continue;
            // Compares input prices alone. The strict comparison keeps the earlier model on a tie:
            // of 0.5, 0.1 and 0.1 the second wins.
            if (!best_model || m.pricing->input < best_model->pricing->input) {
                best_provider = &p;
                best_model = &m;
            }
        }
    }
    if (!best_model) return std::nullopt;
    return RouteRecommendation{best_provider->id, best_model->id,
                               best_model->displayName + " via " + best_provider->name +
                                   " — cheapest option suitable for this task."};
}

// Works from its arguments alone, with no database, disk or keyring access, so the caller must
// have gathered all three lists first. Example: for Q&A with just a light model downloaded and no
// provider connected, the standard, pro and cloud steps all come back empty and the last resort
// picks the light model.
RouteRecommendation recommend_route(RouterTask task, const std::vector<LocalModelListing>& local,
                                    const std::vector<CloudProvider>& providers, const std::set<std::string>& connected) {
    const auto plan = plan_for(task);
    const auto task_id = router_task_id(task);
    auto local_step = [&](ModelTier tier, const char* reason) -> std::optional<RouteRecommendation> {
        const auto* l = first_downloaded(local, tier);
        if (!l) return std::nullopt;
        return RouteRecommendation{"local", l->entry.id, fill(reason, l->entry.plainLabel)};
    };
    for (Step step : plan.steps) {
        std::optional<RouteRecommendation> found;
        switch (step) {
            case Step::LocalLight: found = local_step(ModelTier::Light, plan.light); break;
            case Step::LocalStandard: found = local_step(ModelTier::Standard, plan.standard); break;
            case Step::LocalPro: found = local_step(ModelTier::Pro, plan.pro); break;
            case Step::BestCloud: found = pick_best_cloud_model(providers, connected, task_id); break;
            case Step::CheapestCloud: found = pick_cheapest_cloud_model(providers, connected, task_id); break;
        }
        if (found) return *found;
    }
    // Last resort, for a downloaded model of a tier the plan does not name. The cloud has no such
    // fallback: a connected provider without a model recommended for the task is not chosen.
    if (const auto* any = first_downloaded(local, std::nullopt))
        return {"local", any->entry.id, fill("{} is the only model available.", any->entry.plainLabel)};
    // Empty ids are the signal for "no model"; callers test providerId and show the reason.
    return {"", "", kNoModelReason};
}

// INSERT OR IGNORE leaves existing rows alone, so this can run at every start without undoing a
// user's routes. New rows have empty ids and use_recommendation 1, so the first resolve fills
// them.
Status seed_default_task_routes(db::Connection& conn) {
    for (const auto& id : router_task_ids()) {
        auto stmt = QTRY(conn.prepare(
            "INSERT OR IGNORE INTO task_routing (task_id, provider_id, model_id, base_url_override, use_recommendation, "
            "updated_at) VALUES (?1, '', '', NULL, 1, datetime('now'))"));
        stmt.bind(1, id);
        QTRY(stmt.run());
    }
    return {};
}

// Replaces the whole row for the task, so a caller that wants to keep the address override must
// pass it in again. route.updatedAt is ignored in favour of the database's clock.
Status upsert_task_route(db::Connection& conn, const TaskRoute& route) {
    QTRY(conn.execute(
        "INSERT INTO task_routing (task_id, provider_id, model_id, base_url_override, use_recommendation, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now')) ON CONFLICT(task_id) DO UPDATE SET "
        "provider_id = excluded.provider_id, model_id = excluded.model_id, "
        "base_url_override = excluded.base_url_override, use_recommendation = excluded.use_recommendation, "
        "updated_at = excluded.updated_at",
        router_task_id(route.taskId), route.providerId, route.modelId, route.baseUrlOverride,
        static_cast<std::int64_t>(route.useRecommendation ? 1 : 0)));
    return {};
}

Result<std::vector<TaskRoute>> list_task_routes(db::Connection& conn) {
    auto stmt = QTRY(conn.prepare(kRouteColumns));
    std::vector<TaskRoute> out;
    while (QTRY(stmt.step())) out.push_back(QTRY(route_from_row(stmt)));
    return out;
}

std::set<std::string> connected_provider_ids(const std::vector<CloudProvider>& providers) {
    std::set<std::string> connected;
    for (const auto& p : providers) {
        auto key = keyring_store::keyring_api_key_stored(p.id);
        // A keyring error counts as not connected. A server that needs no key is missing from this
        // set when nothing is stored for it, which is why resolve_task_route has a separate path
        // for the chosen provider.
        if (key && *key != keyring_store::StoredKey::None) connected.insert(p.id);
    }
    return connected;
}

Result<std::vector<LocalModelListing>> local_models_for_routing(const lib::AppHandle& app) {
    // Without an engine no local model can answer: the router must not pick one.
    if (!find_local_engine(app)) return std::vector<LocalModelListing>{};
    auto catalog = QTRY(load_local_catalog(app));
    std::vector<LocalModelState> rows;
    std::optional<SystemCapabilities> caps;
    {
        // The scope ends before the merge and the comparison with the disk, so the database is not
        // held during file work.
        auto conn = QTRY(lock_app_db(app));
        rows = QTRY(list_local_model_state(*conn));
        caps = QTRY(get_system_capabilities(*conn));
    }
    auto merged = merge_local_models_with_state(catalog->models, rows, caps);
    reconcile_local_models_with_disk(merged);
    return merged;
}

// Success does not mean a model was found: the result may have empty ids with a reason, and
// callers must check. Must be called without the database lock held, since it takes that lock up
// to four times, once inside local_models_for_routing.
Result<RouteRecommendation> resolve_task_route(const lib::AppHandle& app, RouterTask task) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("database not ready");
    std::optional<std::string> stored_base;
    {
        // This scope must close before local_models_for_routing, which locks the same connection.
        auto conn = db->conn.lock();
        if (!conn) return fail(lock_poisoned_text(conn.error()));
        auto stmt = QTRY((*conn)->prepare(std::string(kRouteColumns) + " WHERE task_id = ?1"));
        stmt.bind(1, router_task_id(task));
        if (QTRY(stmt.step())) {
            auto route = QTRY(route_from_row(stmt));
            // A pinned route needs both ids; with one of them empty it is treated like a
            // recommendation. It is returned as stored, before any look at downloads or keys.
            if (!route.useRecommendation && !route.providerId.empty() && !route.modelId.empty())
                return RouteRecommendation{route.providerId, route.modelId, kExplicitRouteReason};
            // Kept so that the write at the end, which replaces the whole row, does not erase the
            // user's address.
            stored_base = route.baseUrlOverride;
        } else {
            TaskRoute fresh;
            fresh.taskId = task;
            QCHECK(upsert_task_route(**conn, fresh));
        }
    }

    auto local = QTRY(local_models_for_routing(app));
    auto cloud = QTRY(load_cloud_catalog(app));
    auto providers = clone_cloud_providers(cloud->providers);
    auto rec = recommend_route(task, local, providers, connected_provider_ids(providers));
    if (rec.providerId.empty()) {
        // A home set up before the first run pinned its choice to every task has empty routes,
        // and a provider the recommendation cannot pick by itself (an Ollama or custom server,
        // which needs no key) would leave every task without a model: use the chosen one.
        std::optional<RouteRecommendation> chosen;
        {
            // Released before provider_is_set_up, which is given the DbState and not this open
            // connection.
            auto conn = db->conn.lock();
            if (!conn) return fail(lock_poisoned_text(conn.error()));
            chosen = QTRY(first_run_choice(**conn));
        }
        if (chosen && provider_is_set_up(providers, chosen->providerId, *db)) rec = *chosen;
    }

    if (!rec.providerId.empty()) {
        // Storing the result is best effort: a failed lock or write does not cost the caller the
        // route. With no model found nothing is written, and the row keeps what it had.
        if (auto conn = db->conn.lock()) {
            // use_recommendation stays true, so the stored ids do not pin anything: the next
            // resolve works them out again and follows changes in downloads or keys.
            TaskRoute cached{task, rec.providerId, rec.modelId, stored_base, true, {}};
            if (auto w = upsert_task_route(**conn, cached); !w)
                log::warn(kRoutesLog, "Failed to cache recommendation for {}: {}", router_task_display(task), w.error());
        }
    }
    return rec;
}

}  // namespace quorlen::llm
