#pragma once
// Sizing, placing, hiding and clamping windows. Positions handed to the
// shell for the notification panel are logical points; clamping works in
// physical pixels. Nothing here logs: a query that fails, or a window
// request that cannot be sent, makes the operation do less or nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/window.hpp"

namespace palvren::services::window {

// Menu-bar height used when it cannot be measured.
inline constexpr double kDefaultMenuBarHeight = 25.0;

// The strip between the top of the primary monitor and the top of its work
// area, in points; 25 when called off the main thread (once the loop runs),
// without a primary monitor, or when the strip is not positive.
double macos_menu_bar_height(const shell::App& app);

// Places the window `label` at the top-right of the primary monitor: its
// right edge `right_margin` points inside the monitor, its top edge
// `top_margin` points under the menu bar. Main thread.
void position_notification(const shell::App& app, std::string_view label, std::int32_t width, std::int32_t height,
                           std::int32_t right_margin, std::int32_t top_margin);

// Gives the window the inner size (rounded) in points, when it lies on a
// monitor.
void set_scaled_size(shell::WebviewWindow& window, double width, double height);

// Hides a registered panel at once (main thread); any other window through
// the shell.
void hide_synchronously(shell::WebviewWindow& window);

// Moves, and if need be shrinks, the window so that its frame lies inside
// the bounding box of all monitors (else its current monitor, else the
// primary one).
void clamp_window_to_visible_area(shell::WebviewWindow& window);
// Where the window at `at` would be once clamped into the screens, at its
// current size (nothing is moved); nullopt when its size or the screens
// are not known.
std::optional<shell::PhysicalPosition> position_in_view(shell::WebviewWindow& window, shell::PhysicalPosition at);
// The same at the size `size` (the one just asked for).
std::optional<shell::PhysicalPosition> position_in_view(shell::WebviewWindow& window, shell::PhysicalPosition at,
                                                        shell::PhysicalSize size);
void clamp_window_to_visible_area_by_label(const shell::App& app, std::string_view label);

// A double as a signed 32-bit value: saturating, NaN as 0, fraction dropped.
std::int32_t saturating_i32(double value);
// Rounded to the nearest whole number (halves away from zero), saturating.
std::int32_t rounded_i32(double value);

}  // namespace palvren::services::window
