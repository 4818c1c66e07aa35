/*
 * Gathers incoming pieces into batches, then writes each batch to a descriptor and hashes it at
 * the same time on two threads. The appending thread fills `pending_`; the writer swaps it into
 * `batch_` and sets `hashing_`, which lends that buffer to the hasher until the flag is cleared.
 * One mutex guards the shared state and one condition variable announces its changes. The first
 * error is kept and stops further writing. finish() must have returned before the hash is read. If
 * threads cannot be started, the appending thread does the work itself.
 */
#include "llm/download_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quorlen::llm {
namespace {

// A single write may take fewer bytes than asked, so the loop goes on from `done`; a call
// interrupted by a signal is repeated.
Status write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Turns exceptions into a Status, because one that escaped hash_loop's thread would end the
// program.
Status hash_into(crypto::Sha256& hash, std::string_view data) {
    try {
        hash.update(data.data(), data.size());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return {};
}

}  // namespace

DownloadWriter::DownloadWriter(int fd, crypto::Sha256& hash, std::int64_t in_file,
                               std::function<void(std::int64_t)> report, Options options)
    : fd_(fd),
      hash_(hash),
      report_(std::move(report)),
      options_(options),
      in_file_(in_file),
      reported_(in_file),
      reported_at_(Clock::now()) {
    // Both buffers get the capacity because they trade places with every batch.
    pending_.reserve(options_.batch_bytes);
    batch_.reserve(options_.batch_bytes);
    try {
        hasher_ = std::thread([this] { hash_loop(); });
        writer_ = std::thread([this] { write_loop(); });
        threaded_ = true;
    } catch (const std::system_error&) {
        // No thread to be had: the appending thread hashes and writes each batch itself.
        if (hasher_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                // With `hashing_` false this makes hash_loop return, so the join ends; destroying
                // a thread that is still joinable would terminate the program.
                writer_done_ = true;
            }
            changed_.notify_all();
            hasher_.join();
        }
    }
}

// Destruction drains what is pending but drops the status, so a caller who needs the outcome calls
// finish() first.
DownloadWriter::~DownloadWriter() { (void)finish(); }

bool DownloadWriter::batch_due(Clock::time_point now) const {
    return !pending_.empty() &&
           (closing_ || pending_.size() >= options_.batch_bytes || now - pending_since_ >= options_.batch_age);
}

// Needs new bytes since the last report, and then either enough time or enough bytes.
bool DownloadWriter::report_due(Clock::time_point now) const {
    return in_file_ > reported_ &&
           (now - reported_at_ > options_.report_every || in_file_ - reported_ > options_.report_bytes);
}

void DownloadWriter::fail_with(const std::string& error) {
    if (error_.empty()) error_ = error;
}

Status DownloadWriter::hash_and_write() {
    QCHECK(hash_into(hash_, batch_));
    return write_all(fd_, batch_);
}

// Success with threads means the piece was taken, not written: a failed write shows up in a later
// append or in finish(). A piece is never split, so a batch can exceed `batch_bytes` by part of
// its last piece.
Status DownloadWriter::append(std::string_view piece) {
    std::unique_lock lock(mutex_);
    if (threaded_) {
        // At most one whole batch waits while the one before it is written and hashed.
        changed_.wait(lock, [&] { return !error_.empty() || pending_.size() < options_.batch_bytes; });
    }
    if (!error_.empty()) return fail(error_);
    const bool first_of_batch = pending_.empty();
    if (first_of_batch) pending_since_ = Clock::now();
    pending_.append(piece);
    if (threaded_) {
        // The writer sleeps without a deadline while nothing gathers: the first piece of a batch
        // starts its age, which the writer must wait for, or a stalled link leaves it in memory.
        if (first_of_batch || pending_.size() >= options_.batch_bytes) changed_.notify_all();
        return {};
    }
    const auto now = Clock::now();
    // Without threads a batch's age is checked only when a piece arrives or finish() flushes the
    // rest.
    if (!batch_due(now)) return {};
    batch_.swap(pending_);
    pending_.clear();
    if (auto done = hash_and_write(); !done) {
        fail_with(done.error());
        return done;
    }
    in_file_ += static_cast<std::int64_t>(batch_.size());
    if (report_due(now)) {
        reported_ = in_file_;
        reported_at_ = now;
        // Runs with the mutex held, so the callback must not call back into this object.
        report_(in_file_);
    }
    return {};
}

// Can be called again and then gives the recorded outcome. No last report is forced, so the last
// reported size may be below the final one.
Status DownloadWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return error_.empty() ? Status{} : fail(error_);
        finished_ = true;
        closing_ = true;
    }
    if (threaded_) {
        changed_.notify_all();
        writer_.join();
        hasher_.join();
    } else if (error_.empty() && !pending_.empty()) {
        batch_.swap(pending_);
        pending_.clear();
        if (auto done = hash_and_write(); !done) fail_with(done.error());
    }
    // Read without the lock: after the joins no other thread is left to change it.
    return error_.empty() ? Status{} : fail(error_);
}

void DownloadWriter::write_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        const auto now = Clock::now();
        // The batch buffer is the hasher's until it is done with it.
        if (!hashing_ && error_.empty() && batch_due(now)) {
            // The swap and the flag change under one lock; afterwards both threads only read
            // `batch_`, so neither needs the mutex while working.
            batch_.swap(pending_);
            pending_.clear();
            hashing_ = true;
            changed_.notify_all();  // the hasher, and an append waiting for room
            lock.unlock();
            Status written = write_all(fd_, batch_);
            lock.lock();
            if (!written) {
                fail_with(written.error());
                changed_.notify_all();
                continue;
            }
            in_file_ += static_cast<std::int64_t>(batch_.size());
            // What happened during the write (the hash done, the next batch full) woke nobody.
            continue;
        }
        if (error_.empty() && report_due(now)) {
            reported_ = in_file_;
            reported_at_ = now;
            const std::int64_t in_file = in_file_;
            // The callback runs unlocked, so a slow one does not block an append that still has
            // room.
            lock.unlock();
            report_(in_file);
            lock.lock();
            continue;
        }
        // After an error the pending bytes will not be written, so they count as drained;
        // otherwise closing would never end.
        const bool drained = pending_.empty() || !error_.empty();
        if (closing_ && drained && !hashing_) break;
        if (hashing_ || pending_.empty() || closing_ || !error_.empty()) {
            // The extra millisecond matters because report_due asks for strictly more than
            // `report_every`; waking exactly then would find nothing due. The waits need no
            // predicate, as the loop checks everything again.
            if (in_file_ > reported_ && error_.empty())
                changed_.wait_until(lock, reported_at_ + options_.report_every + std::chrono::milliseconds(1));
            else
                changed_.wait(lock);
        } else {
            // Sleeps until the earlier deadline: with the batch due in 800 ms and a report in 500
            // ms, it wakes for the report.
            auto due = pending_since_ + options_.batch_age;
            if (in_file_ > reported_) due = std::min(due, reported_at_ + options_.report_every + std::chrono::milliseconds(1));
            changed_.wait_until(lock, due);
        }
    }
    // The hasher ends once it sees the writer gone and nothing to hash.
    writer_done_ = true;
    changed_.notify_all();
}

void DownloadWriter::hash_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return hashing_ || writer_done_; });
        // `hashing_` is tested before leaving, so a batch already handed over is still hashed.
        if (!hashing_) return;
        lock.unlock();
        Status hashed = hash_into(hash_, batch_);
        lock.lock();
        if (!hashed) fail_with(hashed.error());
        // Cleared even after a failure, or the writer would wait for ever. No new batch can be
        // swapped in before this, which keeps the hash in file order.
        hashing_ = false;
        changed_.notify_all();
    }
}

}  // namespace quorlen::llm
