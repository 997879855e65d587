#pragma once
// Every 300 seconds while signed in: when the user has been away from the
// application for 5 minutes (no window focused, none visible on screen),
// nothing records, no recording flow runs and nothing holds updates off, an
// offered update that is not backed off is installed and the application
// restarts. The idle test is asked again once the update is in hand; if the
// user came back meanwhile the install is abandoned without a back-off.
// "ENABLE_AUTO_UPDATER" false (or 0) keeps the service from starting.

#include <chrono>
#include <functional>
#include <memory>

#include "app/update_check.hpp"
#include "recording/recording_service.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "services/background/background_service.hpp"
#include "services/focus/app_focus_tracker.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shell/app.hpp"

namespace palvren::services::background_services {

struct IdleAutoUpdaterDeps {
  std::shared_ptr<focus::AppFocusTracker> focus;
  std::shared_ptr<recording::RecordingService> recordings;
  std::shared_ptr<recording::orchestration::OrchestrateRecordingFlow> orchestrator;
  std::shared_ptr<shared::ForcedUpdateBlocker> blocker;
  // Null: the registered UpdateService (none: nothing is offered).
  std::shared_ptr<app::UpdateService> updates;
  // Empty: is_palvren_visible_to_user.
  std::function<bool()> visible;
  // Empty: the system's UTC time in whole Unix seconds.
  std::function<std::int64_t()> unix_now;
};

class IdleAutoUpdater final : public background::BackgroundService {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 300;
  static constexpr std::chrono::seconds kIdleThreshold{300};

  IdleAutoUpdater(shell::App app, IdleAutoUpdaterDeps deps);

  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

  rt::Task<bool> is_idle_for_forced_update();
  rt::Task<void> tick();

 private:
  shell::App app_;
  IdleAutoUpdaterDeps deps_;
};

}  // namespace palvren::services::background_services
