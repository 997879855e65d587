#pragma once
// What the desktop shell does to the main window: queries, bringing it
// forward, quitting, and the developer console gate.

#include "shell/app.hpp"

namespace palvren::services {

class AppHandleExt {
 public:
  explicit AppHandleExt(shell::App app) : app_(std::move(app)) {}

  // No main window, minimised, or not visible (a failing visibility query
  // counts as hidden).
  bool is_main_window_hidden() const;
  // Visible, not minimised and focused.
  bool is_main_window_foregrounded() const;
  // False (and nothing posted) without a main window; otherwise posts:
  // regular activation policy, show, focus, un-minimise, traffic lights.
  bool show_and_focus_main_window() const;
  // The exit routine: refuses while a recording is not yet saved.
  void exit_app() const;

 private:
  shell::App app_;
};

inline AppHandleExt ext(shell::App app) { return AppHandleExt(std::move(app)); }

// Opens the developer tools of the focused webview window when the
// "desktop_dev_console" gate is on.
void open_dev_console_if_gated(const shell::App& app);

}  // namespace palvren::services
