/*
 * Turns always-on-top on before show and focus, and off last, so the window rises without staying
 * pinned.
 */
#include "app/main_window.hpp"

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
