#pragma once
// The recording toolbar: its floating panel, the rule that decides whether
// it is on screen, where it sits (saved per layout in the user's settings),
// and the bodies of the commands its page drives it with.
//
// Every entry point may be called from any thread; window work is posted
// to the main thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "apis/json_reader.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace palvren::recording {
class RecordingService;
}

namespace palvren::services::toolbar {

inline constexpr const char* kToolbarLabel = "toolbar";
inline constexpr const char* kToolbarNotFound = "toolbar window not found";

// The look of the toolbar page ("legacy" or "pill").
enum class ToolbarLayout { Legacy, Pill };
std::string_view layout_name(ToolbarLayout layout);
// "legacy" or "pill", or the object form with one key naming the variant.
apis::ReadResult<ToolbarLayout> read_toolbar_layout(const apis::Json& value, const apis::ReadContext& ctx);

// The layout the page reported last (none before its first size report),
// and whether the pill layout's first-run place is still owed.
class ToolbarLayoutState {
 public:
  std::optional<ToolbarLayout> current_layout() const;
  // Stores `layout`; returns the one stored before.
  std::optional<ToolbarLayout> swap_layout(ToolbarLayout layout);
  std::atomic<bool> first_run_default_pending{false};

 private:
  mutable std::mutex mutex_;
  std::optional<ToolbarLayout> current_layout_;
};

// The start (Unix ms) of the recording whose toolbar the user dismissed.
class ToolbarDismissal {
 public:
  std::optional<std::int64_t> dismissed_started_at_unix_ms() const;
  void dismiss(std::int64_t started_at_unix_ms);

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> dismissed_started_at_unix_ms_;
};

// The page's measured size in points: {"width", "height"} or [width, height].
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
  static apis::ReadResult<WindowSize> read(const apis::Json& value, const apis::ReadContext& ctx);
};

// Which size report of the page this is: the page's load time (Unix ms)
// and its count of reports since then. A later load, or a higher count of
// the same load, is the newer report.
struct SizeReport {
  std::uint64_t page = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const SizeReport&) const = default;
  static apis::ReadResult<SizeReport> read(const apis::Json& value, const apis::ReadContext& ctx);
};

using ToolbarResult = tl::expected<void, std::string>;

// ---- visibility and placement -----------------------------------------------------
// Signed in, the switch on, a recording in Recording or Stopping, not
// dismissed for this recording, the main window not in the foreground. The
// switch and the dismissal count only while the status item shows.
rt::Task<bool> should_show_toolbar(shell::App app);
// Whether the status item is on the desktop (made, and a host shows it).
// Only then may the user's switch or a dismissal keep a recording's toolbar
// away.
bool status_item_shows_recording(const shell::App& app);
// The "show_toolbar" setting: off only for the JSON value false.
bool is_toolbar_setting_enabled(const shell::App& app);
// The same reading without the warning on a failed read.
bool read_toolbar_switch(const shell::App& app);
// Applies the rule once: hides, or restores, presents and asks the page for
// its size.
rt::Task<ToolbarResult> show_toolbar(shell::App app);
std::optional<shell::PhysicalPosition> saved_toolbar_position(const shell::App& app, ToolbarLayout layout);
void restore_toolbar_position(const shell::App& app, shell::WebviewWindow& window);
void persist_toolbar_position(const shell::App& app, shell::PhysicalPosition position);
bool place_toolbar_at_default(const shell::App& app, shell::WebviewWindow& window, double toolbar_width);
// Turns the switch off; the loop hides the toolbar (unless nothing else
// shows a running recording).
void close_toolbar(const shell::App& app);
// The toolbar's window changed its size: kept in view, back at its place
// (or as near as it fits) once it is smaller again.
void keep_toolbar_in_view(const shell::App& app, shell::WebviewWindow& window);
// The toolbar's window moved (to `reported`): kept in view; unless it was
// on its way back to its place, where it is now is its place, persisted.
void toolbar_moved(const shell::App& app, shell::WebviewWindow& window, shell::PhysicalPosition reported);
// A stored coordinate as a signed 32-bit value: integers wrap to their low
// 32 bits, other numbers round (halves away from zero) and saturate.
std::optional<std::int32_t> position_coordinate(const nlohmann::ordered_json& value);

// ---- the panel ----------------------------------------------------------------
// Posts the panel's set-up job and starts the reconcile loop (once per
// process).
void install_toolbar_listeners(const shell::App& app);
// Posts the present job; never fails.
ToolbarResult present_toolbar(shell::WebviewWindow& window);
// One tick of the reconcile loop.
rt::Task<void> reconcile_toolbar_once(shell::App app);

// ---- commands -------------------------------------------------------------------
// Sizes and places the toolbar for the page's report. Reports that overtake
// each other are applied newest last: one older than a report already
// applied is dropped (a report without `report` is taken as it comes).
rt::Task<ToolbarResult> set_toolbar_size(shell::App app, WindowSize size, ToolbarLayout layout,
                                         std::optional<SizeReport> report = std::nullopt);
// Hides the toolbar for the running recording; while no status item shows
// the recording, the toolbar stays on screen.
rt::Task<ToolbarResult> dismiss_toolbar(shell::App app, std::shared_ptr<ToolbarDismissal> dismissal,
                                        std::shared_ptr<recording::RecordingService> recording_manager);
rt::Task<ToolbarResult> hide_toolbar(shell::App app);

}  // namespace palvren::services::toolbar
