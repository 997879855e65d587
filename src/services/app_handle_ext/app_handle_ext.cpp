#include "services/app_handle_ext/app_handle_ext.hpp"

#include "app/main_window.hpp"
#include "desktop/exit_app.hpp"
#include "macos/shell/title_bar.hpp"
#include "services/statsig/statsig.hpp"
#include "shell/window_queries.hpp"

namespace palvren::services {
namespace {
constexpr const char* kMain = "main";
}

bool AppHandleExt::is_main_window_hidden() const {
  auto window = app_.get_webview_window(kMain);
  if (!window) return true;
  if (auto minimized = shell::query_is_minimized(*window); minimized && *minimized) return true;
  auto visible = shell::query_is_visible(*window);
  return !visible || !*visible;
}

bool AppHandleExt::is_main_window_foregrounded() const {
  auto window = app_.get_webview_window(kMain);
  if (!window) return false;
  auto visible = shell::query_is_visible(*window);
  if (!visible || !*visible) return false;
  if (auto minimized = shell::query_is_minimized(*window); minimized && *minimized) return false;
  auto focused = shell::query_is_focused(*window);
  return focused && *focused;
}

bool AppHandleExt::show_and_focus_main_window() const {
  if (!app_.get_webview_window(kMain)) return false;
  shell::App app = app_;
  (void)shell::try_post(app_, [app] {
    app.set_activation_policy(shell::ActivationPolicy::Regular);
    auto window = app.get_webview_window(kMain);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus();
    if (auto minimized = shell::query_is_minimized(*window); minimized && *minimized) (void)window->unminimize();
    macos::title_bar::apply_traffic_light_position(app);
  });
  return true;
}

void AppHandleExt::exit_app() const { (void)desktop::exit_app(app_); }

void open_dev_console_if_gated(const shell::App& app) {
  bool on = false;
  if (auto gates = app.try_state<statsig::StatsigGateChecker>()) {
    on = gates->check_feature_gate("desktop_dev_console");
  } else if (auto service = app.try_state<statsig::StatsigService>()) {
    on = service->check_feature_gate("desktop_dev_console");
  }
  if (!on) return;
  for (const auto& window : app.webview_windows()) {
    auto focused = shell::query_is_focused(*window);
    if (focused && *focused) {
      (void)window->open_devtools();
      return;
    }
  }
}

}  // namespace palvren::services

namespace palvren::app {

void show_and_focus_main_window(const shell::App& app) {
  auto window = app.get_webview_window(kMainWindow);
  if (!window) return;
  (void)window->set_always_on_top(true);
  (void)window->show();
  (void)window->set_focus();
  (void)window->set_always_on_top(false);
}

}  // namespace palvren::app
