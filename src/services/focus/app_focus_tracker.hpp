#pragma once
// Which of the windows "main" and "toolbar" has keyboard focus, and since
// when none has. Fed by the window-event handler on the main thread; read by
// the idle updater from a runtime thread.

#include <mutex>
#include <set>
#include <string>

#include "runtime/clock.hpp"
#include "shell/app.hpp"

namespace palvren::services::focus {

class AppFocusTracker {
 public:
  // Nothing focused, unfocused since `created`.
  explicit AppFocusTracker(rt::TimePoint created);
  AppFocusTracker();  // created now on the runtime's clock

  // Gained: the label joins the set and the idle time restarts. Lost: the
  // label leaves the set; when the set is then empty the idle time restarts.
  void on_window_focus_changed(const std::string& label, bool focused);
  void on_window_focus_changed(const std::string& label, bool focused, rt::TimePoint now);
  // No tracked window has focus and at least `threshold` passed since.
  bool is_unfocused_for(rt::Duration threshold, rt::TimePoint now) const;

 private:
  mutable std::mutex set_mutex_;
  std::set<std::string> focused_windows_;
  mutable std::mutex since_mutex_;
  rt::TimePoint unfocused_since_;
};

// Whether any of "main", "toolbar", "notification" is visible on screen.
// Asks on the main thread, waiting at most `per_window` for each answer;
// every doubt counts as visible. Never call it on the main thread.
bool is_palvren_visible_to_user(const shell::App& app,
                                std::chrono::milliseconds per_window = std::chrono::milliseconds(1000));

}  // namespace palvren::services::focus
