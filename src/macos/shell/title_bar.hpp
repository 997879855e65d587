#pragma once
// The main window's title bar: no title text except in full screen, and
// the three window buttons at a fixed inset from the top-left corner.
//
// The buttons exist only where the native window has them; this build
// models them (NativeTitleBar, registered for the main window where the
// backend has one) and the toolkit backend has none, so every call below
// does nothing there.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/app.hpp"

namespace palvren::macos::title_bar {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

enum class View { Close, Minimize, Zoom, ButtonParent, Container, Content };
enum class Notification { WillEnterFullScreen, WillExitFullScreen, DidExitFullScreen, FrameDidChange };

// The main window's native title bar: views with frames (origin at the
// bottom left of their superview), superview links, the window's frame
// height, its full-screen style bit, title visibility and button alpha.
// Frame setters post FrameDidChange synchronously, as the toolkit does.
// Main thread.
class NativeTitleBar {
 public:
  // The toolkit's own layout: buttons 14 x 16 at x 7, 27, 47 in a 28-point
  // container along the top of a window `window_height` high.
  explicit NativeTitleBar(double window_height = 600, double window_width = 800);

  bool has(View view) const;
  void remove(View view);
  Rect frame(View view) const;
  void set_frame(View view, Rect frame);
  void set_frame_origin(View view, double x, double y);
  std::optional<View> superview(View view) const;

  double window_frame_height() const { return window_height_; }
  void set_window_frame_height(double height) { window_height_ = height; }
  bool fullscreen_style() const { return fullscreen_; }
  void set_fullscreen_style(bool on) { fullscreen_ = on; }
  bool title_visible() const { return title_visible_; }
  void set_title_visible(bool on) { title_visible_ = on; }
  double alpha(View view) const;
  void set_alpha(View view, double alpha);

  using Observer = std::function<void(std::optional<View> object)>;
  void add_observer(Notification name, Observer observer);
  std::size_t observer_count(Notification name) const;
  // Delivers to every observer of `name`, synchronously.
  void post(Notification name, std::optional<View> object = std::nullopt);

 private:
  struct ViewRecord {
    Rect frame;
    std::optional<View> superview;
    double alpha = 1.0;
  };
  std::map<View, ViewRecord> views_;
  double window_height_;
  bool fullscreen_ = false;
  bool title_visible_ = true;
  std::multimap<Notification, Observer> observers_;
};

// Per application: the measured button spacing, the re-entrancy flag and
// the full-screen state last seen.
struct TitleBarState {
  std::optional<double> traffic_light_spacing;
  bool is_insetting = false;
  std::atomic<bool> main_window_is_fullscreen{false};
};

// Posts: title hidden, then the observers.
void init(const shell::App& app);
void set_title_visibility(const shell::App& app, bool visible);
void setup_title_bar_observers(const shell::App& app);
// Applies the inset now (posted) and once more 300 ms later.
void apply_traffic_light_position(const shell::App& app);
void apply_traffic_light_inset(const shell::App& app);
void set_traffic_lights_alpha(const shell::App& app, double alpha);
// The main window went into full screen or left it: the title bar hears
// the will-enter or will-exit notification (and did-exit after leaving), so
// the page gets "main-window-fullscreen-will-change". Main thread;
// on_main_window_resized calls it when a resize shows such a change.
void on_main_window_fullscreen_changed(const shell::App& app, bool fullscreen);
void on_main_window_resized(shell::WebviewWindow& window);
void inset_traffic_lights(const shell::App& app, NativeTitleBar& bar, double x, double y);

}  // namespace palvren::macos::title_bar
