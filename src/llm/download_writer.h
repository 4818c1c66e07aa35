#pragma once
// The bytes of a download on their way into its partial file. Pieces arrive from the network a
// few kilobytes at a time; they are gathered into batches, and each batch is hashed on one thread
// and written on another while the next one gathers, so that neither the hash nor the file
// system holds up the network. Both threads live as long as the download.
//
// A batch closes at `batch_bytes`, or once its first byte has waited `batch_age`: on a slow or
// stalled link the file (and the row that counts it) is then never more than about that long
// behind what has arrived. `report` is called on the writing thread with the bytes surely in the
// file, at most once per `report_every` unless more than `report_bytes` were written since the
// last call, and also when a stall leaves the last call behind the file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/crypto.h"
#include "core/result.h"

namespace quorlen::llm {

class DownloadWriter {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t batch_bytes = 4 << 20;
        Clock::duration batch_age = std::chrono::seconds(1);
        Clock::duration report_every = std::chrono::seconds(2);
        std::int64_t report_bytes = 26214400;
    };

    // `fd` is positioned where the first byte goes; `in_file` bytes are already there (and in
    // `hash`). Both must outlive the writer.
    DownloadWriter(int fd, crypto::Sha256& hash, std::int64_t in_file, std::function<void(std::int64_t)> report,
                   Options options);
    DownloadWriter(int fd, crypto::Sha256& hash, std::int64_t in_file, std::function<void(std::int64_t)> report)
        : DownloadWriter(fd, hash, in_file, std::move(report), Options{}) {}
    // Finishes what was appended (see finish) when that was not done.
    ~DownloadWriter();
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    // Adds a piece to the batch that is gathering. Waits while a whole batch is already waiting
    // for the threads; fails with the first error of a write or of the hash.
    Status append(std::string_view piece);
    // Writes and hashes everything appended and ends both threads; the first error, if any.
    // Nothing may be appended afterwards.
    Status finish();

private:
    bool batch_due(Clock::time_point now) const;
    bool report_due(Clock::time_point now) const;
    // Hashes and writes `batch_` (the lock is not held).
    Status hash_and_write();
    void write_loop();
    void hash_loop();
    void fail_with(const std::string& error);

    const int fd_;
    crypto::Sha256& hash_;
    const std::function<void(std::int64_t)> report_;
    const Options options_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;  // gathering
    Clock::time_point pending_since_;
    std::string batch_;  // being written and hashed
    bool hashing_ = false;
    bool closing_ = false;
    bool finished_ = false;
    bool writer_done_ = false;
    std::string error_;
    std::int64_t in_file_;
    std::int64_t reported_;
    Clock::time_point reported_at_;
    // Without threads (none could be started) the appending thread does both.
    bool threaded_ = false;
    std::thread writer_, hasher_;
};

}  // namespace quorlen::llm
