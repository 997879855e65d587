#pragma once
// Windows with webviews, as native code sees them. The shell keeps one
// WebviewWindow per label; a backend (headless model, or a real toolkit)
// does the drawing. Every operation is recorded so tests can read back what
// was asked of a window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/event.hpp"

namespace palvren::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
// Device pixels: logical points times the monitor's scale factor.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// Conversions between the two spaces: rounded to the nearest whole pixel
// (halves away from zero), saturating at the integer bounds, NaN as 0.
PhysicalSize to_physical(LogicalSize size, double scale_factor);
PhysicalPosition to_physical(LogicalPosition position, double scale_factor);
LogicalSize to_logical(PhysicalSize size, double scale_factor);
LogicalPosition to_logical(PhysicalPosition position, double scale_factor);

// The part of a monitor that windows may use (the screen less the menu bar
// and docks), in the same logical coordinates as the monitor.
struct WorkArea {
  LogicalPosition position;
  LogicalSize size;
};

struct Monitor {
  std::string name = "Simulated Display";
  LogicalPosition position{0, 0};
  LogicalSize size{1728, 1117};
  double scale_factor = 2.0;
  // nullopt: the whole monitor.
  std::optional<WorkArea> work_area;

  PhysicalPosition physical_position() const { return to_physical(position, scale_factor); }
  PhysicalSize physical_size() const { return to_physical(size, scale_factor); }
  bool contains(LogicalPosition point) const {
    return point.x >= position.x && point.y >= position.y && point.x < position.x + size.width &&
           point.y < position.y + size.height;
  }
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// Everything a window can be created with. Fields a platform does not know
// are carried and recorded.
struct WindowConfig {
  std::string label;
  std::string url = "/";  // a path of the app's own origin, or an absolute URL
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // ignored when center is true
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focus = true;
  bool shadow = true;
  bool fullscreen = false;
  // macOS-only appearance, carried for the real platform.
  bool hidden_title = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool accept_first_mouse = false;
  // Panels (non-activating, floating) never take focus when shown.
  bool is_panel = false;
  // Keeps the window inside its monitor when it is created: a size larger
  // than the monitor less this margin is reduced, each dimension on its own.
  // nullopt: no limit.
  std::optional<LogicalSize> prevent_overflow;
  nlohmann::json extra = nlohmann::json::object();  // anything else, recorded

  // `size` within min_size and max_size.
  LogicalSize limit_size(LogicalSize size) const;
};

// One recorded operation: its name ("show", "hide", "set_focus",
// "set_size", ...) and its arguments.
struct WindowOp {
  std::string name;
  nlohmann::json args;
};

enum class WindowEventKind { Focused, Moved, Resized, CloseRequested, Destroyed, ScaleFactorChanged };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;                 // Focused
  LogicalPosition position;             // Moved
  LogicalSize size;                     // Resized
  double scale_factor = 0;              // ScaleFactorChanged: the new factor
  // Moved and Resized in device pixels; the shell fills them in from the
  // logical values with the window's scale factor.
  PhysicalPosition physical_position;
  PhysicalSize physical_size;

  // CloseRequested only: keep the window (the handler hides it instead, say).
  void prevent_close() const { *close_prevented_ = true; }
  bool close_prevented() const { return *close_prevented_; }

  // Shared by the copies of one event, so a handler's prevent_close() reaches
  // the shell.
  std::shared_ptr<bool> close_prevented_ = std::make_shared<bool>(false);
};

class App;
class Webview;
class AppCore;

// Where the addresses go that a window does not show (registered in the
// app state; the opener plugin's opens them in the browser). Called on the
// main thread with the window's label and the address.
class OutsideAddresses {
 public:
  using Handler = std::function<void(const std::string& window_label, const std::string& url)>;
  explicit OutsideAddresses(Handler handler) : handler_(std::move(handler)) {}
  void open(const std::string& window_label, const std::string& url) const { handler_(window_label, url); }

 private:
  Handler handler_;
};

class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
 public:
  class Backend;  // see shell/backend.hpp
  WebviewWindow(std::weak_ptr<AppCore> app, WindowConfig config, std::unique_ptr<Backend> backend);
  ~WebviewWindow();

  const std::string& label() const;
  std::string url() const;  // app pages as "app://localhost/<path>"
  // The configuration the window was created with (size and position as
  // placed at creation).
  const WindowConfig& config() const;
  // The application the window belongs to. The application must still exist.
  App app_handle() const;

  std::string title() const;
  bool is_visible() const;
  bool is_focused() const;
  bool is_fullscreen() const;
  bool is_always_on_top() const;
  bool is_minimized() const;
  bool is_panel() const;
  bool is_devtools_open() const;
  // Shown, not minimised and not fully covered (what the native window
  // cannot tell counts as visible). Main thread.
  bool is_visible_on_screen() const;
  // False once the window is destroyed: every operation then fails.
  bool is_open() const;
  LogicalSize inner_size() const;
  LogicalPosition position() const;
  // The frame in device pixels of the window's monitor (the shell models no
  // decorations, so the outer size equals the inner size).
  PhysicalPosition outer_position() const;
  PhysicalSize outer_size() const;
  // The scale factor of the current monitor (else the primary's, else 1).
  double scale_factor() const;
  // The monitor that holds the largest part of the window; nullopt when the
  // window lies on none.
  std::optional<Monitor> current_monitor() const;

  // Operations post to the main thread when called elsewhere; they return an
  // error only when the window is gone or the loop has ended.
  using Result = tl::expected<void, std::string>;
  Result show();
  Result hide();
  Result set_focus();
  // Asks the window to close: CloseRequested reaches the window-event
  // handler, and unless it prevents the close the window is destroyed.
  Result close();
  // Destroys the window at once (no CloseRequested); the label is free again.
  Result destroy();
  Result center();
  Result set_size(LogicalSize size);  // limited to min_size and max_size
  Result set_position(LogicalPosition position);
  Result set_physical_size(PhysicalSize size);
  Result set_physical_position(PhysicalPosition position);
  Result set_always_on_top(bool on);
  Result set_fullscreen(bool on);
  Result minimize();
  Result unminimize();
  // Turns the window into a non-activating panel (or back).
  Result set_panel(bool on);
  Result set_title(std::string title);
  // An address the window does not show (see keeps_navigation) leaves the
  // window where it is and goes to open_outside().
  Result navigate(std::string url);
  Result eval(std::string script);
  Result open_devtools();
  // The user drags the window with the pointer button held down now.
  Result start_dragging();

  // Whether the window's page may go to `url`: only to the origin of the
  // page it was created with (the application's own) or to an about: page.
  // Every other address is the outside world's and opens in the browser.
  bool keeps_navigation(std::string_view url) const;
  // An address this window does not show (a navigation or a new window its
  // page asked for): logged, and a web or mail address handed to the
  // application's OutsideAddresses when it has one.
  void open_outside(const std::string& url) const;

  // Sends an event to this window's page only.
  bool emit(std::string_view event, Json payload = nullptr);

  // The page inside the window.
  Webview& webview();

  // Every operation asked of this window, in the order they took effect (an
  // operation posted from another thread is recorded when it runs).
  std::vector<WindowOp> operations() const;

  // Backend side: the backend reports what happened to the window (the user
  // moved, resized, focused or closed it). Runs on the main thread (posted
  // there from other threads): updates the window, then the window-event
  // handler and the run-event handlers see the event. Focus stays with one
  // window: a window gaining it takes it from the one that had it, which
  // reports Focused(false) first. CloseRequested destroys the window unless
  // a handler prevents it; Destroyed forgets the window.
  void report(const WindowEvent& event);

 private:
  friend class AppCore;
  struct Impl;
  std::unique_ptr<Impl> impl_;

  Result apply(std::string name, nlohmann::json args, std::function<void(WebviewWindow&)> op);
  void apply_report(WindowEvent event);
  Result apply_flag(std::string name, nlohmann::json args, bool on, bool Impl::*field,
                    void (Backend::*native)(bool));
  void show_now(bool focus);
  void set_size_now(LogicalSize size);
  void set_position_now(LogicalPosition position);
  void destroy_now();
  void mark_closed();
};

}  // namespace palvren::shell
