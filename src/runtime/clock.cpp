#include "runtime/clock.hpp"

#include <pthread.h>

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
    Clock::TimerId id = next_id_++;
    timers_.emplace(Key{deadline, id}, std::move(callback));
    deadlines_.emplace(id, deadline);
    return id;
  }

  std::optional<Clock::Callback> remove(Clock::TimerId id) {
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return std::nullopt;
    auto node = timers_.extract(Key{found->second, id});
    deadlines_.erase(found);
    return std::move(node.mapped());
  }

  bool empty() const { return timers_.empty(); }
  std::size_t size() const { return timers_.size(); }
  TimePoint earliest() const { return timers_.empty() ? TimePoint::max() : timers_.begin()->first.first; }

  Clock::Callback pop_earliest() {
    auto node = timers_.extract(timers_.begin());
    deadlines_.erase(node.key().second);
    return std::move(node.mapped());
  }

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

class SystemClock final : public Clock {
 public:
  ~SystemClock() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto& callback : timers_.take_all()) callback(false);
  }

  TimePoint now() const override {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }

  TimerId schedule(TimePoint deadline, Callback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bool earlier = deadline < timers_.earliest();
    TimerId id = timers_.add(deadline, std::move(callback));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (earlier) wake_.notify_one();
    return id;
  }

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
  void run() {
    pthread_setname_np(pthread_self(), "palvren-timer");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (timers_.empty()) {
        wake_.wait(lock);
        continue;
      }
      TimePoint due = timers_.earliest();
      if (due <= now()) {
        Callback callback = timers_.pop_earliest();
        lock.unlock();
        callback(true);
        callback = nullptr;
        lock.lock();
      } else {
        wake_.wait_until(lock, due);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  TimerQueue timers_;
  std::thread thread_;
  bool stop_ = false;
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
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
