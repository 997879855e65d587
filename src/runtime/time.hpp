#pragma once
// Timers on the runtime's clock (Runtime::current().clock(); the system clock
// on a thread without a runtime). They are cancelled with their task: abort(),
// select() and timeout() end a sleeping task at once and drop its timer.

#include <optional>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {

// Suspends the calling task for `d` (zero or negative: yields once).
Task<void> sleep(Duration d);
Task<void> sleep_until(TimePoint deadline);

// Periodic ticks. The first tick() completes at once; later ticks complete at
// start + k * period. Ticks that were missed (the task was busy past one or
// more deadlines before it asked for the next tick) are skipped: the next
// tick is the first deadline still in the future, never a late or catch-up
// tick. A wait that ends late (the clock jumped past several deadlines)
// ticks once, then the grid goes on.
class Interval {
 public:
  // `period` must be positive (std::invalid_argument otherwise).
  explicit Interval(Duration period);
  // The first tick completes at `start`.
  Interval(TimePoint start, Duration period);
  // Waits for the next tick and returns its scheduled time.
  Task<TimePoint> tick();
  // Restarts the schedule: the next tick is one period from now.
  void reset();
  Duration period() const { return period_; }

 private:
  Duration period_;
  std::optional<TimePoint> next_;  // unset: the next tick fires at once
};

struct Elapsed {};

// Runs `task` with a deadline: its result, or Elapsed when `d` passed first
// (the task is then cancelled at its current suspension point).
template <class T>
Task<tl::expected<T, Elapsed>> timeout(Duration d, Task<T> task);

}  // namespace palvren::rt

#include "runtime/detail/timeout_impl.hpp"
