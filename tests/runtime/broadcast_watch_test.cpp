/*
 * Steps broadcast and watch channels by hand: a test opens a channel, spawns a small coroutine
 * that waits on a receiver, and then mixes sends, drops and aborts with poll() or advance() to
 * decide when the waiter runs. The coroutines take pointers to receivers owned by the test body,
 * so the same receiver can be inspected after its task ends, and it has to outlive that task.
 * Broadcast tests follow each receiver's position in the stream, watch tests whether the newest
 * value was already seen.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "runtime/channel.hpp"

namespace palvren::rt::test {
namespace {

using broadcast::RecvError;
using Kind = broadcast::RecvError::Kind;

Task<tl::expected<int, RecvError>> recv_broadcast(broadcast::Receiver<int>* rx) { co_return co_await rx->recv(); }

Task<tl::expected<void, rt::RecvError>> changed(watch::Receiver<int>* rx) { co_return co_await rx->changed(); }

Task<tl::expected<int, rt::RecvError>> wait_at_least(watch::Receiver<int>* rx, int minimum, Duration d) {
  auto op = rx->wait_for([minimum](const int& v) { return v >= minimum; }, d);
  co_return co_await std::move(op);
}

// Any error ends the loop, so a Lagged result stops it just as Empty does. The lag test therefore
// takes the lag off with its own try_recv() first.
std::vector<int> drain(broadcast::Receiver<int>& rx) {
  std::vector<int> out;
  while (auto v = rx.try_recv()) out.push_back(*v);
  return out;
}

using BroadcastTest = ManualRuntime;

TEST_F(BroadcastTest, ReceiversSeeWhatWasSentAfterTheySubscribed) {
  auto [tx, first] = broadcast::channel<int>(8);
  // A successful send returns how many receivers are subscribed: 1 here, 2 once second exists.
  EXPECT_EQ(tx.send(1), 1u);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain(first), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(second), (std::vector<int>{2}));
  EXPECT_TRUE(first.is_empty());
  EXPECT_EQ(first.try_recv().error().kind, Kind::Empty);
}

TEST_F(BroadcastTest, SlowReceiverIsToldWhatItMissedOnceThenResumesAtTheOldest) {
  auto [tx, rx] = broadcast::channel<int>(4);
  // Ten sends into 4 places push out 0 to 5, so the receiver has missed 10 - 4 = 6 values and goes
  // on at 6.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 6u);
  EXPECT_EQ(drain(rx), (std::vector<int>{6, 7, 8, 9}));
}

TEST_F(BroadcastTest, SendFailsWithoutReceivers) {
  auto [tx, rx] = broadcast::channel<int>(4);
  rx = {};
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1).error(), broadcast::SendError::NoReceivers);
  auto late = tx.subscribe();
  EXPECT_TRUE(late.is_empty()) << "a value sent without receivers is dropped";
}

TEST_F(BroadcastTest, WaitingReceiverWakesAndSeesClosedAfterTheLastSender) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto copy = tx;
  auto got = runtime.spawn(recv_broadcast(&rx));
  // The task must reach its wait before the send, or no wake-up would be tested.
  poll();
  EXPECT_FALSE(got.is_finished());
  ASSERT_TRUE(copy.send(5));
  poll();
  EXPECT_EQ(*got.wait(), 5);

  auto closed = runtime.spawn(recv_broadcast(&rx));
  poll();
  tx = {};
  poll();
  EXPECT_FALSE(closed.is_finished()) << "one sender is still alive";
  copy = {};
  poll();
  EXPECT_EQ(closed.wait()->error().kind, Kind::Closed);
}

TEST_F(BroadcastTest, AbortedRecvKeepsTheReceiversPosition) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto waiting = runtime.spawn(recv_broadcast(&rx));
  poll();
  waiting.abort();
  ASSERT_TRUE(tx.send(3));
  // The abort and the send both precede this poll. The cancelled recv must not move the position,
  // so 3 is still there for try_recv().
  poll();
  EXPECT_TRUE(waiting.wait().error().is_cancelled());
  EXPECT_EQ(rx.try_recv(), 3);
}

using WatchTest = ManualRuntime;

TEST_F(WatchTest, ChangedWaitsForANewerValueAndCoalesces) {
  auto [tx, rx] = watch::channel<int>(0);
  auto waiting = runtime.spawn(changed(&rx));
  poll();
  EXPECT_FALSE(waiting.is_finished()) << "the initial value counts as seen";
  // Two updates before one poll give a single wake-up, and borrow() then shows 0 + 1 + 1 = 2.
  tx.send(1);
  tx.send_modify([](int& v) { v += 1; });
  poll();
  EXPECT_TRUE(waiting.wait()->has_value());
  EXPECT_EQ(rx.borrow(), 2);

  auto next = runtime.spawn(changed(&rx));
  poll();
  EXPECT_FALSE(next.is_finished()) << "both sends were seen by the first changed()";
  tx = {};
  poll();
  EXPECT_EQ(next.wait()->error(), rt::RecvError::Closed);
}

TEST_F(WatchTest, SendWorksWithoutReceiversAndNewReceiversSeeTheLatest) {
  auto [tx, rx] = watch::channel<std::string>("a");
  // Unlike a broadcast send, a watch send without receivers still stores its value for later
  // subscribers.
  rx = {};
  tx.send("b");
  auto late = tx.subscribe();
  EXPECT_EQ(late.borrow(), "b");
  EXPECT_EQ(tx.borrow(), "b");
}

TEST_F(WatchTest, WaitForReturnsAMatchingValueOrTimesOutOrCloses) {
  auto [tx, rx] = watch::channel<int>(5);
  auto at_once = runtime.spawn(wait_at_least(&rx, 5, 1s));
  poll();
  EXPECT_EQ(*at_once.wait(), 5);

  auto later = runtime.spawn(wait_at_least(&rx, 10, 10s));
  advance(1s);
  // 7 is a change but fails v >= 10, so the waiter must go back to waiting under its original
  // deadline.
  tx.send(7);
  advance(1s);
  EXPECT_FALSE(later.is_finished());
  tx.send(12);
  poll();
  EXPECT_EQ(*later.wait(), 12);

  auto too_late = runtime.spawn(wait_at_least(&rx, 100, 3s));
  advance(3s);
  EXPECT_EQ(too_late.wait()->error(), rt::RecvError::Timeout);
  // Covers both the wait that timed out and the earlier one that matched well before its 10 s
  // deadline.
  EXPECT_EQ(clock->pending_timers(), 0u);

  auto closed = runtime.spawn(wait_at_least(&rx, 100, 3s));
  poll();
  tx = {};
  poll();
  EXPECT_EQ(closed.wait()->error(), rt::RecvError::Closed);
}

}  // namespace
}  // namespace palvren::rt::test
