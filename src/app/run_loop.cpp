#include "app/run_loop.hpp"

#include "app/app.hpp"
#include "telemetry/crash_detection.hpp"
#include "app/main_window.hpp"
#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "macos/shell/title_bar.hpp"
#include "recording_orchestration/recovery.hpp"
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
  // The recovery of a recording that the last run left unfinished; not
  // awaited.
  auto orchestrator = app.try_state<recording::orchestration::OrchestrateRecordingFlow>();
  auto auth = app.try_state<auth::AuthManager>();
  if (orchestrator && auth) recording::orchestration::spawn_recording_recovery(app.runtime(), orchestrator, auth);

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
    case shell::RunEventKind::Exit: on_exit(app); break;
    default: break;
  }
}

}  // namespace palvren::app
