// The channel between a stream's reader task and its consumer: order across queued and sent
// items, the end of the channel, and a receiver that goes away.
#include <gtest/gtest.h>

#include <thread>

#include "llm_test_util.h"

using namespace quorlen::llm;
using quorlen::llm::testing::collect;

TEST(StreamChannel, QueuedAndSentItemsArriveInOrderAndCloseHandsOverTheRest) {
    auto [sender, receiver] = make_stream_channel();
    std::thread reader([s = std::move(sender)]() mutable {
        for (int batch = 0; batch < 200; ++batch) {
            for (int i = 0; i < 5; ++i) s.queue(StreamDelta{std::to_string(batch * 5 + i)});
            if (batch % 3 == 0) s.flush();
        }
        s.queue(StreamDelta{"tail"});  // never flushed: the sender's end hands it over
    });
    auto items = collect(receiver);
    reader.join();
    ASSERT_EQ(items.size(), 1001u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(items[static_cast<std::size_t>(i)], "D:" + std::to_string(i));
    EXPECT_EQ(items.back(), "D:tail");
    EXPECT_FALSE(receiver.recv()) << "the channel stays ended";
}

TEST(StreamChannel, ASenderLearnsThatTheReceiverIsGone) {
    auto [sender, receiver] = make_stream_channel();
    EXPECT_TRUE(sender.send(StreamDelta{"a"}));
    { auto gone = std::move(receiver); }
    sender.queue(StreamDelta{"b"});
    EXPECT_FALSE(sender.flush());
    EXPECT_FALSE(sender.send(StreamDone{}));
}

// A consumer that waits is woken by the item that ends its wait, also when it comes late.
TEST(StreamChannel, AWaitingConsumerIsWoken) {
    auto [sender, receiver] = make_stream_channel();
    std::thread late([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.queue(StreamDelta{"x"});
        s.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.send(StreamError{"e"});
    });
    EXPECT_EQ(collect(receiver), (std::vector<std::string>{"D:x", "ERR:e"}));
    late.join();
}
