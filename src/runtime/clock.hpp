#pragma once
// The clock every timer of the runtime kit runs on. Production code uses the
// system clock; tests inject a ManualClock and advance it by hand, so that a
// ten-minute period is tested in microseconds and deterministically.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace palvren::rt {

using Duration = std::chrono::nanoseconds;
// Monotonic time. Its epoch is arbitrary; only differences mean something.
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  using TimerId = std::uint64_t;
  // Called exactly once per scheduled timer: fired == true when the deadline
  // was reached, false when the timer was cancelled. May run on any thread;
  // it must not block.
  using Callback = std::function<void(bool fired)>;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Schedules `callback` for `deadline`. A deadline in the past fires soon
  // (never inside this call).
  virtual TimerId schedule(TimePoint deadline, Callback callback) = 0;
  // Cancels a pending timer: its callback runs with fired == false. Returns
  // false when the timer already fired or was cancelled.
  virtual bool cancel(TimerId id) = 0;
  // True when now() is std::chrono::steady_clock's own time, so that a
  // thread of its own may wait for a deadline of this clock by itself
  // (std::condition_variable::wait_until) rather than through a timer,
  // which wakes a timer thread first and then it.
  virtual bool steady_time() const { return false; }
};

// Real monotonic time; timers run on one internal thread.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Due timers fire, in deadline order
// (ties in scheduling order), on the thread that advances the clock. Time
// starts at TimePoint{}; a timer scheduled in the past fires at the next
// advance() (also advance(0)) or advance_to_next(). Destroying the clock runs
// the callbacks still pending with fired == false.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint now() const override;
  TimerId schedule(TimePoint deadline, Callback callback) override;
  bool cancel(TimerId id) override;

  // Moves time forward by `d`, firing every timer that falls due on the way,
  // each at its own deadline (now() equals the timer's deadline while its
  // callback runs).
  void advance(Duration d);
  // Moves time to the earliest pending deadline and fires what is due there.
  // Returns false (time unchanged) when no timer is pending.
  bool advance_to_next();
  std::size_t pending_timers() const;
  // The earliest pending deadline, or TimePoint::max() when none.
  TimePoint next_deadline() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvren::rt
