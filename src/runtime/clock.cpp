/*
 * Pending timers live in one ordered queue that both clocks share as a building block, each
 * guarding its own copy with its own mutex. The system clock sleeps in a background thread until
 * the earliest deadline, then takes due callbacks out one at a time; the manual clock does the
 * same work on the thread that moves its time. A callback leaves the queue under the lock and runs
 * after the lock is released, so it runs once and may itself schedule or cancel. Destruction takes
 * out what is left and runs it with false.
 */
#include "runtime/clock.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace palvren::rt {

namespace {

// Pending timers in deadline order, ties in scheduling order. Not locked.
class TimerQueue {
 public:
  Clock::TimerId add(TimePoint deadline, Clock::Callback callback) {
    // Ids only grow, so the pair of deadline and id orders ties by scheduling: two timers due at
    // 50 with ids 3 and 4 come out as 3, then 4.
    Clock::TimerId id = next_id_++;
    timers_.emplace(Key{deadline, id}, std::move(callback));
    deadlines_.emplace(id, deadline);
    return id;
  }

  // The id alone does not find an entry in the ordered map, so its deadline is looked up first to
  // rebuild the full key. An id that has fired, was cancelled or never existed gives nullopt.
  std::optional<Clock::Callback> remove(Clock::TimerId id) {
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return std::nullopt;
    auto node = timers_.extract(Key{found->second, id});
    deadlines_.erase(found);
    return std::move(node.mapped());
  }

  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }
  // An empty queue reports the largest time point, so callers can compare against it without a
  // separate check.
  TimePoint earliest() const { return timers_.empty() ? TimePoint::max() : timers_.begin()->first.first; }

  // The queue must not be empty. Both maps lose the entry together, so a later remove() of this id
  // finds nothing.
  Clock::Callback pop_earliest() {
    auto node = timers_.extract(timers_.begin());
    deadlines_.erase(node.key().second);
    return std::move(node.mapped());
  }

  // Callbacks come out in firing order. The id counter is not reset, so old ids stay unused.
  std::vector<Clock::Callback> take_all() {
    std::vector<Clock::Callback> out;
    out.reserve(timers_.size());
    for (auto& [key, callback] : timers_) out.push_back(std::move(callback));
    timers_.clear();
    deadlines_.clear();
    return out;
  }

 private:
  using Key = std::pair<TimePoint, Clock::TimerId>;
  std::map<Key, Clock::Callback> timers_;
  std::unordered_map<Clock::TimerId, TimePoint> deadlines_;
  Clock::TimerId next_id_ = 1;
};

// The pending timers sleep in one timerfd, armed to the earliest deadline:
// scheduling an earlier timer re-arms it without waking the thread, which
// wakes only when a deadline passes. A timer cancelled before its deadline
// leaves the timerfd armed for it: the thread then finds nothing due and
// re-arms for the next one. (Without a timerfd the thread waits on a
// condition variable instead.)
class SystemClock final : public Clock {
 public:
  SystemClock() {
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_fd_ >= 0) {
      stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (stop_fd_ < 0) {
        ::close(timer_fd_);
        // Both descriptors are open or neither is. The rest of the class tests timer_fd_ alone to
        // choose between the two ways of waiting.
        timer_fd_ = -1;
      }
    }
  }

  ~SystemClock() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex, so that the fallback loop cannot check the flag, miss the change and
      // then sleep through the notification.
      stop_ = true;
    }
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The thread has ended by now, so the queue is read without the lock. The descriptors close
    // only after the join, as the thread polls them until then.
    for (auto& callback : timers_.take_all()) callback(false);
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  bool steady_time() const override { return true; }

  TimerId schedule(TimePoint deadline, Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared before the insertion, since afterwards the new timer could itself be the earliest.
    bool earlier = deadline < timers_.earliest();
    TimerId id = timers_.add(deadline, std::move(callback));
    // The thread starts with the first timer, so a clock that is only read has none.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (earlier) {
      if (timer_fd_ >= 0) {
        arm_locked(deadline);
      } else {
        wake_.notify_one();
      }
    }
    return id;
  }

  // Removal under the lock decides the race with the timer thread: whoever takes the callback out
  // runs it. Here it runs on the cancelling thread, before this returns.
  bool cancel(TimerId id) override {
    std::optional<Callback> callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback = timers_.remove(id);
    }
    if (!callback) return false;
    (*callback)(false);
    return true;
  }

 private:
  // Under mutex_.
  void arm_locked(TimePoint deadline) {
    // A zero value would disarm the timerfd; the monotonic clock is never
    // that early anyway.
    const std::int64_t ns = std::max<std::int64_t>(deadline.time_since_epoch().count(), 1);
    itimerspec arm{};
    // The deadline is absolute and split in two: 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
    arm.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    arm.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &arm, nullptr);
  }

  // Under the lock: runs every due timer (without the lock while each
  // callback runs). False once the clock is stopping.
  bool fire_due(std::unique_lock<std::mutex>& lock) {
    while (!stop_ && !timers_.empty() && timers_.earliest() <= now()) {
      Callback callback = timers_.pop_earliest();
      lock.unlock();
      callback(true);
      // Destroys what the callback captured while the lock is still free, because those
      // destructors may call into this clock too.
      callback = nullptr;
      lock.lock();
    }
    return !stop_;
  }

  void run() {
    pthread_setname_np(pthread_self(), "palvren-timer");
    if (timer_fd_ < 0) {
      run_without_timerfd();
      return;
    }
    pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      // A failed wait (short of memory) is tried again shortly; due timers
      // are looked at either way.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Reading clears the expiry; otherwise poll() would return at once on every round. The
      // descriptor is non-blocking, so a wake-up without an expiry does not hang here.
      std::uint64_t expirations = 0;
      (void)!::read(timer_fd_, &expirations, sizeof expirations);
      std::unique_lock<std::mutex> lock(mutex_);
      if (!fire_due(lock)) break;
      if (timers_.empty()) {
        const itimerspec disarmed{};
        ::timerfd_settime(timer_fd_, 0, &disarmed, nullptr);
      } else {
        arm_locked(timers_.earliest());
      }
    }
  }

  void run_without_timerfd() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (fire_due(lock)) {
      if (timers_.empty()) {
        // Waiting releases the mutex. A wake-up without cause is harmless, since the loop looks at
        // the queue again.
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, timers_.earliest());
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  TimerQueue timers_;
  std::thread thread_;
  bool stop_ = false;
  int timer_fd_ = -1;
  int stop_fd_ = -1;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Created on the first call, and shared by every caller after that.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::Impl {
  mutable std::mutex mutex;
  TimePoint now{};
  TimerQueue timers;
};

ManualClock::ManualClock() : impl_(std::make_unique<Impl>()) {}

ManualClock::~ManualClock() {
  std::vector<Callback> left;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    left = impl_->timers.take_all();
  }
  for (auto& callback : left) callback(false);
}

TimePoint ManualClock::now() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->now;
}

Clock::TimerId ManualClock::schedule(TimePoint deadline, Callback callback) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->timers.add(deadline, std::move(callback));
}

bool ManualClock::cancel(TimerId id) {
  std::optional<Callback> callback;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    callback = impl_->timers.remove(id);
  }
  if (!callback) return false;
  (*callback)(false);
  return true;
}

void ManualClock::advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A negative step counts as zero. The target is fixed once, so callbacks that schedule more
    // timers do not push it further.
    target = impl_->now + std::max(d, Duration::zero());
  }
  for (;;) {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->timers.empty() || impl_->timers.earliest() > target) {
        impl_->now = std::max(impl_->now, target);
        return;
      }
      // With time at 10, timers at 15 and 30 and a step of 10, the first fires at 15 and time ends
      // at 20. The maximum keeps an overdue timer from moving time backwards.
      impl_->now = std::max(impl_->now, impl_->timers.earliest());
      callback = impl_->timers.pop_earliest();
    }
    callback(true);
  }
}

bool ManualClock::advance_to_next() {
  Duration step;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->timers.empty()) return false;
    // The lock is dropped before advance(), which takes the same non-recursive mutex. An overdue
    // timer gives a step of zero and still fires.
    step = std::max(impl_->timers.earliest() - impl_->now, Duration::zero());
  }
  advance(step);
  return true;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->timers.size();
}

TimePoint ManualClock::next_deadline() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->timers.earliest();
}

}  // namespace palvren::rt
