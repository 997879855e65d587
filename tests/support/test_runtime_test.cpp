/*
 * Drives sleeping tasks on a hand-moved clock, first step by step with spawn, poll and advance,
 * then to their end with run and run_value, and checks that the default runtime is replaced only
 * while the bundle lives.
 */
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/time.hpp"

namespace palvren::testing {
namespace {

using namespace std::chrono_literals;

rt::Task<int> wake_twice(int* wakeups) {
  co_await rt::sleep(10s);
  ++*wakeups;
  co_await rt::sleep(10s);
  ++*wakeups;
  co_return 42;
}

rt::Task<void> fail_later() {
  co_await rt::sleep(1s);
  throw std::runtime_error("broken");
}

TEST(TestRuntime, DrivesTimersOnItsOwnClockAndIsTheDefaultMeanwhile) {
  rt::Runtime* before = rt::Runtime::try_current();
  {
    TestRuntime test_rt;
    EXPECT_EQ(&rt::Runtime::current(), &test_rt.runtime());
    EXPECT_EQ(&test_rt.runtime().clock(), &test_rt.clock());

    int wakeups = 0;
    const rt::TimePoint start = test_rt.now();
    auto handle = test_rt.spawn(wake_twice(&wakeups));
    // Lets the task reach its first sleep while the clock still reads `start`, which makes that
    // timer due at start + 10 s.
    test_rt.poll();
    test_rt.advance(9s);
    EXPECT_EQ(wakeups, 0);
    test_rt.advance(1s);
    EXPECT_EQ(wakeups, 1);
    test_rt.advance(10s);
    EXPECT_EQ(wakeups, 2);
    ASSERT_TRUE(handle.is_finished());
    EXPECT_EQ(handle.wait().value(), 42);
    EXPECT_EQ(test_rt.now() - start, 20s);

    // run() moves the clock from timer to timer, within its limit.
    int more = 0;
    EXPECT_EQ(test_rt.run_value(wake_twice(&more)), 42);
    EXPECT_EQ(test_rt.now() - start, 40s);
    // Fifteen seconds cover the sleep ending at 10 s but not the one ending at 20 s, hence
    // nullopt.
    EXPECT_FALSE(test_rt.run(wake_twice(&more), 15s));  // left running; shut down with the runtime
    EXPECT_THROW(test_rt.run_value(fail_later()), std::runtime_error);
  }
  EXPECT_EQ(rt::Runtime::try_current(), before);
}

}  // namespace
}  // namespace palvren::testing
