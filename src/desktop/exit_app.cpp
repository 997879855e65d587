/*
 * Decides on a quit request whether to exit at once or leave the choice to the web interface,
 * judging by a single read of the published capture state, and gives capture states their
 * printable names.
 */
#include "desktop/exit_app.hpp"

#include "app/main_window.hpp"

namespace palvren::desktop {

std::string_view capture_state_name(CaptureState state) {
  switch (state) {
    case CaptureState::Idle: return "Idle";
    case CaptureState::Recording: return "Recording";
    case CaptureState::Stopping: return "Stopping";
    case CaptureState::Stopped: return "Stopped";
    case CaptureState::Error: return "Error";
    case CaptureState::Cancelled: return "Cancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from 9.
  return "Idle";
}

bool exit_app(const shell::App& app) {
  if (auto watch = app.try_state<CaptureStateWatch>()) {
    const CaptureState state = watch->current();
    if (state == CaptureState::Recording || state == CaptureState::Stopping || state == CaptureState::Stopped) {
      app.set_activation_policy(shell::ActivationPolicy::Regular);
      app::show_and_focus_main_window(app);
      (void)app.emit("external-try-quit-while-recording");
      return false;
    }
  }
  app.exit(0);
  return true;
}

}  // namespace palvren::desktop
