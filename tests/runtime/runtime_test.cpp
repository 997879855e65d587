/*
 * Checks the life of a task from spawn through completion, failure, abort, shutdown and teardown,
 * and then the blocking pool and worker threads. Most tests use a runtime without workers, where a
 * task advances only inside poll(), advance() or block_on(), so the state between two steps can be
 * asserted. Shared flags and channel ends outlive the coroutine frames and show from outside
 * whether a body ran on or its frame was destroyed. The worker tests can't rely on step order and
 * instead count that each value arrives once.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/time.hpp"

namespace palvren::rt::test {
namespace {

Task<int> add(int a, int b) { co_return a + b; }

// The message is taken by value so that it lives in the coroutine frame across the await and is
// still valid at the throw.
Task<int> fail_with(std::string message) {
  co_await sleep(0s);
  throw std::runtime_error(message);
}

Task<void> sleep_then_set(Duration d, std::shared_ptr<bool> flag) {
  co_await sleep(d);
  *flag = true;
}

Task<Runtime*> current_runtime() {
  co_await sleep(0s);
  co_return &Runtime::current();
}

// Wraps a join in a task of its own, so that spawn() or block_on() can drive it. The handle is
// taken by value, and callers may keep using their copy.
template <class T>
Task<JoinResult<T>> join_of(JoinHandle<T> handle) {
  co_return co_await handle.join();
}

// Sets its flag when the coroutine frame holding it is destroyed.
struct FrameGone {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FrameGone() {
    if (flag) *flag = true;
  }
};

// The frame owns both rx and the marker. Destroying it therefore sets the flag and closes the
// channel, which tests see through the sender's is_closed().
Task<std::optional<int>> recv_forever(mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<bool>> gone) {
  FrameGone marker{std::move(gone)};
  co_return co_await rx.recv();
}

// Turns cancellation off for itself: only tearing the runtime down ends it.
Task<void> ignore_cancellation(mpsc::Receiver<int> rx, std::shared_ptr<std::atomic<bool>> gone) {
  FrameGone marker{std::move(gone)};
  // Has to run before the recv, which would otherwise still end on an abort or shutdown request.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await rx.recv();
}

using RuntimeTest = ManualRuntime;

TEST_F(RuntimeTest, SpawnedTaskCompletesWithItsValue) {
  auto handle = runtime.spawn(add(2, 3));
  // Without workers, spawn() only queues the task; the body runs in the poll below.
  EXPECT_FALSE(handle.is_finished());
  EXPECT_EQ(runtime.live_tasks(), 1u);
  poll();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(handle.wait(), 5);
  EXPECT_EQ(runtime.live_tasks(), 0u);
}

TEST_F(RuntimeTest, JoinOfThrowingTaskReportsFailureWithMessage) {
  auto failing = runtime.spawn(fail_with("disk full"));
  auto joined = runtime.spawn(join_of(failing));
  poll();
  // A direct wait and a join from another task must report the same failure. joined.wait() holds
  // one JoinResult inside another, so the outer one is dereferenced.
  for (const JoinResult<int>& r : {failing.wait(), *joined.wait()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, JoinError::Kind::Failed);
    EXPECT_EQ(r.error().message, "disk full");
    EXPECT_NE(r.error().exception, nullptr);
  }
}

TEST_F(RuntimeTest, AbortDuringSleepCancelsTaskAndItsTimer) {
  auto flag = std::make_shared<bool>(false);
  auto handle = runtime.spawn(sleep_then_set(10s, flag));
  poll();
  EXPECT_EQ(clock->pending_timers(), 1u);
  handle.abort();
  poll();
  ASSERT_TRUE(handle.is_finished());
  auto r = handle.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_EQ(clock->pending_timers(), 0u);
  // Moves past the original 10 s deadline to show that nothing resumes the body later.
  advance(20s);
  EXPECT_FALSE(*flag);
}

TEST_F(RuntimeTest, AbortBeforeFirstPollNeverRunsTheBody) {
  auto flag = std::make_shared<bool>(false);
  auto handle = runtime.spawn(sleep_then_set(0s, flag));
  // No poll lies between spawn and abort. Had the body started, the zero sleep would let it set
  // the flag during the poll below.
  handle.abort();
  poll();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.wait().error().is_cancelled());
  EXPECT_FALSE(*flag);
}

TEST_F(RuntimeTest, BlockOnReturnsValueOrRethrows) {
  EXPECT_EQ(runtime.block_on(add(20, 22)), 42);
  // block_on() passes the task's own exception on, while wait() on a handle returns it as a
  // JoinError.
  EXPECT_THROW(runtime.block_on(fail_with("no")), std::runtime_error);
}

TEST_F(RuntimeTest, CurrentIsTheRuntimeDrivingTheTask) {
  EXPECT_EQ(Runtime::try_current(), nullptr);
  EXPECT_EQ(runtime.block_on(current_runtime()), &runtime);
  Runtime::set_default(&runtime);
  EXPECT_EQ(&Runtime::current(), &runtime);
  Runtime::set_default(nullptr);
}

// Calls wait() from inside a task. The thread it would block is the one that has to drive pending,
// so a logic_error is expected instead of a hang.
Task<bool> wait_is_refused(JoinHandle<void> pending) {
  try {
    pending.wait();
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST_F(RuntimeTest, BlockingWaitIsRefusedOnTheDrivingThread) {
  // The clock is not moved in this test, so pending is certain to be unfinished when the other
  // task waits for it.
  auto pending = runtime.spawn(sleep_then_set(1h, std::make_shared<bool>(false)));
  auto refused = runtime.spawn(wait_is_refused(pending));
  poll();
  EXPECT_EQ(refused.wait(), true);
  pending.abort();
  poll();
}

TEST_F(RuntimeTest, SpawnBlockingRunsOnThePoolAndReportsResult) {
  auto main_thread = std::this_thread::get_id();
  auto value = runtime.spawn_blocking([main_thread] {
    EXPECT_NE(std::this_thread::get_id(), main_thread);
    // Gives 7 only if the pool thread has a current runtime, so the value checks that as well as
    // the result's way back.
    return Runtime::try_current() ? 7 : -1;
  });
  auto failing = runtime.spawn_blocking([]() -> int { throw std::invalid_argument("bad path"); });
  EXPECT_EQ(*runtime.block_on(join_of(value)), 7);
  auto r = runtime.block_on(join_of(failing));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "bad path");
}

TEST_F(RuntimeTest, ShutdownCancelsSuspendedTasksAndRefusesNewOnes) {
  auto [tx, rx] = mpsc::channel<int>(1);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto waiting = runtime.spawn(recv_forever(std::move(rx), gone));
  poll();
  // No poll follows: shutdown() itself must bring the suspended task to its end and destroy its
  // frame before it returns.
  runtime.shutdown();
  ASSERT_TRUE(waiting.is_finished());
  EXPECT_TRUE(waiting.wait().error().is_cancelled());
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(runtime.live_tasks(), 0u);

  // A task spawned after shutdown gets a handle that is already finished and cancelled, so waiting
  // on it can't hang.
  auto late = runtime.spawn(add(1, 1));
  EXPECT_TRUE(late.is_finished());
  EXPECT_TRUE(late.wait().error().is_cancelled());
  EXPECT_TRUE(runtime.is_shut_down());
}

TEST(RuntimeTeardown, DestroyingTheRuntimeDestroysEveryPendingFrame) {
  auto clock = std::make_shared<ManualClock>();
  auto [tx, rx] = mpsc::channel<int>(1);
  auto [tx2, rx2] = mpsc::channel<int>(1);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto stubborn_gone = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the block because the handle must still answer after its runtime is gone.
  JoinHandle<void> stubborn;
  {
    Runtime runtime({.worker_threads = 0, .clock = clock});
    runtime.spawn(recv_forever(std::move(rx), gone));  // detached
    stubborn = runtime.spawn(ignore_cancellation(std::move(rx2), stubborn_gone));
    runtime.spawn(sleep_then_set(1h, std::make_shared<bool>(false)));
    runtime.poll();
    // Three kinds of suspended task are left: a cancellable recv, a recv that ignores
    // cancellation, and a sleep.
    EXPECT_EQ(runtime.live_tasks(), 3u);
  }
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(*stubborn_gone);
  ASSERT_TRUE(stubborn.is_finished());
  EXPECT_TRUE(stubborn.wait().error().is_cancelled());
  // The clock outlives the runtime, so the timer of the one-hour sleep must have been taken off
  // it.
  EXPECT_EQ(clock->pending_timers(), 0u);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(tx2.is_closed());
}

TEST(RuntimeBlockingPool, RunsAtMostMaxBlockingThreadsAtOnce) {
  Runtime runtime({.worker_threads = 0, .max_blocking_threads = 2, .clock = std::make_shared<ManualClock>()});
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int running = 0, peak = 0;
  // Each job checks in and then stays until the gate opens, so jobs pile up to whatever the pool
  // allows. The counters are touched only under the mutex, which wait() holds again when it
  // returns.
  auto job = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
  };
  std::vector<JoinHandle<void>> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(runtime.spawn_blocking(job));
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Opening the gate before two jobs are inside could let them run one after another, and peak
    // would stay at 1.
    changed.wait(lock, [&] { return running == 2; });
    open = true;
  }
  changed.notify_all();
  for (auto& j : jobs) EXPECT_TRUE(j.wait().has_value());
  EXPECT_EQ(peak, 2);
}

// ---- worker threads ---------------------------------------------------------

Task<void> produce(mpsc::Sender<int> tx, int first, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(first + i);
}

Task<std::vector<int>> consume_all(mpsc::Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(RuntimeWorkers, ManyProducersIntoBoundedChannelDeliverEachValueOnce) {
  // Tasks send 16 * 500 = 8000 values from 0 up, and threads send 4 * 500 = 2000 from 8000 up. The
  // ranges don't overlap and together cover 0 to 9999.
  constexpr int kTasks = 16, kThreads = 4, kEach = 500;
  Runtime runtime({.worker_threads = 4, .name = "rt-smoke"});
  auto [tx, rx] = mpsc::channel<int>(8);
  auto consumer = runtime.spawn(consume_all(std::move(rx)));
  for (int p = 0; p < kTasks; ++p) runtime.spawn(produce(tx, p * kEach, kEach));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([tx, first = (kTasks + t) * kEach]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send(first + i));
    });
  // The consumer ends only when all senders are gone, so the test's own one must be dropped before
  // waiting.
  tx = {};
  for (auto& t : threads) t.join();

  auto got = consumer.wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), static_cast<std::size_t>((kTasks + kThreads) * kEach));
  std::set<int> distinct(got->begin(), got->end());
  // 10000 values, all distinct, with minimum 0 and maximum 9999, can only be each number once.
  EXPECT_EQ(distinct.size(), got->size());
  EXPECT_EQ(*distinct.begin(), 0);
  EXPECT_EQ(*distinct.rbegin(), (kTasks + kThreads) * kEach - 1);
}

Task<std::vector<int>> consume_with_timeouts(mpsc::Receiver<int>* rx) {
  std::vector<int> got;
  for (;;) {
    // The result has two layers: an outer error means the deadline passed, and an empty inner
    // optional means the channel is closed and drained.
    auto op = timeout(10s, rx->recv());
    auto r = co_await std::move(op);
    if (!r) continue;  // elapsed: try again
    if (!*r) co_return got;
    got.push_back(**r);
  }
}

// Timeouts fire on another thread while values arrive: every value is still
// received exactly once.
TEST(RuntimeWorkers, TimeoutsRacingDeliveriesLoseNothing) {
  constexpr int kProducers = 4, kEach = 500;
  auto clock = std::make_shared<ManualClock>();
  Runtime runtime({.worker_threads = 4, .clock = clock, .name = "rt-race"});
  auto [tx, rx] = mpsc::channel<int>(4);
  auto consumer = runtime.spawn(consume_with_timeouts(&rx));
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      // Each step equals the consumer's timeout, so a deadline set before it falls due at once and
      // keeps colliding with arriving values.
      clock->advance(10s);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx, first = p * kEach]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send(first + i));
    });
  tx = {};
  for (auto& t : producers) t.join();
  auto got = consumer.wait();
  // Stopped only after the consumer has ended, so timeouts keep firing up to the last value.
  stop = true;
  ticker.join();
  ASSERT_TRUE(got.has_value());
  std::set<int> distinct(got->begin(), got->end());
  EXPECT_EQ(got->size(), static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(distinct.size(), got->size());
}

Task<bool> block_on_is_refused(Runtime* runtime) {
  try {
    runtime->block_on(add(1, 1));
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST(RuntimeWorkers, BlockOnWaitsForWorkersButIsRefusedOnAWorker) {
  Runtime runtime({.worker_threads = 2});
  EXPECT_EQ(runtime.block_on(add(1, 2)), 3);
  EXPECT_TRUE(runtime.block_on(block_on_is_refused(&runtime)));
  // A blocking-pool thread drives no tasks, so it may wait here while the two workers run add().
  auto blocking = runtime.spawn_blocking([&runtime] { return runtime.block_on(add(2, 2)); });
  EXPECT_EQ(blocking.wait(), 4);
}

}  // namespace
}  // namespace palvren::rt::test
