/*
 * Tracks which windows have focus and since when none has, and separately asks the main thread
 * whether a window can be seen. The set of focused labels decides whether the application is
 * unfocused; the stored instant then gives for how long.
 */
#include "services/focus/app_focus_tracker.hpp"

#include <future>

#include "runtime/runtime.hpp"
#include "shell/window.hpp"

namespace palvren::services::focus {
namespace {

// Instants passed in by callers must come from this same clock, or the differences mean nothing.
rt::TimePoint runtime_now() {
  if (auto* runtime = rt::Runtime::try_current()) return runtime->clock().now();
  return rt::system_clock()->now();
}

}  // namespace

AppFocusTracker::AppFocusTracker(rt::TimePoint created) : unfocused_since_(created) {}

AppFocusTracker::AppFocusTracker() : AppFocusTracker(runtime_now()) {}

void AppFocusTracker::on_window_focus_changed(const std::string& label, bool focused) {
  on_window_focus_changed(label, focused, runtime_now());
}

void AppFocusTracker::on_window_focus_changed(const std::string& label, bool focused, rt::TimePoint now) {
  // The set's lock first, then the instant's; nothing takes them the other
  // way round.
  std::lock_guard set_lock(set_mutex_);
  if (focused) {
    focused_windows_.insert(label);
    std::lock_guard since_lock(since_mutex_);
    // Stamped on gaining focus too: is_unfocused_for takes the locks one after the other, and a
    // focus gained between them then reads as no idle time.
    unfocused_since_ = now;
    return;
  }
  focused_windows_.erase(label);
  if (focused_windows_.empty()) {
    std::lock_guard since_lock(since_mutex_);
    unfocused_since_ = now;
  }
}

bool AppFocusTracker::is_unfocused_for(rt::Duration threshold, rt::TimePoint now) const {
  {
    std::lock_guard lock(set_mutex_);
    if (!focused_windows_.empty()) return false;
  }
  rt::TimePoint since;
  {
    std::lock_guard lock(since_mutex_);
    since = unfocused_since_;
  }
  // An instant older than the stamp gives zero instead of a negative time.
  const rt::Duration idle = now > since ? now - since : rt::Duration::zero();
  return idle >= threshold;
}

bool is_palvren_visible_to_user(const shell::App& app, std::chrono::milliseconds per_window) {
  for (const char* label : {"main", "toolbar", "notification"}) {
    auto window = app.get_webview_window(label);
    if (!window) continue;
    // Shared with the callback, so an answer after the timeout still has a promise to set. A
    // callback dropped without running breaks the promise, which get() throws as future_error.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    const bool posted = app.run_on_main_thread([window, answer] { answer->set_value(window->is_visible_on_screen()); });
    // Every doubt (not posted, no answer in time, dropped) counts as visible.
    if (!posted) return true;
    if (future.wait_for(per_window) != std::future_status::ready) return true;
    try {
      if (future.get()) return true;
    } catch (const std::future_error&) {
      return true;
    }
  }
  return false;
}

}  // namespace palvren::services::focus
