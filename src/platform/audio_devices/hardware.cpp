/*
 * Keeps one audio hardware object for the process, built on the first request unless one was
 * installed before. The lock is held while connecting, so concurrent first callers cannot open two
 * connections. Either outcome, PulseAudio or simulated, stays until it is replaced.
 */
#include "platform/audio_devices/hardware.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "logging/log.hpp"
#include "platform/audio_devices/pulse_hardware.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"

namespace palvren::platform::audio_devices {
namespace {

std::mutex g_mutex;
std::shared_ptr<AudioHardware> g_hardware;

}  // namespace

std::shared_ptr<AudioHardware> default_hardware() {
  std::lock_guard lock(g_mutex);
  if (!g_hardware) {
    const char* forced = std::getenv(kBackendVariable);
    // Unset, "pulse" and unknown values all take this path, with the same fallback.
    if (forced == nullptr || std::string_view(forced) != "simulated") {
      auto pulse = connect_pulse_hardware("Palvren meeting detection", process_table::default_process_table());
      if (pulse) {
        log::info("platform::audio_devices", "Audio hardware: PulseAudio");
        g_hardware = *pulse;
        return g_hardware;
      }
      log::info("platform::audio_devices", "Audio hardware: no PulseAudio server ({})", pulse.error());
    }
    log::info("platform::audio_devices", "Audio hardware: simulated (no devices)");
    g_hardware = std::make_shared<SimulatedAudioHardware>();
  }
  return g_hardware;
}

void set_default_hardware(std::shared_ptr<AudioHardware> hardware) {
  std::lock_guard lock(g_mutex);
  // Callers holding the old object keep it alive; null makes the next request choose again.
  g_hardware = std::move(hardware);
}

}  // namespace palvren::platform::audio_devices
