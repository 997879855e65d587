#include "services/background/manager.hpp"

namespace palvren::services::background {

BackgroundServiceManager::BackgroundServiceManager(shell::App app,
                                                   std::vector<std::shared_ptr<BackgroundService>> services,
                                                   std::shared_ptr<PowerStateService> power)
    : app_(std::move(app)), services_(std::move(services)), power_state_(std::move(power)) {}

std::shared_ptr<BackgroundServiceManager> BackgroundServiceManager::create(
    shell::App app, std::vector<std::shared_ptr<BackgroundService>> services, std::shared_ptr<PowerStateService> power) {
  return std::make_shared<BackgroundServiceManager>(std::move(app), std::move(services), std::move(power));
}

void BackgroundServiceManager::start_always_run_services() {}
void BackgroundServiceManager::listen_for_auth_state_changes() {}
void BackgroundServiceManager::start_auth_gated_services() {}
void BackgroundServiceManager::stop_auth_gated_services() {}
void BackgroundServiceManager::shut_down() { shutting_down_.store(true); }

StopFlag BackgroundServiceManager::auth_gated_cancel() const {
  std::lock_guard lock(cancel_mutex_);
  return auth_gated_cancel_;
}

StopFlag BackgroundServiceManager::always_run_cancel() const { return always_run_cancel_; }

void reset_recording_on_logout(const shell::App&,
                               std::shared_ptr<recording::steps::currently_recording::CurrentlyRecordingManager>,
                               std::shared_ptr<recording::RecordingManager>) {}

}  // namespace palvren::services::background
