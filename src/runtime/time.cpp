#include "runtime/time.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>

#include "runtime/detail/wait.hpp"

namespace palvren::rt {

namespace {

Task<void> yield_once() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// A pure timer has no owner: nothing is ever queued.
struct NoQueue {
  template <class W>
  std::optional<detail::Wake> operator()(const W&) const {
    return detail::Wake::Ready;
  }
};

Task<void> wait_until(std::shared_ptr<Clock> clock, TimePoint deadline) {
  auto wait = detail::async_wait<detail::Waiter<detail::Wake>>(
      detail::WaitTerms<detail::Wake>{nullptr, std::move(clock), deadline, std::nullopt}, NoQueue{});
  co_await std::move(wait);
}

Duration checked_period(Duration period) {
  if (period <= Duration::zero()) throw std::invalid_argument("Interval period must be positive");
  return period;
}

}  // namespace

Task<void> sleep(Duration d) {
  auto clock = detail::current_clock();
  if (d <= Duration::zero()) {
    co_await yield_once();
    co_return;
  }
  auto wait = wait_until(clock, clock->now() + d);
  co_await std::move(wait);
}

Task<void> sleep_until(TimePoint deadline) {
  auto clock = detail::current_clock();
  if (deadline <= clock->now()) {
    co_await yield_once();
    co_return;
  }
  auto wait = wait_until(clock, deadline);
  co_await std::move(wait);
}

Interval::Interval(Duration period) : period_(checked_period(period)) {}

Interval::Interval(TimePoint start, Duration period) : period_(checked_period(period)), next_(start) {}

Task<TimePoint> Interval::tick() {
  auto clock = detail::current_clock();
  TimePoint now = clock->now();
  if (!next_) {
    // A tick is taken: inside a select only by a branch that may.
    auto claim = detail::claim_here();
    co_await std::move(claim);
    now = clock->now();
    next_ = now + period_;
    co_return now;
  }
  TimePoint due = *next_;
  // Deadlines that passed while the caller was busy are missed: the tick
  // falls on the next one still ahead.
  if (due < now) due += ((now - due) / period_ + 1) * period_;
  if (due > now) {
    auto wait = wait_until(clock, due);
    co_await std::move(wait);
    now = clock->now();
  }
  auto claim = detail::claim_here();
  co_await std::move(claim);
  now = clock->now();
  // A wait that ended late (the clock jumped) or a claim that waited still
  // ticks once; the next tick is the first due + k * period after now.
  TimePoint next = due + period_;
  if (next <= now) next = due + ((now - due) / period_ + 1) * period_;
  next_ = next;
  co_return due;
}

void Interval::reset() { next_ = detail::current_clock()->now() + period_; }

}  // namespace palvren::rt
