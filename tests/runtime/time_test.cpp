/*
 * Checks sleeps, intervals and timeouts on a clock that moves only when a test moves it, so
 * instants are compared exactly. The coroutines return or record time points, and the tests set
 * them against a start read beforehand. Time moves in two ways: the fixture's advance() also runs
 * tasks, letting deadlines on the way take effect at their own instants, while clock->advance()
 * jumps in one step and leaves the tasks to the next poll(). Tasks that loop forever are ended
 * with abort() and a last poll().
 */
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixture.hpp"
#include "runtime/channel.hpp"

namespace palvren::rt::test {
namespace {

Task<TimePoint> sleep_and_report(Duration d) {
  co_await sleep(d);
  co_return Runtime::current().clock().now();
}

Task<void> tick_forever(Duration period, std::shared_ptr<std::vector<TimePoint>> ticks) {
  Interval interval(period);
  for (;;) {
    TimePoint due = co_await interval.tick();
    // Records the deadline the tick stood for, not the time it ran; the two differ when a tick is
    // late.
    ticks->push_back(due);
  }
}

Task<int> value_after(Duration d, int value) {
  co_await sleep(d);
  co_return value;
}

Task<tl::expected<int, Elapsed>> value_within(Duration limit, Duration work, int value) {
  auto op = timeout(limit, value_after(work, value));
  co_return co_await std::move(op);
}

// Two layers come back: the outer one tells whether the limit passed, the inner optional is what
// recv() delivered.
Task<tl::expected<std::optional<int>, Elapsed>> recv_within(Duration limit, mpsc::Receiver<int>* rx) {
  auto op = timeout(limit, rx->recv());
  co_return co_await std::move(op);
}

// The first tick comes at once, so the reset happens `before_reset` after the start and the next
// tick a full period after that: 3s + 10s = 13s.
Task<TimePoint> tick_after_reset(Duration period, Duration before_reset) {
  Interval interval(period);
  co_await interval.tick();
  co_await sleep(before_reset);
  interval.reset();
  co_return co_await interval.tick();
}

Task<TimePoint> first_tick(TimePoint start, Duration period) {
  Interval interval(start, period);
  co_return co_await interval.tick();
}

Task<TimePoint> sleep_until_and_report(TimePoint deadline) {
  co_await sleep_until(deadline);
  co_return Runtime::current().clock().now();
}

using TimeTest = ManualRuntime;

TEST_F(TimeTest, SleepEndsExactlyAtItsDeadline) {
  const TimePoint start = clock->now();
  auto handle = runtime.spawn(sleep_and_report(5s));
  // Stopping one nanosecond short shows that the sleep doesn't end early; the next step shows that
  // it doesn't end late.
  advance(5s - 1ns);
  EXPECT_FALSE(handle.is_finished());
  advance(1ns);
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(*handle.wait(), start + 5s);
}

TEST_F(TimeTest, ZeroSleepOnlyYields) {
  auto handle = runtime.spawn(sleep_and_report(0s));
  // Time doesn't move here, so the task can finish only if a zero sleep needs no timer to fire.
  poll();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(TimeTest, SleepUntilAPastDeadlineOnlyYields) {
  const TimePoint start = clock->now();
  auto past = runtime.spawn(sleep_until_and_report(start - 1s));
  auto future = runtime.spawn(sleep_until_and_report(start + 2s));
  poll();
  EXPECT_EQ(past.wait(), start);
  advance(2s);
  EXPECT_EQ(future.wait(), start + 2s);
}

TEST_F(TimeTest, IntervalStartAndResetPlaceTheNextTick) {
  const TimePoint start = clock->now();
  auto delayed = testing::run_until_finished(runtime, *clock, first_tick(start + 5s, 1s));
  ASSERT_TRUE(delayed.has_value());
  EXPECT_EQ(*delayed, start + 5s);

  // Read again because the first half has already moved the clock by 5s.
  const TimePoint now = clock->now();
  auto after_reset = testing::run_until_finished(runtime, *clock, tick_after_reset(10s, 3s));
  ASSERT_TRUE(after_reset.has_value());
  EXPECT_EQ(*after_reset, now + 13s);
}

TEST_F(TimeTest, IntervalTicksAtOnceThenEveryPeriod) {
  auto ticks = std::make_shared<std::vector<TimePoint>>();
  const TimePoint start = clock->now();
  auto handle = runtime.spawn(tick_forever(5s, ticks));
  // One call covers the tick at 5s as well as the one at 10s, since the task runs at each deadline
  // in between.
  advance(10s);
  EXPECT_EQ(*ticks, (std::vector<TimePoint>{start, start + 5s, start + 10s}));
  handle.abort();
  poll();
}

TEST_F(TimeTest, IntervalSkipsMissedTicksAndStaysAligned) {
  constexpr Duration period = 585s;
  auto ticks = std::make_shared<std::vector<TimePoint>>();
  const TimePoint start = clock->now();
  auto handle = runtime.spawn(tick_forever(period, ticks));
  poll();
  ASSERT_EQ(ticks->size(), 1u);

  // The clock jumps three periods at once: one late tick, no burst.
  clock->advance(3 * period);
  poll();
  // The late tick reports start + 1 period although the clock stands at start + 3; deadlines 2 and
  // 3 are dropped, even the one that equals the current time.
  EXPECT_EQ(*ticks, (std::vector<TimePoint>{start, start + period}));

  // The next tick stays on the original grid: start + 4 periods.
  advance(period - 1ns);
  EXPECT_EQ(ticks->size(), 2u);
  advance(1ns);
  ASSERT_EQ(ticks->size(), 3u);
  EXPECT_EQ(ticks->back(), start + 4 * period);
  handle.abort();
  poll();
}

Task<void> tick_and_work(Duration period, Duration work, std::shared_ptr<std::vector<TimePoint>> ticks) {
  Interval interval(period);
  for (;;) {
    co_await interval.tick();
    // Takes the clock reading rather than the tick's own value, so a tick run late would show up
    // as an instant off the grid.
    ticks->push_back(Runtime::current().clock().now());
    co_await sleep(work);
  }
}

TEST_F(TimeTest, WorkThatOverrunsThePeriodWaitsForTheNextDeadline) {
  // Each tick's work takes 1.5 periods: the deadline it overran is missed,
  // not run late, so ticks fall on every second deadline.
  auto ticks = std::make_shared<std::vector<TimePoint>>();
  const TimePoint start = clock->now();
  auto handle = runtime.spawn(tick_and_work(10s, 15s, ticks));
  // Work from 0s ends at 15s, past the 10s deadline, so the next tick is at 20s; that work ends at
  // 35s, giving 40s. The third piece of work is still running at 45s.
  advance(45s);
  EXPECT_EQ(*ticks, (std::vector<TimePoint>{start, start + 20s, start + 40s}));
  handle.abort();
  poll();
}

TEST_F(TimeTest, TimeoutReturnsResultOrElapsedAndCancelsTheLoser) {
  struct Case {
    Duration limit, work;
    bool elapsed;
  };
  for (const Case& c : {Case{5s, 1s, false}, Case{2s, 10s, true}}) {
    auto handle = runtime.spawn(value_within(c.limit, c.work, 7));
    // Moves just to whichever side ends first: 1s in the first case, with the 5s limit still
    // pending, and 2s in the second, with the 10s work still pending. That leftover timer is the
    // one checked below.
    advance(std::min(c.limit, c.work));
    ASSERT_TRUE(handle.is_finished());
    // The star removes the task's own result layer; `r` is what timeout() returned.
    auto r = *handle.wait();
    EXPECT_EQ(r.has_value(), !c.elapsed);
    if (r) {
      EXPECT_EQ(*r, 7);
    }
    EXPECT_EQ(clock->pending_timers(), 0u) << "the losing timer must be cancelled";
  }
}

// A value that arrives while the timeout fires is either returned or left in
// the channel, never lost: the completion that runs first decides.
TEST_F(TimeTest, TimeoutAroundRecvNeverSwallowsAValue) {
  for (bool value_first : {true, false}) {
    auto [tx, rx] = mpsc::channel<int>(4);
    auto handle = runtime.spawn(recv_within(1s, &rx));
    // Parks the receive and starts the limit before either event, so both of them find the task
    // waiting.
    poll();
    if (value_first) {
      ASSERT_TRUE(tx.try_send(42));
    }
    // Moves the clock without running the task, so the send and the timeout are both due before
    // the next poll(). The fixture's advance() would let the task finish between them.
    clock->advance(1s);
    if (!value_first) {
      ASSERT_TRUE(tx.try_send(42));
    }
    poll();
    ASSERT_TRUE(handle.is_finished());
    auto r = *handle.wait();
    if (value_first) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, std::optional<int>(42));
      // The value was handed over once, so no second copy may remain in the channel.
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(rx.try_recv(), 42) << "the woken, then cancelled receive must leave the value";
    }
  }
}

}  // namespace
}  // namespace palvren::rt::test
