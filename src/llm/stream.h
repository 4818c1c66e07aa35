#pragma once
// The channel of a streamed answer: unbounded, one reader task sends, one consumer receives.
// A send after the receiver is gone is dropped; the receiver sees the end once every sender is gone.
//
// Items move in batches: a reader queues what one network piece yields and hands it over with a
// single lock and at most one wake-up, and the consumer takes everything waiting at once. A
// token stream thus costs a wake-up per piece of network data, not per token.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "llm/types.h"

namespace quorlen::llm {

namespace detail {
struct ChunkQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<StreamChunk> items;
    int senders = 0;
    bool receiver_alive = true;
    bool receiver_waiting = false;
};
}  // namespace detail

class StreamSender {
public:
    explicit StreamSender(std::shared_ptr<detail::ChunkQueue> q) : q_(std::move(q)) {
        std::lock_guard<std::mutex> lock(q_->mutex);
        ++q_->senders;
    }
    StreamSender(const StreamSender& other) : StreamSender(other.q_) {}
    StreamSender(StreamSender&& other) noexcept : q_(std::move(other.q_)), batch_(std::move(other.batch_)) {}
    StreamSender& operator=(const StreamSender&) = delete;
    StreamSender& operator=(StreamSender&&) = delete;
    ~StreamSender() { close(); }

    // Hands the item over at once, after anything queued before it. False when the receiver is
    // gone (the item is dropped).
    bool send(StreamChunk chunk) {
        batch_.push_back(std::move(chunk));
        return flush();
    }

    // Keeps the item for the next flush (or send, or close); items keep their order.
    void queue(StreamChunk chunk) { batch_.push_back(std::move(chunk)); }

    // Hands over every queued item with one lock and at most one wake-up. False when the
    // receiver is gone (the items are dropped).
    bool flush() {
        if (!q_) {
            batch_.clear();
            return false;
        }
        if (batch_.empty()) return true;
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(q_->mutex);
            if (!q_->receiver_alive) {
                batch_.clear();
                return false;
            }
            if (q_->items.empty()) q_->items.swap(batch_);
            else
                for (auto& c : batch_) q_->items.push_back(std::move(c));
            wake = q_->receiver_waiting;
        }
        batch_.clear();
        if (wake) q_->ready.notify_one();
        return true;
    }

    // Hands over what is queued, then drops this sender (the channel ends when the last one is gone).
    void close() {
        if (!q_) return;
        flush();
        {
            std::lock_guard<std::mutex> lock(q_->mutex);
            --q_->senders;
        }
        q_->ready.notify_all();
        q_.reset();
    }

private:
    std::shared_ptr<detail::ChunkQueue> q_;
    std::vector<StreamChunk> batch_;
};

class StreamReceiver {
public:
    explicit StreamReceiver(std::shared_ptr<detail::ChunkQueue> q) : q_(std::move(q)) {}
    StreamReceiver(StreamReceiver&&) noexcept = default;
    StreamReceiver& operator=(StreamReceiver&&) noexcept = default;
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;
    ~StreamReceiver() {
        if (!q_) return;
        std::lock_guard<std::mutex> lock(q_->mutex);
        q_->receiver_alive = false;
        q_->items.clear();
    }

    // The next item; nullopt once the channel has ended and is empty.
    std::optional<StreamChunk> recv() {
        if (next_ == taken_.size()) {
            taken_.clear();
            next_ = 0;
            std::unique_lock<std::mutex> lock(q_->mutex);
            while (q_->items.empty() && q_->senders > 0) {
                q_->receiver_waiting = true;
                q_->ready.wait(lock);
                q_->receiver_waiting = false;
            }
            if (q_->items.empty()) return std::nullopt;
            taken_.swap(q_->items);
        }
        return std::move(taken_[next_++]);
    }

private:
    std::shared_ptr<detail::ChunkQueue> q_;
    std::vector<StreamChunk> taken_;
    std::size_t next_ = 0;
};

inline std::pair<StreamSender, StreamReceiver> make_stream_channel() {
    auto q = std::make_shared<detail::ChunkQueue>();
    return {StreamSender(q), StreamReceiver(q)};
}

}  // namespace quorlen::llm
