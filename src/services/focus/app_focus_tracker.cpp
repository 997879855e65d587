#include "services/focus/app_focus_tracker.hpp"

#include "runtime/runtime.hpp"

namespace palvren::services::focus {

AppFocusTracker::AppFocusTracker(rt::TimePoint created) : unfocused_since_(created) {}

AppFocusTracker::AppFocusTracker() : AppFocusTracker(rt::TimePoint{}) {}

void AppFocusTracker::on_window_focus_changed(const std::string&, bool) {}
void AppFocusTracker::on_window_focus_changed(const std::string&, bool, rt::TimePoint) {}
bool AppFocusTracker::is_unfocused_for(rt::Duration, rt::TimePoint) const { return false; }

bool is_palvren_visible_to_user(const shell::App&, std::chrono::milliseconds) { return true; }

}  // namespace palvren::services::focus
