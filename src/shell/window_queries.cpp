/*
 * Answers window and monitor queries from the live window, after giving a registered
 * WindowQueryFaults the chance to turn the answer into an error text. The query_ functions share
 * one path: injected() looks up the faults in the application's state and compares label and
 * query, and only without a match is the window or its application asked. The lookup is repeated
 * on every call, so a fault set or healed between two calls shows in the second. One mutex guards
 * the chosen faults and the post switch, so they may be changed from any thread.
 */
#include "shell/window_queries.hpp"

#include <fmt/format.h>

#include "shell/app_core.hpp"

namespace palvren::shell {
namespace {

// Indexed by the numeric value of WindowQuery, so the order must follow the enum: ScaleFactor is 6
// and picks "scale_factor". A new enumerator needs its name at the same place here.
constexpr const char* kQueryNames[] = {"is_visible",      "inner_size",      "outer_size",        "outer_position",
                                       "current_monitor", "primary_monitor", "scale_factor",      "available_monitors",
                                       "is_fullscreen",   "is_minimized",    "is_focused"};

// Null when no faults are registered. It goes through app_handle(), so even a query that reads
// only the window needs the application to exist still.
std::shared_ptr<WindowQueryFaults> faults_of(const WebviewWindow& window) {
  return window.app_handle().try_state<WindowQueryFaults>();
}

// The failure text when `query` is made to fail for this window.
std::optional<std::string> injected(const WebviewWindow& window, WindowQuery query) {
  auto faults = faults_of(window);
  if (!faults || !faults->failing(window.label(), query)) return std::nullopt;
  return fmt::format("window `{}`: {} failed", window.label(), kQueryNames[static_cast<int>(query)]);
}

}  // namespace

// The pairs form a set: failing the same query twice stores it once, and a single heal() undoes
// both.
void WindowQueryFaults::fail(std::string label, WindowQuery query) {
  std::lock_guard lock(mutex_);
  failing_.emplace(std::move(label), query);
}
void WindowQueryFaults::heal(const std::string& label, WindowQuery query) {
  std::lock_guard lock(mutex_);
  failing_.erase({label, query});
}
void WindowQueryFaults::clear() {
  std::lock_guard lock(mutex_);
  failing_.clear();
  posts_ = false;
}
bool WindowQueryFaults::failing(const std::string& label, WindowQuery query) const {
  std::lock_guard lock(mutex_);
  return failing_.contains({label, query});
}
void WindowQueryFaults::fail_posts(bool on) {
  std::lock_guard lock(mutex_);
  posts_ = on;
}
bool WindowQueryFaults::posts_failing() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

QueryResult<bool> query_is_visible(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::Visible)) return tl::unexpected(*e);
  return window.is_visible();
}
QueryResult<bool> query_is_fullscreen(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::Fullscreen)) return tl::unexpected(*e);
  return window.is_fullscreen();
}
QueryResult<bool> query_is_minimized(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::Minimized)) return tl::unexpected(*e);
  return window.is_minimized();
}
QueryResult<bool> query_is_focused(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::Focused)) return tl::unexpected(*e);
  return window.is_focused();
}
// The model keeps the inner size in logical points, so it is converted here: 800x600 at a scale
// factor of 2 gives 1600x1200. outer_size() is in device pixels already.
QueryResult<PhysicalSize> query_inner_size(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::InnerSize)) return tl::unexpected(*e);
  return to_physical(window.inner_size(), window.scale_factor());
}
QueryResult<PhysicalSize> query_outer_size(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::OuterSize)) return tl::unexpected(*e);
  return window.outer_size();
}
QueryResult<PhysicalPosition> query_outer_position(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::OuterPosition)) return tl::unexpected(*e);
  return window.outer_position();
}
QueryResult<double> query_scale_factor(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::ScaleFactor)) return tl::unexpected(*e);
  return window.scale_factor();
}
QueryResult<std::optional<Monitor>> query_current_monitor(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::CurrentMonitor)) return tl::unexpected(*e);
  return window.current_monitor();
}
QueryResult<std::optional<Monitor>> query_primary_monitor(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::PrimaryMonitor)) return tl::unexpected(*e);
  return window.app_handle().primary_monitor();
}
QueryResult<std::vector<Monitor>> query_available_monitors(const WebviewWindow& window) {
  if (auto e = injected(window, WindowQuery::AvailableMonitors)) return tl::unexpected(*e);
  return window.app_handle().available_monitors();
}

// The switch is tested before the task is handed over, so a failing post drops the task unrun,
// even on the main thread where it would have run at once.
bool try_post(const App& app, std::function<void()> task) {
  if (auto faults = app.try_state<WindowQueryFaults>(); faults && faults->posts_failing()) return false;
  // Runs at once on the main thread and before the loop runs.
  return app.core().run_or_post(std::move(task));
}

}  // namespace palvren::shell
