/*
 * Drives Mutex, RwLock and Notify through small coroutines that record their turns in a log or a
 * counter. Apart from the worker case, spawned tasks proceed only when the test calls poll() or
 * advance(), so arrival order follows spawn order and a lock is held for an exact stretch of clock
 * time. Each test queues its contenders, changes something while they wait (time, an abort, an
 * unlock), then probes the outcome with the non-waiting try_ calls.
 */
#include "runtime/sync.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixture.hpp"
#include "runtime/time.hpp"

namespace palvren::rt::test {
namespace {

using Log = std::vector<int>;

// Takes the lock, logs `id`, keeps holding it for `hold`.
Task<void> log_under_lock(Mutex<Log>* m, int id, Duration hold) {
  auto guard = co_await m->lock();
  guard->push_back(id);
  co_await sleep(hold);
}

// The guard sits inside `r` and dies with this coroutine, so a lock won in time is released again
// on return.
Task<bool> lock_within(Mutex<Log>* m, Duration d) {
  auto op = timeout(d, m->lock());
  auto r = co_await std::move(op);
  co_return r.has_value();
}

Task<void> read_for(RwLock<int>* lock, Duration hold, std::shared_ptr<Log> log, int id) {
  auto guard = co_await lock->read();
  log->push_back(id);
  co_await sleep(hold);
}

Task<void> write_for(RwLock<int>* lock, Duration hold, std::shared_ptr<Log> log, int id) {
  auto guard = co_await lock->write();
  log->push_back(id);
  *guard += 1;
  co_await sleep(hold);
}

// `notify` is taken by value, yet the test counts these waiters through its own object: copies
// share one waiter list.
Task<void> wait_notified(Notify notify, std::shared_ptr<int> count) {
  co_await notify.notified();
  ++*count;
}

using MutexTest = ManualRuntime;

TEST_F(MutexTest, WaitersGetTheLockInArrivalOrderWhileTheHolderAwaits) {
  Mutex<Log> mutex;
  for (int id = 0; id < 4; ++id) runtime.spawn(log_under_lock(&mutex, id, 1s));
  poll();
  EXPECT_FALSE(mutex.try_lock().has_value()) << "held across the holder's sleep";
  // The holds run back to back, ending at 1s, 2s, 3s and 4s, so this is just enough for the last
  // task to release.
  advance(4s);
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, (Log{0, 1, 2, 3}));
}

// Id 1 is aborted while queued and the timed waiter gives up at 1s, both while id 0 holds until
// 5s. The release at 5s must pass over both and reach id 3, hence the log {0, 3}.
TEST_F(MutexTest, CancelledWaiterLeavesTheQueueAndNeverTakesTheLock) {
  Mutex<Log> mutex;
  auto holder = runtime.spawn(log_under_lock(&mutex, 0, 5s));
  auto aborted = runtime.spawn(log_under_lock(&mutex, 1, 1h));
  auto timed_out = runtime.spawn(lock_within(&mutex, 1s));
  auto last = runtime.spawn(log_under_lock(&mutex, 3, 0s));
  poll();
  aborted.abort();
  advance(1s);
  EXPECT_EQ(timed_out.wait(), false);
  EXPECT_TRUE(aborted.wait().error().is_cancelled());
  advance(4s);
  ASSERT_TRUE(last.is_finished());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value()) << "no cancelled waiter may keep the lock";
  EXPECT_EQ(**guard, (Log{0, 3}));
}

TEST_F(MutexTest, WaiterCancelledAfterTheHandOverGivesTheLockBack) {
  Mutex<Log> mutex;
  auto guard = mutex.try_lock();
  auto waiter = runtime.spawn(log_under_lock(&mutex, 1, 1h));
  // The waiter has to be queued before the unlock below, or there would be no hand-over to cancel.
  poll();
  guard->unlock();  // hands the lock to the waiter, which has not resumed yet
  waiter.abort();
  poll();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST_F(MutexTest, BlockingLockWaitsForTheTaskHoldingIt) {
  Mutex<Log> mutex;
  auto holder = runtime.spawn(log_under_lock(&mutex, 0, 1s));
  poll();
  // The holder releases only when this test moves the clock, so blocking on the test's own thread
  // would never end.
  std::thread plain([&mutex] {
    auto guard = mutex.blocking_lock();
    guard->push_back(1);
  });
  advance(1s);
  plain.join();
  EXPECT_EQ(**mutex.try_lock(), (Log{0, 1}));
}

Task<void> increment(Mutex<int>* counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await counter->lock();
    int seen = *guard;
    // Splitting the read from the write means two simultaneous holders would both store the same
    // `seen + 1`, and the final total would fall short.
    co_await sleep(0s);  // hold the lock across a suspension
    *guard = seen + 1;
  }
}

TEST(MutexWorkers, HandOverAcrossWorkersAndPlainThreadsLosesNoUpdate) {
  constexpr int kTasks = 8, kThreads = 2, kEach = 200;
  Runtime runtime({.worker_threads = 4, .name = "rt-mutex"});
  Mutex<int> counter(0);
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(runtime.spawn(increment(&counter, kEach)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&counter] {
      // The temporary guard lives to the end of the full expression, so the increment happens
      // under the lock.
      for (int i = 0; i < kEach; ++i) ++*counter.blocking_lock();
    });
  for (auto& t : threads) t.join();
  for (auto& t : tasks) EXPECT_TRUE(t.wait().has_value());
  // (8 + 2) * 200 = 2000; try_lock succeeds because every contender has finished by now.
  EXPECT_EQ(**counter.try_lock(), (kTasks + kThreads) * kEach);
}

using RwLockTest = ManualRuntime;

TEST_F(RwLockTest, ReadersShareAndAWaitingWriterGoesBeforeLaterReaders) {
  RwLock<int> lock(0);
  auto log = std::make_shared<Log>();
  runtime.spawn(read_for(&lock, 2s, log, 1));
  runtime.spawn(read_for(&lock, 2s, log, 2));
  runtime.spawn(write_for(&lock, 1s, log, 10));
  runtime.spawn(read_for(&lock, 1s, log, 3));
  poll();
  EXPECT_EQ(*log, (Log{1, 2})) << "two readers at once; the writer waits";
  EXPECT_FALSE(lock.try_read().has_value()) << "a waiting writer blocks new readers";
  // At 2s both readers leave and the writer enters; it leaves at 3s, when reader 3 gets in, and
  // that one ends at 4s.
  advance(2s);
  EXPECT_EQ(*log, (Log{1, 2, 10}));
  advance(1s);
  EXPECT_EQ(*log, (Log{1, 2, 10, 3}));
  advance(1s);
  EXPECT_EQ(**lock.try_write(), 1);
}

TEST_F(RwLockTest, CancelledWriterLetsTheReadersBehindItIn) {
  RwLock<int> lock(0);
  auto log = std::make_shared<Log>();
  // The test itself keeps this read guard to the end, so reader 1 is held back only by the queued
  // writer, and the final try_write must fail.
  auto reader = lock.try_read();
  auto writer = runtime.spawn(write_for(&lock, 1s, log, 10));
  runtime.spawn(read_for(&lock, 1s, log, 1));
  poll();
  EXPECT_TRUE(log->empty());
  writer.abort();
  poll();
  EXPECT_EQ(*log, (Log{1}));
  EXPECT_FALSE(lock.try_write().has_value());
}

using NotifyTest = ManualRuntime;

TEST_F(NotifyTest, WakesOnlyTheTasksWaitingAtThatMoment) {
  Notify notify;
  auto count = std::make_shared<int>(0);
  runtime.spawn(wait_notified(notify, count));
  runtime.spawn(wait_notified(notify, count));
  poll();
  EXPECT_EQ(notify.waiter_count(), 2u);
  notify.notify_waiters();
  // Spawned after the notification but before the woken tasks run, so it must not share in that
  // wake-up.
  auto late = runtime.spawn(wait_notified(notify, count));
  poll();
  EXPECT_EQ(*count, 2);
  EXPECT_FALSE(late.is_finished()) << "no permit is stored";
  late.abort();
  poll();
  EXPECT_EQ(notify.waiter_count(), 0u) << "a cancelled waiter leaves";
  notify.notify_waiters();
  poll();
  EXPECT_EQ(*count, 2);
}

}  // namespace
}  // namespace palvren::rt::test
