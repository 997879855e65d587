/*
 * Turns requested window sizes and positions into ones that fit the screens, and hands them to the
 * shell. Notification placement works in logical points measured from the primary monitor, while
 * clamping works in physical pixels against one box around all the screens. Both clamping paths,
 * the one that only answers and the one that moves the window, go through visible_area and then
 * inside, so they agree on where a window ends up. Sums are done in 64 bits and narrowed to 32
 * bits only at the end. A failed query ends the operation early.
 */
#include "services/window/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/app_core.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/window_queries.hpp"

namespace palvren::services::window {
namespace {

// Work done on the main thread, or before the loop runs (the model answers
// for the screens then).
bool on_main_thread(const shell::App& app) {
  return app.is_main_thread() || app.core().loop_state() != shell::AppCore::LoopState::Running;
}

}  // namespace

std::int32_t saturating_i32(double value) {
  // NaN needs its own test: both range comparisons below are false for it, and converting it to an
  // integer is undefined behaviour.
  if (std::isnan(value)) return 0;
  // Out-of-range values are caught before the cast, which would be undefined for them. Both 32-bit
  // limits are exact as doubles, so 3e9 gives 2147483647 and -2.7 passes through to become -2.
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(value);
}

// Rounding comes before the range check, so 2.5 gives 3, -2.5 gives -3, and infinities still end
// at the limits.
std::int32_t rounded_i32(double value) { return saturating_i32(std::round(value)); }

double macos_menu_bar_height(const shell::App& app) {
  if (!on_main_thread(app)) return kDefaultMenuBarHeight;
  const auto primary = app.primary_monitor();
  if (!primary) return kDefaultMenuBarHeight;
  if (!primary->work_area) return kDefaultMenuBarHeight;
  // With the monitor's top at 0 and its work area starting at 38, the strip is 38. A work area
  // that starts at the monitor's top gives 0, which selects the default instead.
  const double height = primary->work_area->position.y - primary->position.y;
  return height > 0 ? height : kDefaultMenuBarHeight;
}

void position_notification(const shell::App& app, std::string_view label, std::int32_t width, std::int32_t /*height*/,
                           std::int32_t right_margin, std::int32_t top_margin) {
  auto window = app.get_webview_window(label);
  if (!window) return;
  auto primary = shell::query_primary_monitor(*window);
  // Two separate failures: the query itself can fail, or succeed and find no primary monitor.
  if (!primary || !*primary) return;
  const shell::Monitor& monitor = **primary;
  const double s = monitor.scale_factor;
  const shell::PhysicalPosition origin = monitor.physical_position();
  const shell::PhysicalSize size = monitor.physical_size();
  // Physical values are divided by the scale factor to get points. A 2880 pixel wide monitor at
  // scale 2 is 1440 points wide; a 360 point window with a right margin of 16 then gets x = 0 +
  // 1440 - 360 - 16 = 1064.
  const std::int64_t left = rounded_i32(origin.x / s);
  const std::int64_t top = rounded_i32(origin.y / s);
  const std::int64_t monitor_width = rounded_i32(size.width / s);
  const std::int64_t x = left + monitor_width - width - right_margin;
  // Menu bar and margin are added as doubles and then truncated, so a bar of 25 and a margin of 12
  // put the window 37 points below the monitor's top.
  const std::int64_t y = top + saturating_i32(macos_menu_bar_height(app) + top_margin);
  (void)window->set_position(shell::LogicalPosition{static_cast<double>(x), static_cast<double>(y)});
}

void set_scaled_size(shell::WebviewWindow& window, double width, double height) {
  auto monitor = shell::query_current_monitor(window);
  // The monitor serves only as a condition here; its scale is not used, because the size is passed
  // on in points.
  if (!monitor || !*monitor) return;
  auto& target = window;
  (void)target.set_size(shell::LogicalSize{static_cast<double>(rounded_i32(width)),
                                           static_cast<double>(rounded_i32(height))});
}

void hide_synchronously(shell::WebviewWindow& window) {
  auto& target = window;
  if (auto panels = shell::plugins::panels::registry(window.app_handle())) {
    if (auto panel = panels->get(window.label())) {
      // A registered panel is ordered out directly, and the return keeps the shell's own hide
      // request from being made as well.
      panel->order_out();
      return;
    }
  }
  (void)target.hide();
}

namespace {

// A rectangle in physical pixels. The 64-bit fields let an origin and an extent be added without
// overflow.
struct Area {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// The part of the desktop the screens cover (their bounding box), else the
// window's own screen, else the primary one.
std::optional<Area> visible_area(shell::WebviewWindow& window) {
  std::vector<shell::Monitor> monitors;
  if (auto all = shell::query_available_monitors(window)) monitors = std::move(*all);
  if (!monitors.empty()) {
    // The limits start inverted so that the first monitor replaces all four. Screens of 1920x1080
    // at (0, 0) and 1280x1024 at (1920, 0) give a box of 3200x1080 at (0, 0). A screen left of the
    // primary one makes min_x negative.
    std::int64_t min_x = std::numeric_limits<std::int64_t>::max(), min_y = min_x;
    std::int64_t max_x = std::numeric_limits<std::int64_t>::min(), max_y = max_x;
    for (const auto& m : monitors) {
      const auto p = m.physical_position();
      const auto s = m.physical_size();
      min_x = std::min<std::int64_t>(min_x, p.x);
      min_y = std::min<std::int64_t>(min_y, p.y);
      // Widened before the addition, so the right edge is computed in 64 bits.
      max_x = std::max<std::int64_t>(max_x, std::int64_t{p.x} + s.width);
      max_y = std::max<std::int64_t>(max_y, std::int64_t{p.y} + s.height);
    }
    return Area{min_x, min_y, max_x - min_x, max_y - min_y};
  }
  std::optional<shell::Monitor> area;
  if (auto current = shell::query_current_monitor(window); current && *current) area = **current;
  if (!area) {
    if (auto primary = shell::query_primary_monitor(window); primary && *primary) area = **primary;
  }
  if (!area) return std::nullopt;
  const auto p = area->physical_position();
  const auto s = area->physical_size();
  return Area{p.x, p.y, s.width, s.height};
}

shell::PhysicalPosition inside(const Area& area, shell::PhysicalPosition at, std::int64_t w, std::int64_t h) {
  // Taking the smaller of window and area keeps the upper bound from falling below the lower one,
  // which std::clamp requires. In an area from 0 to 1920, a 400 wide window asked for at 1800
  // lands at 1520; one wider than the area is pinned to its left edge.
  const std::int64_t x = std::clamp<std::int64_t>(at.x, area.x, area.x + area.width - std::min(w, area.width));
  const std::int64_t y = std::clamp<std::int64_t>(at.y, area.y, area.y + area.height - std::min(h, area.height));
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

}  // namespace

std::optional<shell::PhysicalPosition> position_in_view(shell::WebviewWindow& window, shell::PhysicalPosition at) {
  auto size = shell::query_outer_size(window);
  if (!size) return std::nullopt;
  return position_in_view(window, at, *size);
}

std::optional<shell::PhysicalPosition> position_in_view(shell::WebviewWindow& window, shell::PhysicalPosition at,
                                                        shell::PhysicalSize size) {
  auto area = visible_area(window);
  if (!area) return std::nullopt;
  return inside(*area, at, size.width, size.height);
}

void clamp_window_to_visible_area(shell::WebviewWindow& window) {
  auto& target = window;
  auto position = shell::query_outer_position(window);
  auto size = shell::query_outer_size(window);
  if (!position || !size) return;
  auto found = visible_area(window);
  if (!found) return;
  const Area area = *found;
  // w and h follow the size being requested, so the position below is worked out for the shrunken
  // window and not for the size queried above.
  std::int64_t w = size->width, h = size->height;
  if (w > area.width) {
    w = area.width;
    // The height is limited in the same step, so a window too large both ways needs just one
    // resize request.
    h = std::min(h, area.height);
    (void)target.set_physical_size({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
  } else if (h > area.height) {
    h = area.height;
    (void)target.set_physical_size({static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
  }
  const auto at = inside(area, *position, w, h);
  // No move is requested when the window already fits where it is.
  if (at.x != position->x || at.y != position->y) (void)target.set_physical_position(at);
}

void clamp_window_to_visible_area_by_label(const shell::App& app, std::string_view label) {
  if (auto window = app.get_webview_window(label)) clamp_window_to_visible_area(*window);
}

}  // namespace palvren::services::window
