#include "db/commands/content/ingest_hook.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "core/log.h"
#include "db/db_state.h"

namespace quorlen::content {

namespace {
std::mutex g_mutex;
BackgroundIngest g_ingest;
// Meeting elements whose scheduled ingest has not started yet.
std::set<std::string> g_waiting;
// Scheduled ingests not yet ended: counted down when the scheduled task is destroyed, which is
// after it ran, or without running when the runtime shuts down first.
std::size_t g_scheduled = 0;
std::condition_variable g_scheduled_done;

struct ScheduledTicket {
    ScheduledTicket() = default;
    ScheduledTicket(const ScheduledTicket&) = delete;
    ScheduledTicket& operator=(const ScheduledTicket&) = delete;
    ~ScheduledTicket() {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_scheduled;
        g_scheduled_done.notify_all();
    }
};

std::optional<std::string> live_meeting_element(lib::AppHandle& app, const std::string& meeting_id) {
    auto* db = app.states().get<db::DbState>();
    if (!db) return std::nullopt;
    auto conn = db->conn.lock();
    if (!conn) return std::nullopt;
    auto id = (*conn)->query_text(
        "SELECT id FROM elements WHERE source_id = ?1 AND element_type = 'meeting' AND deleted_at IS NULL LIMIT 1",
        meeting_id);
    if (!id) return std::nullopt;
    return *id;
}
}  // namespace

void set_background_ingest(BackgroundIngest ingest) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_ingest = std::move(ingest);
}

void spawn_background_ingest(lib::AppHandle& app, const std::string& element_id) {
    BackgroundIngest ingest;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ingest = g_ingest;
    }
    if (ingest) ingest(app, element_id);
}

void schedule_meeting_ingest(lib::AppHandle& app, const std::string& meeting_id, std::chrono::milliseconds delay) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_ingest || g_waiting.contains(meeting_id)) return;
        g_waiting.insert(meeting_id);
        ++g_scheduled;
    }
    auto ticket = std::make_shared<ScheduledTicket>();
    // The runtime's timer, so the wait holds no thread and ends with the program.
    app.runtime().after(delay, [app, meeting_id, ticket]() mutable {
        {
            // Taken off before the content is read, so a write from now on schedules again.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_waiting.erase(meeting_id);
        }
        auto element = live_meeting_element(app, meeting_id);
        if (!element) {
            log::debug("quorlen::memory", "no live element for meeting — skipping memory ingest meeting_id={}",
                       meeting_id);
            return;
        }
        spawn_background_ingest(app, *element);
    });
}

bool wait_for_scheduled_meeting_ingests(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_scheduled_done.wait_for(lock, limit, [] { return g_scheduled == 0; });
}

}  // namespace quorlen::content
