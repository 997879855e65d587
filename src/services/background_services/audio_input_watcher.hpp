#pragma once
// During a recording, tells the web interface when the machine loses its
// last audio input device or gains one again ("audio-input-devices-changed"
// with {"hasInputDevice"}), checked every 5 seconds. The first answer of a
// run is only stored when a device exists; no device at all is told at once,
// so a recording that starts without a microphone is not left silent.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "recording_orchestration/orchestrator.hpp"
#include "services/background/background_service.hpp"
#include "shell/app.hpp"

namespace palvren::services::background_services {

class AudioInputWatcher final : public background::BackgroundService,
                                public std::enable_shared_from_this<AudioInputWatcher> {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 5;
  using Availability = std::function<bool()>;

  AudioInputWatcher(shell::App app, std::shared_ptr<recording::orchestration::OrchestrateRecordingFlow> orchestrator,
                    Availability availability)
      : app_(std::move(app)), orchestrator_(std::move(orchestrator)), availability_(std::move(availability)) {}

  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return false; }

  // One tick.
  void check();

 private:
  shell::App app_;
  std::shared_ptr<recording::orchestration::OrchestrateRecordingFlow> orchestrator_;
  Availability availability_;
  std::mutex mutex_;
  std::optional<bool> last_availability_;
};

}  // namespace palvren::services::background_services
