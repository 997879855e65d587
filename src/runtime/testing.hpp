#pragma once
// Helpers for tests that drive a Runtime themselves: worker_threads = 0 and
// a ManualClock in RuntimeOptions, so that every timer and every task step
// happens on the test's thread, in a fixed order.
//
//   auto clock = std::make_shared<rt::ManualClock>();
//   rt::Runtime runtime({.worker_threads = 0, .clock = clock});
//   auto handle = runtime.spawn(refresh_every_585_seconds(...));
//   rt::testing::advance_and_poll(runtime, *clock, std::chrono::seconds(585));
//   EXPECT_EQ(calls, 2);

#include <algorithm>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace palvren::rt::testing {

// Runs the ready work, then moves `clock` forward by `d` one due timer at a
// time, running the work each timer releases before moving on. A chain of
// timers (a task that sleeps again after each wake-up) therefore resolves as
// it would in real time. Ends at the old now() + d with no work ready.
inline void advance_and_poll(Runtime& runtime, ManualClock& clock, Duration d) {
  const TimePoint target = clock.now() + std::max(d, Duration::zero());
  runtime.poll();
  while (clock.next_deadline() <= target) {
    clock.advance(std::max(clock.next_deadline() - clock.now(), Duration::zero()));
    runtime.poll();
  }
  clock.advance(std::max(target - clock.now(), Duration::zero()));
  runtime.poll();
}

// Spawns `task` and drives it the same way until it finishes, moving the
// clock by at most `limit`. Returns its result, or nullopt when it was still
// running (the task then keeps running; drop or abort its work as needed).
template <class T>
std::optional<JoinResult<T>> run_until_finished(Runtime& runtime, ManualClock& clock, Task<T> task,
                                                Duration limit = std::chrono::hours(24)) {
  JoinHandle<T> handle = runtime.spawn(std::move(task));
  const TimePoint end = clock.now() + limit;
  runtime.poll();
  while (!handle.is_finished() && clock.next_deadline() <= end) {
    clock.advance(std::max(clock.next_deadline() - clock.now(), Duration::zero()));
    runtime.poll();
  }
  if (!handle.is_finished()) return std::nullopt;
  return handle.wait();
}

}  // namespace palvren::rt::testing
