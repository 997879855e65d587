#pragma once
// Fallible forms of the window and monitor queries, and of posting to the
// main thread, for code that must cope with a query the toolkit cannot
// answer. They answer from the window model; a WindowQueryFaults registered
// in the application's state registry makes chosen queries fail per window
// label (and posts fail altogether), so callers' fallbacks can be exercised.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace palvren::shell {

enum class WindowQuery {
  Visible,
  InnerSize,
  OuterSize,
  OuterPosition,
  CurrentMonitor,
  PrimaryMonitor,
  ScaleFactor,
  AvailableMonitors,
  Fullscreen,
  Minimized,
  Focused,
};

class WindowQueryFaults {
 public:
  void fail(std::string label, WindowQuery query);
  void heal(const std::string& label, WindowQuery query);
  void clear();
  bool failing(const std::string& label, WindowQuery query) const;
  // Every post (run_on_main_thread through try_post) fails while set.
  void fail_posts(bool on);
  bool posts_failing() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, WindowQuery>> failing_;
  bool posts_ = false;
};

template <class T>
using QueryResult = tl::expected<T, std::string>;

QueryResult<bool> query_is_visible(const WebviewWindow& window);
QueryResult<bool> query_is_fullscreen(const WebviewWindow& window);
QueryResult<bool> query_is_minimized(const WebviewWindow& window);
QueryResult<bool> query_is_focused(const WebviewWindow& window);
// Sizes in device pixels of the window's monitor.
QueryResult<PhysicalSize> query_inner_size(const WebviewWindow& window);
QueryResult<PhysicalSize> query_outer_size(const WebviewWindow& window);
QueryResult<PhysicalPosition> query_outer_position(const WebviewWindow& window);
QueryResult<double> query_scale_factor(const WebviewWindow& window);
// nullopt: the window lies on no monitor.
QueryResult<std::optional<Monitor>> query_current_monitor(const WebviewWindow& window);
QueryResult<std::optional<Monitor>> query_primary_monitor(const WebviewWindow& window);
QueryResult<std::vector<Monitor>> query_available_monitors(const WebviewWindow& window);

// Runs `task` on the main thread: at once when called there or before the
// loop runs, else posted. False when the loop has ended or while posts are
// made to fail.
bool try_post(const App& app, std::function<void()> task);

}  // namespace palvren::shell
