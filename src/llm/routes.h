#pragma once
// Which model answers a task: the stored route of each task (task_routing) and, where the user
// has not pinned one, the recommendation from the downloaded local models and the connected
// cloud providers.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "db/sqlite.h"
#include "llm/cloud_registry.h"
#include "llm/local_state.h"
#include "llm/types.h"

namespace quorlen::lib {
class AppHandle;
}

namespace quorlen::llm {

struct TaskRoute {
    RouterTask taskId = RouterTask::Qna;
    std::string providerId;
    std::string modelId;
    std::optional<std::string> baseUrlOverride;
    bool useRecommendation = true;
    std::string updatedAt;
};
Json task_route_to_json(const TaskRoute& route);

// An empty providerId means no model is available; the reason says why.
struct RouteRecommendation {
    std::string providerId;
    std::string modelId;
    std::string reason;
    bool operator==(const RouteRecommendation&) const = default;
};
Json route_recommendation_to_json(const RouteRecommendation& rec);

inline constexpr const char* kExplicitRouteReason = "Explicit user choice in Settings → AI → Tasks.";
inline constexpr const char* kChosenModelReason = "The model chosen for every task when Quorlen was set up.";
inline constexpr const char* kNoModelReason =
    "No models available — download a local model or connect a cloud provider in Settings.";

// "Lock poisoned: ..." for the router's database steps.
std::string lock_poisoned_text(const std::string& lock_error);
// The app's database connection, locked; "database not ready" before it is managed.
Result<Guarded<db::Connection>::Lock> lock_app_db(const lib::AppHandle& app);

int provider_quality_rank(std::string_view provider_id);
std::optional<RouteRecommendation> pick_best_cloud_model(const std::vector<CloudProvider>& providers,
                                                         const std::set<std::string>& connected,
                                                         std::string_view task_id);
std::optional<RouteRecommendation> pick_cheapest_cloud_model(const std::vector<CloudProvider>& providers,
                                                             const std::set<std::string>& connected,
                                                             std::string_view task_id);

// The recommendation from what is on this computer and connected; a pure function of its inputs.
RouteRecommendation recommend_route(RouterTask task, const std::vector<LocalModelListing>& local,
                                    const std::vector<CloudProvider>& providers, const std::set<std::string>& connected);

Status seed_default_task_routes(db::Connection& conn);
Status upsert_task_route(db::Connection& conn, const TaskRoute& route);
Result<std::vector<TaskRoute>> list_task_routes(db::Connection& conn);

// The catalogue providers with a stored key (failures of the store leave a provider out).
std::set<std::string> connected_provider_ids(const std::vector<CloudProvider>& providers);

// The local catalogue merged with the download rows and what lies on disk; empty when no engine
// (llama-completion or llama-cli) is found to run them.
Result<std::vector<LocalModelListing>> local_models_for_routing(const lib::AppHandle& app);

Result<RouteRecommendation> resolve_task_route(const lib::AppHandle& app, RouterTask task);

}  // namespace quorlen::llm
