/*
 * Polls for an audio input device while a recording runs and emits an event when the answer
 * differs from the last one stored. The periodic process started by start() holds the watcher and
 * calls check() on each tick.
 */
#include "services/background_services/audio_input_watcher.hpp"

#include "logging/log.hpp"

namespace palvren::services::background_services {
namespace {
constexpr const char* kTarget = "palvren_desktop::services::background_services::audio_input_watcher";
}

void AudioInputWatcher::check() {
  if (!orchestrator_ || !orchestrator_->is_currently_recording()) return;
  // Without an availability function a device is assumed, so no event is sent.
  const bool available = availability_ ? availability_() : true;
  std::optional<bool> previous;
  {
    std::lock_guard lock(mutex_);
    previous = last_availability_;
    last_availability_ = available;
  }
  // With nothing stored yet, only "no device" counts as a change. The answers true, false, false,
  // true emit nothing, false, nothing, true.
  const bool changed = previous ? *previous != available : !available;
  if (!changed) return;
  log::info(kTarget, "[audio-input] availability changed: hasInputDevice={}", available);
  if (!app_.emit("audio-input-devices-changed", nlohmann::json{{"hasInputDevice", available}})) {
    log::warn(kTarget, "[audio-input] failed to emit availability change: {}", "the application is gone");
  }
}

void AudioInputWatcher::start(std::shared_ptr<background::BackgroundService>, background::StopFlag stop,
                              std::shared_ptr<background::PowerStateService> power) {
  // Needs the watcher to be owned by a shared_ptr already.
  auto self = shared_from_this();
  background::spawn_background_process(app_.runtime(), "audio_input_watcher", kPeriodSeconds, self, std::move(stop),
                                       std::move(power), [](std::shared_ptr<AudioInputWatcher> watcher) -> rt::Task<void> {
                                         watcher->check();
                                         co_return;
                                       });
}

}  // namespace palvren::services::background_services
