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

struct Monitor {
  std::string name = "Simulated Display";
  LogicalPosition position{0, 0};
  LogicalSize size{1728, 1117};
  double scale_factor = 2.0;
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
  nlohmann::json extra = nlohmann::json::object();  // anything else, recorded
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
};

class Webview;
class AppCore;

class WebviewWindow : public std::enable_shared_from_this<WebviewWindow> {
 public:
  class Backend;  // see shell/backend.hpp
  WebviewWindow(std::weak_ptr<AppCore> app, WindowConfig config, std::unique_ptr<Backend> backend);
  ~WebviewWindow();

  const std::string& label() const;
  std::string url() const;
  const WindowConfig& config() const;

  bool is_visible() const;
  bool is_focused() const;
  bool is_fullscreen() const;
  bool is_always_on_top() const;
  LogicalSize inner_size() const;
  LogicalPosition position() const;
  std::optional<Monitor> current_monitor() const;

  // Operations post to the main thread when called elsewhere; they return an
  // error only when the window is gone or the loop has ended.
  using Result = tl::expected<void, std::string>;
  Result show();
  Result hide();
  Result set_focus();
  Result close();  // destroys the window; the label is free again
  Result center();
  Result set_size(LogicalSize size);
  Result set_position(LogicalPosition position);
  Result set_always_on_top(bool on);
  Result set_fullscreen(bool on);
  Result set_title(std::string title);
  Result navigate(std::string url);
  Result eval(std::string script);

  // Sends an event to this window's page only.
  bool emit(std::string_view event, nlohmann::json payload = nullptr);

  // The page inside the window.
  Webview& webview();

  // Every operation asked of this window, in order.
  std::vector<WindowOp> operations() const;

  // Backend side: the backend reports what happened to the window.
  void report(const WindowEvent& event);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvren::shell
