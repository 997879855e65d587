/*
 * Keeps assertions and event handlers in memory, with counters for what was created, released,
 * raised and acknowledged. One mutex guards the state; the raise methods copy a handler out under
 * it and call it after unlocking, so a handler may call back into the object without deadlock.
 * Acknowledgements land in shared atomics, so they can arrive late and from another thread.
 */
#include "platform/power/power.hpp"

namespace palvren::platform::power {

tl::expected<AssertionId, std::string> SimulatedPowerManagement::create_assertion(AssertionType type,
                                                                                  std::string name) {
  std::lock_guard lock(mutex_);
  if (!has_manager_) return tl::unexpected(std::string("no power manager"));
  const AssertionId id = next_++;
  active_.emplace(id, Assertion{type, std::move(name)});
  ++created_;
  return id;
}

bool SimulatedPowerManagement::has_manager() const {
  std::lock_guard lock(mutex_);
  return has_manager_;
}

// Affects later create_assertion() calls only; assertions already held stay and can still be
// released.
void SimulatedPowerManagement::set_has_manager(bool present) {
  std::lock_guard lock(mutex_);
  has_manager_ = present;
}

bool SimulatedPowerManagement::release_assertion(AssertionId id) {
  std::lock_guard lock(mutex_);
  if (active_.erase(id) == 0) return false;
  ++released_;
  return true;
}

void SimulatedPowerManagement::subscribe(SleepWakeHandlers handlers) {
  std::lock_guard lock(mutex_);
  handlers_ = std::move(handlers);
}

std::map<AssertionId, SimulatedPowerManagement::Assertion> SimulatedPowerManagement::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t SimulatedPowerManagement::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::size_t SimulatedPowerManagement::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

void SimulatedPowerManagement::raise_capabilities(std::uint32_t bits) {
  std::function<void(std::uint32_t)> handler;
  std::function<void(std::uint32_t, std::function<void()>)> change;
  std::shared_ptr<std::atomic<std::size_t>> acks;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.capabilities;
    change = handlers_.capability_change;
    acks = acks_;
    // Counted whether or not a handler is installed, so it can run ahead of the acknowledgements.
    ++capability_events_;
  }
  if (change) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    change(bits, [acks, once] {
      // Repeated acknowledge calls for one event add 1 in total.
      if (!once->exchange(true)) acks->fetch_add(1);
    });
  } else if (handler) {
    handler(bits);
  }
}

std::size_t SimulatedPowerManagement::capability_events() const {
  std::lock_guard lock(mutex_);
  return capability_events_;
}

std::size_t SimulatedPowerManagement::capability_acknowledgements() const { return acks_->load(); }

bool SimulatedPowerManagement::raise_will_sleep() {
  std::function<void(std::function<void()>)> handler;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.will_sleep;
    // Each round gets its own flag, stored before the handler runs: a late done from an earlier
    // sleep sets the old flag and cannot acknowledge this one.
    last_done_ = done;
  }
  if (!handler) {
    done->store(true);
    return true;
  }
  handler([done] { done->store(true); });
  // True only if done ran before this point; a later call shows up in sleep_acknowledged().
  return done->load();
}

void SimulatedPowerManagement::raise_did_wake() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.did_wake;
  }
  if (handler) handler();
}

bool SimulatedPowerManagement::sleep_acknowledged() const {
  std::lock_guard lock(mutex_);
  return last_done_ && last_done_->load();
}

}  // namespace palvren::platform::power
