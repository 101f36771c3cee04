/*
 * Checks a channel's rules for delivery, closing and waiting, seen from both of its ends. Items
 * already queued are still delivered after the last sender goes, while a receiver that closes or
 * is destroyed makes sending fail at once. Timed waits and a bounded queue are covered too.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Channel, QueuedItemsOutliveTheSendersThenItDisconnects) {
    auto [tx, rx] = make_channel<std::string>();
    // The copy counts as a sender of its own, so resetting the first one leaves the channel
    // connected.
    auto tx2 = tx;
    EXPECT_TRUE(tx.send("a"));
    tx.reset();
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "one sender is left";
    EXPECT_TRUE(tx2.send("b"));
    tx2.reset();
    EXPECT_EQ(rx.recv().value(), "b");
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneOrClosed) {
    auto [tx, rx] = make_channel<int>();
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
    auto [tx2, rx2] = make_channel<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, BlockingReceiveWakesForAnItemOrTheLastSender) {
    auto [tx, rx] = make_channel<int>();
    // The sender is moved into the thread; one left behind in the test would keep the second
    // recv() waiting forever.
    std::jthread producer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(7);
        std::this_thread::sleep_for(20ms);
        tx.reset();
    });
    EXPECT_EQ(rx.recv().value(), 7);
    EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
    auto [tx3, rx3] = make_channel<int>();
    // tx3 is still alive, so an empty queue means a timeout here and not a disconnect.
    EXPECT_EQ(rx3.recv_for(10ms).error(), RecvError::Timeout);
    EXPECT_FALSE(rx3.wait_for(10ms));
    tx3.send(1);
    EXPECT_TRUE(rx3.wait_for(10ms));
    EXPECT_EQ(rx3.try_recv().value(), 1) << "waiting takes nothing";
}

TEST(Channel, BoundedTrySendSaysFullOrClosedAndNeverWaits) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::Full);
    // On a full queue send() refuses as well, without saying why.
    EXPECT_FALSE(tx.send(3));
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_TRUE(tx.try_send(4)) << "taking an item makes room";
    EXPECT_EQ(rx.try_recv().value(), 2);
    EXPECT_EQ(rx.try_recv().value(), 4) << "the refused item was dropped";
    rx.close();
    EXPECT_EQ(tx.try_send(5).error(), TrySendError::Closed);
    // A default-made sender has no channel and answers as if closed.
    EXPECT_EQ(Sender<int>().try_send(6).error(), TrySendError::Closed);
}

}  // namespace
}  // namespace qv
