#include "app/run_loop.hpp"

#include <atomic>
#include <chrono>

#include "app/app.hpp"
#include "telemetry/crash_detection.hpp"
#include "app/main_window.hpp"
#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "macos/shell/title_bar.hpp"
#include "recording/recording_manager.hpp"
#include "recording_orchestration/recovery.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "services/background/manager.hpp"
#include "setup_sentry/client.hpp"
#include "shared/bootstrap/initialization_state.hpp"

namespace palvren::app {
namespace {

using services::app_state::PersistedDesktopAppState;

void set_flag(PersistedDesktopAppState& store, const char* key, bool value) {
  if (auto written = store.set(key, value); !written) {
    log::warn("palvren_desktop::app_updater::updater", "failed to set flag '{}' to {}: {}", key, value, written.error());
  }
}

// How long an exit waits for the recording that runs to be saved.
constexpr std::chrono::seconds kExitSaveLimit{10};
constexpr std::chrono::milliseconds kExitSavePoll{50};
constexpr const char* kExitStopSource = "app_exit";

// An exit asked for while a recording flow runs (Ctrl-C in the terminal, the
// session closing with SIGTERM or SIGHUP, the last window gone) is held
// until the flow has stopped and saved the recording into its own account's
// uploads, at most kExitSaveLimit: the next start lists it instead of
// recovering a capture cut off. A second request meanwhile ends at once;
// what was not saved then is the next start's recovery.
class ExitWhileRecording {
 public:
  // Whether the exit with `code` waits (it is asked for again once saved).
  bool hold(const shell::App& app, std::optional<int> code) {
    auto flows = app.try_state<recording::orchestration::OrchestrateRecordingFlow>();
    if (!flows || !(flows->is_recording_flow_active() || flows->is_abort_cleanup_running())) return false;
    if (holding_.exchange(true)) {
      if (!released_->load()) {
        log::warn(kTarget, "exit asked for again: exiting before the recording is saved (the next start recovers it)");
      }
      return false;
    }
    // A flow that does not record yet ends without starting its capture,
    // and none starts one after it.
    flows->exit_pending();
    auto recording = app.try_state<recording::steps::currently_recording::CurrentlyRecordingManager>();
    const bool stopped = recording && recording->signal_stop(std::string(kExitStopSource));
    if (stopped) {
      log::info(kTarget, "exit while recording: stopping and saving the recording first");
    } else {
      log::info(kTarget, "exit while a recording flow runs: cancelling it unless it records, then waiting for it to end");
    }
    app.runtime().spawn(exit_once_saved(app, std::move(flows), std::move(recording), stopped, released_,
                                        code.value_or(0)));
    return true;
  }

 private:
  static rt::Task<void> exit_once_saved(
      shell::App app, std::shared_ptr<recording::orchestration::OrchestrateRecordingFlow> flows,
      std::shared_ptr<recording::steps::currently_recording::CurrentlyRecordingManager> recording, bool stopped,
      std::shared_ptr<std::atomic<bool>> released, int code) {
    const long polls = kExitSaveLimit / kExitSavePoll;
    for (long i = 0; i < polls && (flows->is_recording_flow_active() || flows->is_abort_cleanup_running()); ++i) {
      // A capture that started all the same is stopped at the next look.
      if (!stopped && recording && recording->signal_stop(std::string(kExitStopSource))) {
        stopped = true;
        log::info(kTarget, "exit: the capture that started meanwhile is stopped and saved");
      }
      co_await rt::sleep(kExitSavePoll);
    }
    if (flows->is_recording_flow_active() || flows->is_abort_cleanup_running()) {
      log::warn(kTarget, "the recording was not saved within {} s: exiting (the next start queues it)",
                kExitSaveLimit.count());
    } else {
      log::info(kTarget, "the recording flow has ended: exiting");
    }
    released->store(true);
    app.exit(code);
  }

  std::atomic<bool> holding_{false};
  // Set once the held exit is asked for again by the wait itself.
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

void on_exit_requested(shell::App& app, const shell::RunEvent& event) {
  auto exits = app.try_state<ExitWhileRecording>();
  if (exits && exits->hold(app, event.exit_code)) event.prevent_exit();
}

void on_ready(shell::App& app) {
  const bool from_autostart = has_arg(app.args(), kFromAutostartArg);
  auto app_state = app.try_state<PersistedDesktopAppState>();
  bool suppress = false;
  if (app_state) {
    const auto stored = app_state->get(kSuppressForegroundKey);
    suppress = stored && stored->is_boolean() && stored->get<bool>();
  }
  if (suppress) {
    set_flag(*app_state, kSuppressForegroundKey, false);
  } else if (!from_autostart) {
    show_and_focus_main_window(app);
    macos::title_bar::apply_traffic_light_position(app);
  }

  if (auto detector = app.try_state<crash_detection::CrashDetector>(); detector && app_state) {
    detector->run_startup_detection(*app_state);
  }
  app.manage(std::make_shared<ExitWhileRecording>());
  // The recovery of a recording that the last run left unfinished; not
  // awaited.
  auto orchestrator = app.try_state<recording::orchestration::OrchestrateRecordingFlow>();
  auto auth = app.try_state<auth::AuthManager>();
  if (orchestrator && auth) {
    recording::orchestration::spawn_recording_recovery(app.runtime(), orchestrator, auth,
                                                       app.try_state<recording::RecordingManager>());
  }

  auto state = app.try_state<shared::InitializationState>();
  if (!state || !state->mark_initialized()) {
    log::error(kTarget, "Failed to finish app initialization");
    sentry::capture_error({{"Error", "Failed to finish app initialization"}}, [](sentry::Scope& scope) {
      scope.set_fingerprint({kTarget, "Failed to finish app initialization"});
    });
  }
}

void on_reopen(shell::App& app) {
  log::info(kTarget, "Reopen event - showing main window");
  auto window = app.get_webview_window(kMainWindow);
  if (!window) return;
  (void)app.run_on_main_thread([window] {
    log::info(kTarget, "Showing main window");
    (void)window->show();
    (void)window->set_focus();
  });
}

void on_exit(shell::App& app) {
  // Every background service ends at its next tick, and a sign-in that
  // lands during the shutdown starts nothing.
  if (auto manager = app.try_state<services::background::BackgroundServiceManager>()) {
    manager->shut_down();
    // The meeting detector's threads hold the application's services: they
    // end now, before the application lets its own handles go, so that
    // nothing of it is destroyed on one of their threads.
    (void)manager->wait_threads_ended(std::chrono::seconds(2));
  }
  if (auto app_state = app.try_state<PersistedDesktopAppState>()) crash_detection::record_clean_shutdown(*app_state);
}

}  // namespace

void run_main_app(shell::App& app, const shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::Ready: on_ready(app); break;
    case shell::RunEventKind::Reopen: on_reopen(app); break;
    case shell::RunEventKind::ExitRequested: on_exit_requested(app, event); break;
    case shell::RunEventKind::Exit: on_exit(app); break;
    default: break;
  }
}

}  // namespace palvren::app
