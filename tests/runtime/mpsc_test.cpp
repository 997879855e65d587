/*
 * Exercises bounded, unbounded and oneshot channels through non-blocking calls in the test body,
 * coroutines stepped with poll() and advance(), and blocking calls on plain threads. The fixture
 * runtime has no workers, so a spawned coroutine moves only when the test polls. Helpers that take
 * a receiver by pointer leave it with the test for later checks. A helper that takes a sender by
 * value keeps the channel open as long as its frame lives, which matters wherever closing is
 * tested.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixture.hpp"
#include "runtime/channel.hpp"

namespace palvren::rt::test {
namespace {

Task<std::optional<int>> recv_one(mpsc::Receiver<int>* rx) { co_return co_await rx->recv(); }

Task<tl::expected<int, RecvError>> recv_one_within(mpsc::Receiver<int>* rx, Duration d) {
  co_return co_await rx->recv_timeout(d);
}

// Ends only when recv() yields nothing, which needs an empty queue and a closed channel. A sender
// copy left alive keeps this task waiting.
Task<std::vector<int>> recv_all(mpsc::Receiver<int>* rx) {
  std::vector<int> got;
  while (auto v = co_await rx->recv()) got.push_back(*v);
  co_return got;
}

Task<bool> send_one(mpsc::Sender<int> tx, int value) { co_return co_await tx.send(value); }

Task<tl::expected<int, RecvError>> oneshot_recv(oneshot::Receiver<int> rx) { co_return co_await rx.recv(); }

using MpscTest = ManualRuntime;

TEST_F(MpscTest, TrySendIsFullAtCapacityAndClosedWithoutReceiver) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::Full);
  EXPECT_EQ(rx.len(), 2u);
  // Taking one value frees one place, so the 3 that was refused above now fits.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));

  rx = {};
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(4).error(), TrySendError::Closed);
}

TEST_F(MpscTest, WaitingSendersResumeInFifoOrder) {
  auto [tx, rx] = mpsc::channel<int>(1);
  std::vector<JoinHandle<bool>> senders;
  // With capacity 1, task 0 can store its value at once and tasks 1 to 3 have to wait for room.
  for (int i = 0; i < 4; ++i) senders.push_back(runtime.spawn(send_one(tx, i)));
  poll();
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_FALSE(senders[1].is_finished());
  // The test's own sender has to go, or recv_all would wait on after the four values. The
  // remaining copies belong to the tasks.
  tx = {};
  auto all = runtime.spawn(recv_all(&rx));
  poll();
  EXPECT_EQ(*all.wait(), (std::vector<int>{0, 1, 2, 3}));
  for (auto& s : senders) EXPECT_EQ(s.wait(), true);
}

TEST_F(MpscTest, ClosesWhenEverySenderIsGoneAfterDraining) {
  auto [tx, rx] = mpsc::channel<int>(8);
  auto copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy.try_send(2));
  auto all = runtime.spawn(recv_all(&rx));
  poll();
  tx = {};
  poll();
  EXPECT_FALSE(all.is_finished()) << "one sender is still alive";
  copy = {};
  poll();
  EXPECT_EQ(*all.wait(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST_F(MpscTest, CloseRefusesNewValuesButKeepsQueuedOnes) {
  auto [tx, rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The queue is full, so this send suspends. close() must wake it with false instead of leaving
  // it waiting for room.
  auto waiting = runtime.spawn(send_one(tx, 2));
  poll();
  rx.close();
  poll();
  EXPECT_EQ(waiting.wait(), false);
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::Closed);
  // The 1 was queued before the close and is still handed out; Closed shows up only once the queue
  // is empty.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST_F(MpscTest, RecvTimeoutReportsTimeoutOrTheValue) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto timed_out = runtime.spawn(recv_one_within(&rx, 3s));
  advance(3s);
  ASSERT_TRUE(timed_out.is_finished());
  EXPECT_EQ(timed_out.wait()->error(), RecvError::Timeout);

  auto got = runtime.spawn(recv_one_within(&rx, 3s));
  // With 1 s of the 3 s gone, the value beats the deadline, and the unused timer must then be
  // removed from the clock.
  advance(1s);
  ASSERT_TRUE(tx.try_send(9));
  poll();
  EXPECT_EQ(*got.wait(), 9);
  EXPECT_EQ(clock->pending_timers(), 0u);
}

// Whether the abort lands before or after the wake-up, the value is received
// exactly once: by the aborted task (it completed first) or by the next recv.
TEST_F(MpscTest, AbortedRecvNeverSwallowsAValue) {
  for (bool abort_first : {true, false}) {
    auto [tx, rx] = mpsc::channel<int>(1);
    auto receiver = runtime.spawn(recv_one(&rx));
    poll();
    if (abort_first) receiver.abort();
    ASSERT_TRUE(tx.try_send(5));
    if (!abort_first) receiver.abort();
    poll();
    ASSERT_TRUE(receiver.is_finished());
    auto r = receiver.wait();
    // Each term is 0 or 1. With the abort first the task is cancelled, so the sum must be 0 + 1;
    // otherwise 1 + 0 and 0 + 1 are both accepted. A sum of 0 means a lost value, 2 a duplicate.
    int seen = (r && *r == 5) + (rx.try_recv() == 5);
    EXPECT_EQ(seen, 1) << "abort_first=" << abort_first;
    if (abort_first) {
      EXPECT_TRUE(r.error().is_cancelled());
    }
  }
}

TEST_F(MpscTest, UnboundedChannelNeverFills) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.len(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx.try_recv(), i);
}

TEST(MpscThreads, BlockingEndsWorkBetweenPlainThreads) {
  auto [tx, rx] = mpsc::channel<int>(4);
  // The thread owns the last sender, so its end closes the channel and the final blocking_recv()
  // yields nullopt.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  // 1000 values pass through 4 places, so the producer can't run far ahead of this loop.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.blocking_recv(), i);
  producer.join();
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST_F(MpscTest, BlockingRecvTimeoutRunsOnTheDefaultRuntimeClock) {
  // The waiter is a plain thread outside any task, so its deadline is measured on the default
  // runtime's manual clock.
  Runtime::set_default(&runtime);
  auto [tx, rx] = mpsc::channel<int>(1);
  tl::expected<int, RecvError> r;
  std::thread waiter([&rx = rx, &r] { r = rx.blocking_recv_timeout(10s); });
  while (clock->pending_timers() == 0) std::this_thread::yield();
  clock->advance(10s);
  waiter.join();
  EXPECT_EQ(r.error(), RecvError::Timeout);
  // Cleared so that the default does not point at this fixture's runtime after the test.
  Runtime::set_default(nullptr);
}

// ---- oneshot ----------------------------------------------------------------

using OneshotTest = ManualRuntime;

TEST_F(OneshotTest, DeliversOneValueOnce) {
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  auto got = runtime.spawn(oneshot_recv(std::move(rx)));
  poll();
  EXPECT_TRUE(tx.send(3));
  // The sender is used up by the first send, even though the receiving task has not run yet.
  EXPECT_FALSE(tx.send(4));
  poll();
  EXPECT_EQ(*got.wait(), 3);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(OneshotTest, DroppedEndsCloseTheOtherSide) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto got = runtime.spawn(oneshot_recv(std::move(rx)));
    poll();
    // Dropping the sender without a value must wake the suspended task with Closed.
    tx = {};
    poll();
    EXPECT_EQ(got.wait()->error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    rx = {};
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneshotThreads, BlockingRecvWaitsForAnotherThread) {
  auto [tx, rx] = oneshot::channel<std::string>();
  // The send may come before or after blocking_recv() starts to wait; both orders must give the
  // value.
  std::thread sender([tx = std::move(tx)]() mutable { tx.send("done"); });
  EXPECT_EQ(rx.blocking_recv(), "done");
  sender.join();
}

}  // namespace
}  // namespace palvren::rt::test
