/*
 * Gathers what a meeting detector needs from its machine into one DetectorPlatform and builds
 * detectors over it. The parts come from a simulated scenario when the environment supplies one,
 * otherwise from the default hardware, the process table and the app's registered trust. Both
 * factories return a closure that takes the event sender and makes a detector; the lazy one
 * resolves the platform on its first call and reuses it afterwards.
 */
#include "meeting_detector/platform_detector.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>

#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "platform/scenario/scenario.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

namespace palvren::meeting_detector {

DetectorPlatform platform_for(const shell::App& app) {
  DetectorPlatform platform;
  platform.clock = app.runtime().clock_ptr();
  platform.own_pid = static_cast<std::int32_t>(::getpid());
  // A WaitMonitor in the registry watches the detector's sleeps (a test
  // that moves a manual clock while the detector waits).
  platform.waits = app.try_state<WaitMonitor>();
  // The clock must already be set here, because the scenario's timeline is started on it below.
  if (auto scenario = platform::scenario::scenario_from_environment()) {
    platform.hardware = scenario->hardware();
    platform.processes = scenario->processes();
    platform.elements = scenario->elements();
    platform.trust = scenario->trust();
    // The scenario also replaces the defaults, so code asking for default hardware or processes
    // meets the same simulated machine.
    platform::audio_devices::set_default_hardware(scenario->hardware());
    platform::process_table::set_default_process_table(scenario->processes());
    scenario->start(platform.clock);
    platform.keep_alive = scenario;
  } else {
    platform.hardware = platform::audio_devices::default_hardware();
    platform.processes = platform::process_table::default_process_table();
    platform.trust = app.try_state<platform::accessibility::AccessibilityTrust>();
  }
  // The callback holds its own handle, since it can outlive the caller's reference.
  shell::App handle = app;
  platform.report_failure = [handle](std::string_view message) {
    reporting::report_failure(handle, "palvren_desktop::macos::meeting_detector",
                              "palvren_desktop::macos::meeting_detector", message, nullptr);
  };
  return platform;
}

DetectorFactory detector_factory(DetectorPlatform platform) {
  return [platform = std::move(platform)](rt::mpsc::Sender<MicActivityEvent> events) -> std::unique_ptr<MeetingDetector> {
    return std::make_unique<MacosMeetingDetector>(platform, std::move(events));
  };
}

DetectorFactory platform_detector_factory(const shell::App& app) {
  // The machine is looked at when the first detector is made (the first
  // sign-in), not when the manager is built.
  struct Lazy {
    std::mutex mutex;
    std::optional<DetectorPlatform> platform;
  };
  auto lazy = std::make_shared<Lazy>();
  shell::App handle = app;
  return [handle, lazy](rt::mpsc::Sender<MicActivityEvent> events) -> std::unique_ptr<MeetingDetector> {
    // Held across the check and the fill, so concurrent first calls resolve one platform. If
    // platform_for throws, the optional stays empty and the next call tries again.
    std::lock_guard lock(lazy->mutex);
    if (!lazy->platform) lazy->platform = platform_for(handle);
    return std::make_unique<MacosMeetingDetector>(*lazy->platform, std::move(events));
  };
}

}  // namespace palvren::meeting_detector
