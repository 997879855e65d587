/*
 * Routes window events by label to the title bar, the toolbar services, the tray and the focus
 * hook. Closing the main window is turned into hiding it, with a detour when it is in full screen.
 * Windows other than main and toolbar matter here only when they gain focus.
 */
#include "macos/shell/window_events.hpp"

#include <chrono>

#include "logging/log.hpp"
#include "macos/shell/title_bar.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/toolbar/toolbar.hpp"
#include "services/window/placement.hpp"
#include "shell/window_queries.hpp"
#include "tray/system_tray.hpp"

namespace palvren::macos {
namespace {

constexpr const char* kTarget = "palvren_desktop::macos";
constexpr const char* kMain = "main";
constexpr const char* kToolbar = "toolbar";

// Does nothing when no tray manager is registered.
void refresh_tray(const shell::App& app) {
  if (auto tray = app.try_state<tray::SystemTrayManager>()) tray->refresh_tray();
}

// Leaving full screen takes a moment; the window is hidden once it is done.
rt::Task<void> hide_after_fullscreen(shell::App app) {
  auto wait = rt::sleep(std::chrono::seconds(1));
  co_await std::move(wait);
  (void)shell::try_post(app, [app] {
    // The window is looked up again by label, since it may have gone during the wait.
    if (auto main = app.get_webview_window(kMain)) (void)main->hide();
    refresh_tray(app);
  });
}

// Each path calls prevent_close, without which the window would be closed rather than hidden. If
// the full-screen state cannot be read, the window is hidden at once.
void close_main_window(shell::WebviewWindow& window, const shell::WindowEvent& event) {
  auto app = window.app_handle();
  auto fullscreen = shell::query_is_fullscreen(window);
  if (!fullscreen) {
    log::warn(kTarget, "failed to check fullscreen state before hide: {}", fullscreen.error());
  } else if (*fullscreen) {
    // A failed exit is only logged; the delayed hide still follows.
    if (auto left = window.set_fullscreen(false); !left) {
      log::warn(kTarget, "failed to exit fullscreen before hide: {}", left.error());
    }
    app.runtime().spawn(hide_after_fullscreen(app));
    event.prevent_close();
    return;
  }
  (void)window.hide();
  refresh_tray(app);
  event.prevent_close();
}

}  // namespace

void handle_window_event(shell::WebviewWindow& window, const shell::WindowEvent& event) {
  const auto& label = window.label();
  auto app = window.app_handle();
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
      if (label == kMain) title_bar::on_main_window_resized(window);
      if (label == kToolbar) services::toolbar::keep_toolbar_in_view(app, window);
      break;
    case shell::WindowEventKind::Moved:
      if (label == kToolbar) services::toolbar::toolbar_moved(app, window, event.physical_position);
      break;
    case shell::WindowEventKind::ScaleFactorChanged:
      // A new scale factor changes the toolbar's physical size, which can push part of it off the
      // visible area.
      if (label == kToolbar) services::window::clamp_window_to_visible_area_by_label(app, kToolbar);
      break;
    case shell::WindowEventKind::CloseRequested:
      if (label == kMain) close_main_window(window, event);
      break;
    case shell::WindowEventKind::Focused:
      if (label == kMain || label == kToolbar) {
        // The hook is optional, and its function is tested too because calling an empty
        // std::function throws.
        if (auto hook = app.try_state<WindowFocusHook>(); hook && hook->on_window_focus_changed) {
          hook->on_window_focus_changed(label, event.focused);
        }
      }
      if (event.focused) {
        // Applies to whichever window gained focus, whereas the tray is refreshed for the main
        // window alone.
        app.set_activation_policy(shell::ActivationPolicy::Regular);
        if (label == kMain) refresh_tray(app);
      }
      break;
    case shell::WindowEventKind::Destroyed:
      break;
  }
}

shell::WindowEventHandler window_event_handler() { return handle_window_event; }

}  // namespace palvren::macos
