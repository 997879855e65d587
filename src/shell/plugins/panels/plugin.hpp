#pragma once
// The panel helper ("panels"): turns webview windows into non-activating
// panels and keeps them in a registry by window label.
//
// A panel record carries what the native panel is configured with (class
// name, style mask, level, collection behaviour, the four panel flags,
// tracking-area options, autoresizing masks) and a delegate that receives
// the pointer's entered, exited, moved and cursor-update events.
// order_front_regardless() shows the window without activating the
// application or giving it focus; order_out() hides it at once when called
// on the main thread.
//
// Headless: the values are stored; tests inject pointer events with
// send_mouse_event() (a point in the window, origin bottom-left). GTK: the
// window is a panel of the toolkit (undecorated utility window that never
// takes focus, kept above others); the pointer entering, leaving and moving
// over its web view feed the delegate through feed_pointer(), y turned to
// the bottom-left origin, as far as the panel's tracking area asks for them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/plugin.hpp"
#include "shell/window.hpp"

namespace palvren::shell::plugins::panels {

inline constexpr const char* kPluginName = "panels";

// A pointer event: the location in the window in points, measured from the
// bottom-left corner.
struct MouseEvent {
  LogicalPosition location_in_window;
};

enum class MouseEventKind { Entered, Exited, Moved, CursorUpdate };

// Bits of PanelSettings::tracking_area_options: which pointer events the
// window system delivers to a panel.
inline constexpr std::uint64_t kTrackEnteredAndExited = 0x1;
inline constexpr std::uint64_t kTrackMoved = 0x2;
inline constexpr std::uint64_t kTrackCursorUpdate = 0x4;

// The panel's delegate: four optional callbacks. A callback is taken out of
// its slot while it runs and put back afterwards; one installed meanwhile is
// dropped then.
class PanelEventHandler {
 public:
  using Callback = std::function<void(const MouseEvent&)>;
  void on_mouse_entered(Callback callback);
  void on_mouse_exited(Callback callback);
  void on_mouse_moved(Callback callback);
  void on_cursor_update(Callback callback);
  // Runs the matching callback; false when none is installed.
  bool handle(MouseEventKind kind, const MouseEvent& event);

 private:
  std::mutex mutex_;
  std::optional<Callback> slots_[4];
};

struct PanelSettings {
  std::uint64_t style_mask = 0;
  std::int64_t level = 0;
  std::uint64_t collection_behavior = 0;
  bool hides_on_deactivate = true;
  bool works_when_modal = false;
  bool becomes_key_only_if_needed = false;
  bool floating_panel = false;
  std::uint64_t tracking_area_options = 0;
  // The content view's mask first, then one per direct subview.
  std::vector<std::uint64_t> autoresizing_masks;
};

class Panel {
 public:
  Panel(std::shared_ptr<WebviewWindow> window, std::string class_name, std::string previous_class);

  const std::string& label() const { return label_; }
  const std::string& class_name() const { return class_name_; }
  const std::string& previous_class() const { return previous_class_; }
  std::shared_ptr<WebviewWindow> window() const { return window_.lock(); }

  PanelSettings settings() const;
  // Changes the settings and applies what the window model knows of them
  // (a level above the normal one keeps the window on top).
  void configure(const std::function<void(PanelSettings&)>& change);

  // The delegate (and the handle's event-handler slot).
  void set_delegate(std::shared_ptr<PanelEventHandler> handler);
  std::shared_ptr<PanelEventHandler> delegate() const;

  // Visible, without activation or focus.
  void order_front_regardless();
  void show() { order_front_regardless(); }
  // Hidden; at once when called on the main thread.
  void order_out();

  // A pointer event over the panel: passed to the delegate when it handles
  // that kind, dropped otherwise. Main thread.
  void send_mouse_event(MouseEventKind kind, const MouseEvent& event);
  // A pointer event from the window system: sent on as above when the
  // panel's tracking area covers its kind, dropped otherwise. Main thread.
  void track_pointer(MouseEventKind kind, const MouseEvent& event);

 private:
  std::weak_ptr<WebviewWindow> window_;
  std::string label_;
  std::string class_name_;
  std::string previous_class_;
  mutable std::mutex mutex_;
  PanelSettings settings_;
  std::shared_ptr<PanelEventHandler> delegate_;
};

class PanelRegistry {
 public:
  std::shared_ptr<Panel> get(const std::string& label) const;
  // Turns the window into a panel of class `class_name` and registers it
  // under its label (replacing any earlier record). Fails when the window is
  // gone.
  tl::expected<std::shared_ptr<Panel>, std::string> to_panel(const std::shared_ptr<WebviewWindow>& window,
                                                             std::string class_name);
  std::vector<std::string> labels() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Panel>> panels_;
};

// The registry the plugin registered; null without the plugin.
std::shared_ptr<PanelRegistry> registry(const App& app);

// A window backend's pointer event over the window `label`: goes to the
// panel registered under that label (track_pointer()); nothing happens for
// a window that is no panel. Main thread.
void feed_pointer(const App& app, const std::string& label, MouseEventKind kind, const MouseEvent& event);

std::unique_ptr<Plugin> make_plugin();

}  // namespace palvren::shell::plugins::panels
