#include "memory/warm_up.h"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "db/db_state.h"
#include "llm/cloud_registry.h"
#include "llm/routes.h"
#include "memory/embedding.h"
#include "memory/retrieval.h"
#include "platform/thread_priority.h"

namespace quorlen::memory {

namespace {

constexpr const char* kWarmUpLog = "quorlen::memory";
using Clock = lib::CommandActivity::Clock;

}  // namespace

Result<WarmUpReport> warm_up_memory(const lib::AppHandle& app, const lib::CommandActivity* activity,
                                    const std::atomic<bool>& stop, const WarmUpOptions& options) {
    WarmUpReport report;
    const auto started = Clock::now();
    const auto give_up = started + options.give_up;
    // True to go on: the window's calls answered (or none at all), nobody stopping.
    auto give_way = [&](std::chrono::milliseconds quiet, Clock::time_point no_calls_by, std::uint64_t since_answered) {
        if (activity && !activity->wait_quiet(quiet, no_calls_by, give_up, stop, since_answered)) return false;
        return !stop.load();
    };
    if (!give_way(options.quiet, started + options.no_calls, 0)) return report;

    // The question's route: the providers' catalogue read, and the credential store asked which
    // of them have a key. A process's first look-up opens the store (or finds no session bus to
    // reach it by), milliseconds that the answer would otherwise wait for. Before the load is
    // asked for: the threads the store's library starts serve every later look-up, and keep the
    // priority of the one that starts them.
    if (auto catalog = llm::load_cloud_catalog(app)) {
        (void)llm::connected_provider_ids(llm::clone_cloud_providers((*catalog)->providers));
        report.providers_asked = (*catalog)->providers.size();
    }

    // The load runs on the loader's own thread (its session threads at normal priority) while the
    // tables are read here.
    auto* embedding = app.states().get<EmbeddingState>();
    const bool loading = embedding && embedding->load_in_background("after the start");
    if (embedding && !loading) log::debug(kWarmUpLog, "sentence model after the start: none is installed, nothing loaded");
    if (options.after_load_asked) options.after_load_asked();

    auto* db = app.states().get<db::DbState>();
    if (!db) return fail("db lock: the database is not open");
    std::vector<std::string> tags;
    {
        if (!give_way(std::chrono::milliseconds(0), Clock::now(), 0)) return report;
        auto conn = QTRY_CTX("db lock: ", db->conn.lock());
        for (const char* kind : {"mem_tag", "mem_cluster"}) {
            auto rows = QTRY(scan_embeddings(*conn, embedding_scan_cache(app), kind));
            report.vectors += rows->size();
        }
        auto stmt = QTRY(conn->prepare("SELECT id FROM mem_tags WHERE is_active = 1"));
        while (QTRY(stmt.step())) tags.push_back(stmt.get_text(0));
    }
    // Tag by tag, each read short, so that a command waits for the lock no longer than one.
    for (const auto& tag : tags) {
        if (!give_way(std::chrono::milliseconds(0), Clock::now(), 0)) return report;
        auto conn = QTRY_CTX("db lock: ", db->conn.lock());
        auto stmt = QTRY(conn->prepare(weighted_chunk_tags_sql(1.0f)));
        stmt.bind(1, tag);
        while (QTRY(stmt.step())) {
        }
        ++report.tags_read;
    }
    if (loading) {
        auto model = embedding->init();  // waits for the load under way
        report.model = model.has_value();
    }
    return report;
}

void start_memory_warm_up(lib::AppHandle& app, WarmUpOptions options) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto activity = app.states().get_shared<lib::CommandActivity>();
    std::thread thread;
    try {
        options.after_load_asked = [] {
            pthread_setname_np(pthread_self(), "mem-warm-up");
            platform::make_this_thread_background();
        };
        thread = std::thread([app, activity, stop, options] {
            auto done = warm_up_memory(app, activity.get(), *stop, options);
            if (!done)
                log::warn(kWarmUpLog, "memory warm-up after the start: {}", done.error());
            else if (!stop->load())
                log::debug(kWarmUpLog, "memory warm-up after the start: model {}, {} vectors, chunk tags of {} tags read",
                           done->model ? "loaded" : "not loaded", done->vectors, done->tags_read);
        });
    } catch (const std::system_error& e) {
        log::warn(kWarmUpLog, "memory warm-up after the start not started: {}", e.what());
        return;
    }
    app.runtime().adopt(std::move(thread), [stop, activity] {
        stop->store(true);
        if (activity) activity->wake();
    });
}

}  // namespace quorlen::memory
