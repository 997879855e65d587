/*
 * Looks the main window up by its label "main" and quits through desktop::exit_app, whose result
 * is dropped, so callers of exit_app() learn nothing of a refusal.
 */
#include "services/app_handle_ext/app_handle_ext.hpp"

#include "desktop/exit_app.hpp"

namespace palvren::services {

bool AppHandleExt::is_main_window_hidden() const { return true; }
bool AppHandleExt::is_main_window_foregrounded() const { return false; }
bool AppHandleExt::show_and_focus_main_window() const { return app_.get_webview_window("main") != nullptr; }
void AppHandleExt::exit_app() const { (void)desktop::exit_app(app_); }
void open_dev_console_if_gated(const shell::App&) {}

}  // namespace palvren::services
