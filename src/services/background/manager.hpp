#pragma once
// Owns the periodic background services: the always-run set starts once at
// set-up, the sign-in set on every sign-in (one stop flag per started set)
// and stops at sign-out; the exit path stops both for good.
//
//   auto manager = BackgroundServiceManager::create(app, services, power);
//   manager->start_always_run_services();
//   manager->listen_for_auth_state_changes();
//   app.manage(manager);
//   ...
//   manager->shut_down();            // at exit: both flags set, no restart
//
// Sign-in and sign-out come from native "auth-state-changed" events. On the
// user's own sign-out a recording waiting for its outcome is aborted; on any
// other sign-out (a refused token refresh) it is stopped and saved. Then the
// capture state is returned to idle (a stopped, unsaved recording is first
// handed to the upload queue). A switch to another account stops and saves
// the recording the same way, for the account that made it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/auth_types.hpp"
#include "services/background/background_service.hpp"
#include "runtime/clock.hpp"
#include "services/background/power_state.hpp"
#include "shell/app.hpp"

namespace palvren::recording {
class RecordingManager;
}
namespace palvren::recording::steps::currently_recording {
class CurrentlyRecordingManager;
}

namespace palvren::services::background {

// A sign-in service that runs threads of its own and must not run twice:
// the next sign-in set starts it only once the previous one has ended (or
// the wait below ran out).
class ExclusiveBackgroundService : public BackgroundService {
 public:
  // Whether the threads of the last start have all ended (true before the
  // first start). Must not block.
  virtual bool threads_ended() const = 0;
  // Its stop flag was set: its threads stop waiting and end now rather than
  // at their next look at the flag. Must not block.
  virtual void wake() = 0;
  // Waits until threads_ended(), at most `limit`; returns threads_ended().
  virtual bool wait_threads_ended(std::chrono::milliseconds limit) const = 0;
};

class BackgroundServiceManager {
 public:
  // `services` in start order; each set starts in that order.
  static std::shared_ptr<BackgroundServiceManager> create(shell::App app,
                                                          std::vector<std::shared_ptr<BackgroundService>> services,
                                                          std::shared_ptr<PowerStateService> power);

  // Once per process; a second call logs "always-run background tasks
  // already started" (debug).
  void start_always_run_services();
  // Registers the "auth-state-changed" listener (native events only) and
  // the account-switch step of the authentication manager.
  void listen_for_auth_state_changes();
  // Starts the sign-in set unless one runs ("auth-gated background tasks
  // already running", debug). Does nothing once shut_down() ran.
  void start_auth_gated_services();
  // Sign-out: stops the current sign-in set at its next ticks.
  void stop_auth_gated_services();
  // Exit: sets both stop flags and refuses every later start.
  void shut_down();
  // Exit, after shut_down(): waits until the services' own threads have
  // ended, at most `limit` in all, so that none of them outlives the
  // application it holds; returns whether they all did.
  bool wait_threads_ended(std::chrono::milliseconds limit) const;

  StopFlag auth_gated_cancel() const;
  StopFlag always_run_cancel() const;
  bool auth_gated_running() const { return auth_gated_running_.load(); }
  bool shutting_down() const { return shutting_down_.load(); }
  const std::vector<std::shared_ptr<BackgroundService>>& services() const { return services_; }

  // How long a sign-in start waits for an exclusive service's old threads
  // (checked every `poll`, on the runtime's clock) before it starts it anyway.
  void set_exclusive_wait(rt::Duration limit, rt::Duration poll) {
    exclusive_wait_ = limit;
    exclusive_poll_ = poll;
  }

  BackgroundServiceManager(shell::App app, std::vector<std::shared_ptr<BackgroundService>> services,
                           std::shared_ptr<PowerStateService> power);

 private:
  void wake_exclusive_services() const;

  shell::App app_;
  std::vector<std::shared_ptr<BackgroundService>> services_;
  mutable std::mutex cancel_mutex_;
  StopFlag auth_gated_cancel_ = make_stop_flag();
  StopFlag always_run_cancel_ = make_stop_flag();
  std::shared_ptr<PowerStateService> power_state_;
  std::atomic<bool> auth_gated_running_{false};
  std::atomic<bool> always_run_started_{false};
  std::atomic<bool> shutting_down_{false};
  rt::Duration exclusive_wait_ = std::chrono::seconds(5);
  rt::Duration exclusive_poll_ = std::chrono::milliseconds(100);
  std::vector<std::shared_ptr<std::atomic<bool>>> latches_;  // guarded by cancel_mutex_
  void start_exclusive(const std::shared_ptr<BackgroundService>& service, StopFlag stop);
};

// The stop source of a recording that a sign-out stopped.
inline constexpr const char* kSignOutStopSource = "sign_out";
// The stop source of a recording that a switch to another account stopped.
inline constexpr const char* kAccountSwitchStopSource = "account_switch";

// Whether a sign-out for `reason` discards the running recording: only the
// user's own sign-out does. A refused token refresh (or one answered without
// tokens, or any other reason) keeps it.
bool discards_recording(const std::optional<auth::LogoutReason>& reason);

// An account switch's recording clean-up: the flow that waits for its outcome
// is stopped (its recording is saved for the account that made it, which the
// recording manager noted at the start), then, as on a sign-out, the capture
// state is reset unless it is Recording or Stopping, a Stopped recording
// being handed to the upload queue first. Either handle may be absent.
void stop_recording_for_account_switch(
    const shell::App& app, std::shared_ptr<recording::steps::currently_recording::CurrentlyRecordingManager> flow,
    std::shared_ptr<recording::RecordingManager> recordings);

// Sign-out's recording clean-up. The user's own sign-out aborts the flow that
// waits for its outcome (its recording and session are discarded); any other
// sign-out stops it instead, so that it is saved with its session into the
// upload queue. Then (on the runtime, not awaited) the capture state is reset
// unless it is Recording or Stopping; a Stopped recording is handed to the
// upload queue before the reset. Either handle may be absent.
void reset_recording_on_logout(const shell::App& app,
                               std::shared_ptr<recording::steps::currently_recording::CurrentlyRecordingManager> flow,
                               std::shared_ptr<recording::RecordingManager> recordings,
                               const std::optional<auth::LogoutReason>& reason);

}  // namespace palvren::services::background
