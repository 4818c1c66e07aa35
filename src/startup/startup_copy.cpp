#include "startup/startup_copy.h"

#include "core/log.h"
#include "db/backup.h"
#include "db/connection.h"

namespace quorlen::startup {

BackgroundStartupCopy::BackgroundStartupCopy(std::filesystem::path app_data_dir) {
    thread_ = std::thread([this, dir = std::move(app_data_dir)] {
        // The copy's quick_check is also the check of the live file at this start (a damaged
        // file is recorded for the next start by the backup itself).
        auto copied = db::backup_database(dir, db::kStartupCopyLabel, db::BackupOptions{.paced = true, .cancel = &cancel_});
        if (!copied && !cancel_.load()) log::error("quorlen::db::backup", "start-up backup failed: {}", copied.error());
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        finished_cv_.notify_all();
    });
}

BackgroundStartupCopy::~BackgroundStartupCopy() {
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
}

void BackgroundStartupCopy::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_; });
}

}  // namespace quorlen::startup
