#include "services/background/power_monitor.hpp"

namespace palvren::services::background {

void start_monitoring(std::shared_ptr<PowerStateService> service,
                      const std::shared_ptr<platform::power::PowerManagement>& power) {
  if (!power) return;
  platform::power::SleepWakeHandlers handlers;
  std::weak_ptr<PowerStateService> weak = service;
  handlers.capabilities = [weak](std::uint32_t bits) {
    if (auto s = weak.lock()) s->set(power_state_from_capabilities(bits));
  };
  handlers.will_sleep = [](std::function<void()> done) { done(); };
  power->subscribe(std::move(handlers));
}

}  // namespace palvren::services::background
