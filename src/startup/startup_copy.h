#pragma once
// The start-up copy of quorlen.db when no migration was pending: taken on a thread of its own
// once the program is up, so that a start does not wait on a copy that grows with the database.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace quorlen::startup {

class BackgroundStartupCopy {
public:
    explicit BackgroundStartupCopy(std::filesystem::path app_data_dir);
    // Abandons a copy still running (it leaves nothing behind) and waits for the thread.
    ~BackgroundStartupCopy();
    BackgroundStartupCopy(const BackgroundStartupCopy&) = delete;
    BackgroundStartupCopy& operator=(const BackgroundStartupCopy&) = delete;

    // Blocks until the copy has ended, whichever way.
    void wait();

private:
    std::atomic<bool> cancel_{false};
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace quorlen::startup
