/*
 * Holds the one device layer the process shares and picks its backend on first use. The mutex
 * covers the choice as well as the slot, so threads arriving during the first connection wait and
 * get the same object. A fallback to the simulated devices is kept like a connection, even if a
 * server starts later.
 */
#include "platform/audio_devices/audio_devices.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "logging/log.hpp"
#include "platform/audio_devices/simulated.hpp"

namespace palvren::platform::audio_devices {
namespace {

constexpr std::string_view kTarget = "platform::audio_devices";
constexpr const char* kApplicationName = "Palvren";

std::mutex g_mutex;
std::shared_ptr<AudioDevices> g_devices;

std::shared_ptr<AudioDevices> from_environment() {
  const char* forced = std::getenv(kBackendVariable);
  const std::string_view choice = forced != nullptr ? forced : "";
  // Any value but exactly "simulated" tries PulseAudio; "pulse" only turns the fallback's log line
  // into an error.
  if (choice != "simulated") {
    auto pulse = connect_pulse(kApplicationName);
    if (pulse) {
      log::info(kTarget, "Audio devices: PulseAudio");
      return *pulse;
    }
    if (choice == "pulse") {
      log::error(kTarget, "Audio devices: PulseAudio forced but unavailable ({}); using the simulated devices",
                 pulse.error());
    } else {
      log::info(kTarget, "Audio devices: no PulseAudio server ({}); using the simulated devices", pulse.error());
    }
  } else {
    log::info(kTarget, "Audio devices: simulated");
  }
  return SimulatedAudioDevices::from_environment();
}

}  // namespace

std::shared_ptr<AudioDevices> default_devices() {
  std::lock_guard lock(g_mutex);
  if (!g_devices) g_devices = from_environment();
  return g_devices;
}

void set_default_devices(std::shared_ptr<AudioDevices> devices) {
  std::lock_guard lock(g_mutex);
  // Null empties the slot, so the next default_devices() chooses again.
  g_devices = std::move(devices);
}

}  // namespace palvren::platform::audio_devices
