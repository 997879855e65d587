#pragma once
// The set-up options of tests that run the application's set-up with
// nothing outside the machine: the feature gates' and the connectivity
// probe's addresses refuse at once, the gates are not waited for, and power
// is simulated. For test programs that link the application.

#include <chrono>
#include <memory>

#include "app/setup.hpp"
#include "platform/power/power.hpp"
#include "services/statsig/statsig.hpp"

namespace palvren::testing {

inline app::SetupOptions offline_setup_options() {
  app::SetupOptions options;
  services::statsig::StatsigClientOptions gates;
  gates.api_base = "http://127.0.0.1:1";  // refused at once
  gates.client_key = "client-test";
  options.feature_gate = gates;
  options.feature_gate_wait = std::chrono::milliseconds(0);
  options.connectivity_probe_url = "https://127.0.0.1:1/generate_204";  // refused at once
  options.power = std::make_shared<platform::power::SimulatedPowerManagement>();
  return options;
}

}  // namespace palvren::testing
