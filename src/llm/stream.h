#pragma once
// The channel of a streamed answer: unbounded, one reader task sends, one consumer receives.
// A send after the receiver is gone is dropped; the receiver sees the end once every sender is gone.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "llm/types.h"

namespace quorlen::llm {

namespace detail {
struct ChunkQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<StreamChunk> items;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

class StreamSender {
public:
    explicit StreamSender(std::shared_ptr<detail::ChunkQueue> q) : q_(std::move(q)) {
        std::lock_guard<std::mutex> lock(q_->mutex);
        ++q_->senders;
    }
    StreamSender(const StreamSender& other) : StreamSender(other.q_) {}
    StreamSender(StreamSender&& other) noexcept : q_(std::move(other.q_)) {}
    StreamSender& operator=(const StreamSender&) = delete;
    StreamSender& operator=(StreamSender&&) = delete;
    ~StreamSender() { close(); }

    // False when the receiver is gone (the item is dropped).
    bool send(StreamChunk chunk) {
        if (!q_) return false;
        {
            std::lock_guard<std::mutex> lock(q_->mutex);
            if (!q_->receiver_alive) return false;
            q_->items.push_back(std::move(chunk));
        }
        q_->ready.notify_one();
        return true;
    }

    // Drops this sender (the channel ends when the last one is gone).
    void close() {
        if (!q_) return;
        {
            std::lock_guard<std::mutex> lock(q_->mutex);
            --q_->senders;
        }
        q_->ready.notify_all();
        q_.reset();
    }

private:
    std::shared_ptr<detail::ChunkQueue> q_;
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
        std::unique_lock<std::mutex> lock(q_->mutex);
        q_->ready.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
        if (q_->items.empty()) return std::nullopt;
        StreamChunk c = std::move(q_->items.front());
        q_->items.pop_front();
        return c;
    }

private:
    std::shared_ptr<detail::ChunkQueue> q_;
};

inline std::pair<StreamSender, StreamReceiver> make_stream_channel() {
    auto q = std::make_shared<detail::ChunkQueue>();
    return {StreamSender(q), StreamReceiver(q)};
}

}  // namespace quorlen::llm
