/*
 * Puts capability changes in a queue that one worker thread empties into the state service, while
 * sleep and wake calls go straight to replaceable handlers on the caller's thread. The platform's
 * callbacks hold only a weak reference, so an event that arrives after the monitor is gone is
 * still let go. One mutex guards the queue, the stop flag and both handlers, and it is released
 * before a handler or an acknowledgement is called.
 */
#include "services/background/power_monitor.hpp"

#include <pthread.h>

#include <system_error>

#include "logging/log.hpp"

namespace palvren::services::background {
namespace {
constexpr const char* kTarget = "palvren_desktop::power_state";
}

PowerMonitor::PowerMonitor(std::shared_ptr<PowerStateService> service) : service_(std::move(service)) {
  try {
    // The thread may enter run() at once. That works because thread_ is the last member declared,
    // so the queue, mutex and flag already exist.
    thread_ = std::thread([this] { run(); });
    if (pthread_setname_np(thread_.native_handle(), kThreadName) != 0) {
      log::debug(kTarget, "[power_state] could not name the power-state-iopm thread {}", kThreadName);
    }
  } catch (const std::system_error& e) {
    // thread_ stays non-joinable here, which is what running() and on_capability_change() test
    // later.
    log::warn(kTarget, "[power_state] failed to spawn IOPM monitor thread: {}; leaving result state as FullyAwake",
              e.what());
  }
}

PowerMonitor::~PowerMonitor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The join waits for the worker to finish the events already queued, so their acknowledgements
  // are called before the members go away.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PowerMonitor::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // stopping_ alone does not end the loop: with two events left, both are handled before the
    // queue is found empty.
    if (pending_.empty()) return;  // stopping, nothing left
    auto [bits, acknowledge] = std::move(pending_.front());
    pending_.pop_front();
    // Without the unlock, an acknowledgement that leads back into on_capability_change() would
    // deadlock, and new events would wait for the store.
    lock.unlock();
    service_->set(power_state_from_capabilities(bits));
    if (acknowledge) acknowledge();
    lock.lock();
  }
}

void PowerMonitor::on_capability_change(std::uint32_t bits, std::function<void()> acknowledge) {
  {
    std::lock_guard lock(mutex_);
    // Once stopping_ is set the worker may have returned already, so a late event must not be
    // queued: its acknowledgement might not be called.
    if (thread_.joinable() && !stopping_) {
      pending_.emplace_back(bits, std::move(acknowledge));
      wake_.notify_one();
      return;
    }
  }
  // No thread: the state stays as it is, the event is still let go.
  if (acknowledge) acknowledge();
}

void PowerMonitor::set_sleep_wake_handlers(WillSleep will_sleep, DidWake did_wake) {
  std::lock_guard lock(mutex_);
  will_sleep_ = std::move(will_sleep);
  did_wake_ = std::move(did_wake);
}

void PowerMonitor::on_will_sleep(std::function<void()> done) {
  WillSleep handler;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied so that it can run unlocked; it may then install new handlers, and a
    // replacement does not destroy the function being run.
    handler = will_sleep_;
  }
  if (!handler) {
    done();
    return;
  }
  handler(std::move(done));
}

void PowerMonitor::on_did_wake() {
  DidWake handler;
  {
    std::lock_guard lock(mutex_);
    handler = did_wake_;
  }
  if (handler) handler();
}

std::shared_ptr<PowerMonitor> start_monitoring(std::shared_ptr<PowerStateService> service,
                                               const std::shared_ptr<platform::power::PowerManagement>& power) {
  auto monitor = std::make_shared<PowerMonitor>(std::move(service));
  if (!power) return monitor;
  platform::power::SleepWakeHandlers handlers;
  std::weak_ptr<PowerMonitor> weak = monitor;
  handlers.capability_change = [weak](std::uint32_t bits, std::function<void()> acknowledge) {
    if (auto m = weak.lock()) {
      m->on_capability_change(bits, std::move(acknowledge));
    } else if (acknowledge) {
      acknowledge();
    }
  };
  handlers.will_sleep = [weak](std::function<void()> done) {
    if (auto m = weak.lock()) return m->on_will_sleep(std::move(done));
    done();
  };
  handlers.did_wake = [weak] {
    if (auto m = weak.lock()) m->on_did_wake();
  };
  // Subscribes even when the thread failed to start, since sleep and wake do not need it.
  power->subscribe(std::move(handlers));
  if (monitor->running()) log::info(kTarget, "[power_state] IOPMConnection monitoring started");
  return monitor;
}

}  // namespace palvren::services::background
