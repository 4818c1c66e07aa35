#include "db/commands/content/ingest_hook.h"

#include <mutex>

namespace quorlen::content {

namespace {
std::mutex g_mutex;
BackgroundIngest g_ingest;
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

}  // namespace quorlen::content
