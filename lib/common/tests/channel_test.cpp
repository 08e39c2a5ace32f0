/*
 * Tests for common::channel: values come out in order and stay after the sender is gone. A send
 * fails once the receiver is gone, an end replaced by move-assignment counts as gone, and many
 * values pass between threads.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

using common::TryRecvError;

TEST(Channel, ValuesArriveInOrderAndOutliveTheSender) {
    auto [sender, receiver] = common::channel<uint64_t>();
    // With its sender still alive, an empty channel is Empty rather than Disconnected.
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Empty);
    {
        auto owned = std::move(sender);
        ASSERT_TRUE(owned.send(3));
        ASSERT_TRUE(owned.send(1));
        ASSERT_TRUE(owned.send(2));
    }
    EXPECT_EQ(receiver.try_recv(), 3u);
    EXPECT_EQ(receiver.try_recv(), 1u);
    EXPECT_EQ(receiver.try_recv(), 2u);
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Disconnected) << "sender gone and every value taken";
}

TEST(Channel, SendingToAGoneReceiverFails) {
    auto [sender, receiver] = common::channel<int>();
    {
        auto dropped = std::move(receiver);
    }
    auto sent = sender.send(1);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "sending on a closed channel");
}

TEST(Channel, AnEndReplacedByAssignmentIsGone) {
    auto [first_sender, first_receiver] = common::channel<int>();
    auto [second_sender, second_receiver] = common::channel<int>();
    // The old first sender is destroyed by the assignment, leaving first_receiver with no sender.
    first_sender = std::move(second_sender);
    EXPECT_EQ(first_receiver.try_recv().error(), TryRecvError::Disconnected);
    ASSERT_TRUE(first_sender.send(7));
    EXPECT_EQ(second_receiver.try_recv(), 7);

    // The receiver replaced here is the one first_sender now feeds, so its next send fails.
    second_receiver = std::move(first_receiver);
    EXPECT_EQ(first_sender.send(8).error(), "sending on a closed channel");
}

TEST(Channel, UnboundedAcrossThreads) {
    auto [sender, receiver] = common::channel<int>();
    // The sender lives in the thread, so after join the receiver gets all values and then
    // Disconnected; no send waits for the receiver.
    std::thread producer([s = std::move(sender)]() mutable {
        for (int i = 0; i < 10000; ++i) ASSERT_TRUE(s.send(i));
    });
    producer.join();
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(receiver.try_recv(), i);
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::Disconnected);
}
