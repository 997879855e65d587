#pragma once
// Keeps a PowerStateService current from the platform's power events.

#include <memory>

#include "platform/power/power.hpp"
#include "services/background/power_state.hpp"

namespace palvren::services::background {

// Subscribes to `power`'s events: each capability change sets the state
// (display on: FullyAwake; CPU only: Unattended; neither: Sleeping), and a
// will-sleep is acknowledged at once (the recording's own sleep handling
// follows its own path). Returns at once; never fails.
void start_monitoring(std::shared_ptr<PowerStateService> service,
                      const std::shared_ptr<platform::power::PowerManagement>& power);

}  // namespace palvren::services::background
