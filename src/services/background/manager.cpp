#include "services/background/manager.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "auth/auth_manager.hpp"
#include "auth/auth_types.hpp"
#include "logging/log.hpp"
#include "recording/recording_manager.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "runtime/time.hpp"

namespace palvren::services::background {
namespace {

constexpr const char* kTarget = "palvren_desktop::services::background_manager";

using recording::steps::currently_recording::CurrentlyRecordingManager;

rt::Task<void> reset_capture_state(std::shared_ptr<recording::RecordingManager> recordings) {
  auto read = recordings->get_state();
  const recording::CaptureState state = co_await std::move(read);
  if (std::holds_alternative<recording::capture_state::Recording>(state) ||
      std::holds_alternative<recording::capture_state::Stopping>(state)) {
    co_return;
  }
  if (std::holds_alternative<recording::capture_state::Stopped>(state)) {
    // A stopped recording that sign-out would otherwise drop goes to the
    // upload queue first (under the capture-state lock, so that a save in
    // progress does not queue it a second time); when that fails the stored
    // recording stays the one copy.
    auto salvage = recordings->salvage_stopped_recording();
    if (auto salvaged = co_await std::move(salvage); !salvaged) {
      log::warn(kTarget, "[BackgroundServiceManager] keeping the stopped recording on logout: {}",
                salvaged.error().display());
    }
    co_return;
  }
  auto reset = recordings->reset_recording_state();
  if (auto r = co_await std::move(reset); !r) {
    log::warn(kTarget, "[BackgroundServiceManager] failed to reset recording state on logout: {}", r.error().display());
  }
}

// A flow that has not reached its capture yet ends without recording
// anything: what it would make next is no longer its sign-in's.
bool cancel_starting_flow(const shell::App& app, const char* why) {
  auto flows = app.try_state<recording::orchestration::OrchestrateRecordingFlow>();
  if (!flows || !flows->cancel_starting_flow(why)) return false;
  log::info(kTarget, "[BackgroundServiceManager] {}: the recording that was starting is cancelled", why);
  return true;
}

}  // namespace

BackgroundServiceManager::BackgroundServiceManager(shell::App app,
                                                   std::vector<std::shared_ptr<BackgroundService>> services,
                                                   std::shared_ptr<PowerStateService> power)
    : app_(std::move(app)), services_(std::move(services)), power_state_(std::move(power)) {}

std::shared_ptr<BackgroundServiceManager> BackgroundServiceManager::create(
    shell::App app, std::vector<std::shared_ptr<BackgroundService>> services, std::shared_ptr<PowerStateService> power) {
  return std::make_shared<BackgroundServiceManager>(std::move(app), std::move(services), std::move(power));
}

void BackgroundServiceManager::start_always_run_services() {
  if (shutting_down_.load()) return;
  if (always_run_started_.exchange(true)) {
    log::debug(kTarget, "always-run background tasks already started");
    return;
  }
  for (const auto& service : services_) {
    if (!service->requires_authenticated_user()) service->start(service, always_run_cancel_, power_state_);
  }
}

void BackgroundServiceManager::start_auth_gated_services() {
  StopFlag flag;
  {
    // The flag is replaced and the set marked running in one step, so that
    // a sign-out (or the exit) in between sets the flag this set runs on.
    std::lock_guard lock(cancel_mutex_);
    if (shutting_down_.load()) return;
    if (auth_gated_cancel_->load()) {
      auth_gated_cancel_ = make_stop_flag();
      auth_gated_running_.store(false);
    }
    if (auth_gated_running_.exchange(true)) {
      log::debug(kTarget, "auth-gated background tasks already running");
      return;
    }
    flag = auth_gated_cancel_;
  }
  for (const auto& service : services_) {
    if (!service->requires_authenticated_user()) continue;
    if (std::dynamic_pointer_cast<ExclusiveBackgroundService>(service)) {
      start_exclusive(service, flag);
    } else {
      service->start(service, flag, power_state_);
    }
  }
}

// The previous sign-in's copy of a thread-owning service may still be
// winding down (its threads read the old flag only now and then): the new
// one starts once they have ended, checked on the runtime without blocking
// the caller (often the main thread), and at the latest after the limit.
void BackgroundServiceManager::start_exclusive(const std::shared_ptr<BackgroundService>& service, StopFlag stop) {
  auto exclusive = std::dynamic_pointer_cast<ExclusiveBackgroundService>(service);
  if (exclusive->threads_ended()) {
    service->start(service, stop, power_state_);
    return;
  }
  auto body = [](std::shared_ptr<ExclusiveBackgroundService> service, StopFlag stop,
                 std::shared_ptr<PowerStateService> power, std::shared_ptr<std::atomic<bool>> shutting_down,
                 rt::Duration limit, rt::Duration poll) -> rt::Task<void> {
    rt::Duration waited{};
    while (!service->threads_ended() && waited < limit) {
      co_await rt::sleep(poll);
      waited += poll;
    }
    if (stop->load() || shutting_down->load()) co_return;
    if (!service->threads_ended()) {
      log::warn(kTarget, "[BackgroundServiceManager] the previous meeting detector has not ended; starting anyway");
    }
    service->start(service, std::move(stop), std::move(power));
  };
  // Read through a shared copy: the task may outlive this call.
  auto latch = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(cancel_mutex_);
    latches_.push_back(latch);
  }
  if (shutting_down_.load()) latch->store(true);
  auto task = body(exclusive, std::move(stop), power_state_, latch, exclusive_wait_, exclusive_poll_);
  app_.runtime().spawn(std::move(task));
}

void BackgroundServiceManager::stop_auth_gated_services() {
  {
    std::lock_guard lock(cancel_mutex_);
    auth_gated_cancel_->store(true);
  }
  wake_exclusive_services();
}

void BackgroundServiceManager::shut_down() {
  {
    std::lock_guard lock(cancel_mutex_);
    shutting_down_.store(true);
    for (auto& latch : latches_) latch->store(true);
    auth_gated_cancel_->store(true);
    always_run_cancel_->store(true);
  }
  wake_exclusive_services();
}

void BackgroundServiceManager::wake_exclusive_services() const {
  for (const auto& service : services_) {
    if (auto exclusive = std::dynamic_pointer_cast<ExclusiveBackgroundService>(service)) exclusive->wake();
  }
}

bool BackgroundServiceManager::wait_threads_ended(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  bool ended = true;
  for (const auto& service : services_) {
    auto exclusive = std::dynamic_pointer_cast<ExclusiveBackgroundService>(service);
    if (!exclusive) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    ended = exclusive->wait_threads_ended(std::max(left, std::chrono::milliseconds(0))) && ended;
  }
  return ended;
}

void BackgroundServiceManager::listen_for_auth_state_changes() {
  // Only the handle is captured; the manager and the recording services are
  // looked up at each event.
  shell::App handle = app_;
  app_.listen("auth-state-changed", [handle](const shell::Event& event) {
    // A page can emit the same name; only the authentication manager's own
    // events start or stop anything.
    if (!event.source.is_native()) return;
    auto state = auth::auth_state_from_json(event.payload);
    if (!state) return;
    auto manager = handle.try_state<BackgroundServiceManager>();
    if (!manager) return;
    if (state->is_authenticated) {
      manager->start_auth_gated_services();
      return;
    }
    if (manager->shutting_down()) return;
    reset_recording_on_logout(handle, handle.try_state<CurrentlyRecordingManager>(),
                              handle.try_state<recording::RecordingManager>(), state->logout_reason);
    manager->stop_auth_gated_services();
  });
  if (auto auth = app_.try_state<auth::AuthManager>()) {
    auth->set_recording_starting_reader([handle] {
      auto flows = handle.try_state<recording::orchestration::OrchestrateRecordingFlow>();
      if (!flows || !flows->is_recording_flow_active()) return false;
      auto current = flows->get_current_state();
      return !current || (current->first != recording::orchestration::RecordingStepKey::Recording &&
                          current->first != recording::orchestration::RecordingStepKey::SaveRecording);
    });
    auth->add_account_switch_step([handle] {
      stop_recording_for_account_switch(handle, handle.try_state<CurrentlyRecordingManager>(),
                                        handle.try_state<recording::RecordingManager>());
    });
  }
}

StopFlag BackgroundServiceManager::auth_gated_cancel() const {
  std::lock_guard lock(cancel_mutex_);
  return auth_gated_cancel_;
}

StopFlag BackgroundServiceManager::always_run_cancel() const { return always_run_cancel_; }

void reset_recording_on_logout(const shell::App& app, std::shared_ptr<CurrentlyRecordingManager> flow,
                               std::shared_ptr<recording::RecordingManager> recordings,
                               const std::optional<auth::LogoutReason>& reason) {
  if (!cancel_starting_flow(app, "signed out") && flow) {
    if (discards_recording(reason)) {
      if (auto aborted = flow->signal_abort(); !aborted) {
        log::debug(kTarget, "[BackgroundServiceManager] failed to signal abort on logout: {}", aborted.error());
      }
    } else if (auto stopped = flow->signal_stop(std::string(kSignOutStopSource)); stopped) {
      // Not the user's decision: the recording and its backend session are
      // kept, and the upload queue takes it after the next sign-in.
      log::info(kTarget, "[BackgroundServiceManager] signed out ({}): stopping and saving the recording",
                reason ? reason->log_form() : std::string("no reason"));
    } else {
      log::debug(kTarget, "[BackgroundServiceManager] failed to signal stop on logout: {}", stopped.error());
    }
  }
  if (recordings) {
    auto task = reset_capture_state(std::move(recordings));
    app.runtime().spawn(std::move(task));
  }
}

void stop_recording_for_account_switch(const shell::App& app, std::shared_ptr<CurrentlyRecordingManager> flow,
                                       std::shared_ptr<recording::RecordingManager> recordings) {
  if (!cancel_starting_flow(app, "another account signs in") && flow) {
    if (auto stopped = flow->signal_stop(std::string(kAccountSwitchStopSource)); stopped) {
      log::info(kTarget, "[BackgroundServiceManager] another account signs in: stopping and saving the recording");
    } else {
      log::debug(kTarget, "[BackgroundServiceManager] no recording to stop at the account switch: {}", stopped.error());
    }
  }
  if (recordings) {
    auto task = reset_capture_state(std::move(recordings));
    app.runtime().spawn(std::move(task));
  }
}

bool discards_recording(const std::optional<auth::LogoutReason>& reason) {
  return reason && reason->kind() == auth::LogoutReason::Kind::UserLogout;
}

}  // namespace palvren::services::background
