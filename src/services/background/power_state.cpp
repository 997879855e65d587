/*
 * Maps capability bits to one of three power states and keeps the latest one for readers on other
 * threads, with a mutex around each read and write.
 */
#include "services/background/power_state.hpp"

#include "logging/log.hpp"

namespace palvren::services::background {

std::string_view power_state_name(PowerState state) {
  switch (state) {
    case PowerState::FullyAwake: return "FullyAwake";
    case PowerState::Unattended: return "Unattended";
    case PowerState::Sleeping: return "Sleeping";
  }
  return "FullyAwake";
}

PowerState power_state_from_capabilities(std::uint32_t bits) {
  // The display bit wins: 0x3 and 0x2 give FullyAwake, 0x1 gives Unattended, 0x0 gives Sleeping.
  // Other bits have no effect.
  if (bits & kVideoCapability) return PowerState::FullyAwake;
  if (bits & kCpuCapability) return PowerState::Unattended;
  return PowerState::Sleeping;
}

void PowerStateService::set(PowerState state) {
  PowerState old;
  {
    std::lock_guard lock(mutex_);
    // A repeated state returns before the log; old is kept so that logging happens after the lock
    // is released.
    if (state_ == state) return;
    old = state_;
    state_ = state;
  }
  log::info("palvren_desktop::power_state", "[power_state] transition {} -> {}", power_state_name(old),
            power_state_name(state));
}

PowerState PowerStateService::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace palvren::services::background
