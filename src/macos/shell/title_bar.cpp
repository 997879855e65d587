/*
 * Keeps the main window's buttons at the configured inset and its title text in step with full
 * screen. A resize that reveals a full-screen change leads to notifications on NativeTitleBar,
 * whose observers hide or restore the buttons and tell the page. Frame changes take the same
 * observer route back into inset_traffic_lights, and the is_insetting flag in the shared
 * TitleBarState stops that loop from feeding itself. setup_title_bar_observers must have run
 * before notifications have any effect on a native bar.
 */
#include "macos/shell/title_bar.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "shell/window_queries.hpp"

namespace palvren::macos::title_bar {
namespace {

constexpr const char* kMain = "main";
constexpr std::array<View, 3> kButtons = {View::Close, View::Minimize, View::Zoom};

// Creates the state on first use, then reads it back from the registry so that callers work on the
// registered instance.
std::shared_ptr<TitleBarState> state_of(const shell::App& app) {
  if (auto state = app.try_state<TitleBarState>()) return state;
  app.manage(std::make_shared<TitleBarState>());
  return app.try_state<TitleBarState>();
}

// The native title bar of the main window, when both exist.
std::shared_ptr<NativeTitleBar> native_of(const shell::App& app) {
  if (!app.get_webview_window(kMain)) return nullptr;
  return app.try_state<NativeTitleBar>();
}

// Empty both when there is no main window and when its configuration names no position; callers
// treat the two alike.
std::optional<shell::LogicalPosition> configured_inset(const shell::App& app) {
  auto window = app.get_webview_window(kMain);
  if (!window) return std::nullopt;
  return window->config().traffic_light_position;
}

bool has_buttons(const NativeTitleBar& bar) {
  for (auto b : kButtons) {
    if (!bar.has(b)) return false;
  }
  return true;
}

// Takes the app by value because the coroutine outlives the call that spawned it.
rt::Task<void> inset_later(shell::App app) {
  auto wait = rt::sleep(std::chrono::milliseconds(300));
  co_await std::move(wait);
  (void)shell::try_post(app, [app] { apply_traffic_light_inset(app); });
}

void fullscreen_will_change(const shell::App& app, bool entering) {
  shell::App handle = app;
  (void)shell::try_post(app, [handle, entering] { set_title_visibility(handle, entering); });
  // On the way out the buttons turn transparent, so their jump to the inset is not seen;
  // apply_traffic_light_inset sets them back to 1.0.
  if (!entering) set_traffic_lights_alpha(app, 0.0);
  (void)app.emit("main-window-fullscreen-will-change", entering);
}

}  // namespace

NativeTitleBar::NativeTitleBar(double window_height, double window_width) : window_height_(window_height) {
  views_[View::Content] = {Rect{0, 0, window_width, window_height}, std::nullopt, 1.0};
  // Frames count from the bottom left, so a strip at the top starts at height minus 28: for a
  // 600-point window, y = 572.
  views_[View::Container] = {Rect{0, window_height - 28, window_width, 28}, View::Content, 1.0};
  views_[View::ButtonParent] = {Rect{0, 0, window_width, 28}, View::Container, 1.0};
  views_[View::Close] = {Rect{7, 6, 14, 16}, View::ButtonParent, 1.0};
  views_[View::Minimize] = {Rect{27, 6, 14, 16}, View::ButtonParent, 1.0};
  views_[View::Zoom] = {Rect{47, 6, 14, 16}, View::ButtonParent, 1.0};
}

bool NativeTitleBar::has(View view) const { return views_.count(view) != 0; }
// Children of the removed view lose their link, so superview() does not name a view that is gone.
void NativeTitleBar::remove(View view) {
  views_.erase(view);
  for (auto& [v, record] : views_) {
    if (record.superview == view) record.superview.reset();
  }
}
Rect NativeTitleBar::frame(View view) const {
  auto it = views_.find(view);
  return it == views_.end() ? Rect{} : it->second.frame;
}
// The frame is stored before the notification goes out, so observers read the new value. It is
// posted even if the frame did not change.
void NativeTitleBar::set_frame(View view, Rect frame) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  it->second.frame = frame;
  post(Notification::FrameDidChange, view);
}
void NativeTitleBar::set_frame_origin(View view, double x, double y) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  it->second.frame.x = x;
  it->second.frame.y = y;
  post(Notification::FrameDidChange, view);
}
std::optional<View> NativeTitleBar::superview(View view) const {
  auto it = views_.find(view);
  return it == views_.end() ? std::nullopt : it->second.superview;
}
double NativeTitleBar::alpha(View view) const {
  auto it = views_.find(view);
  return it == views_.end() ? 0.0 : it->second.alpha;
}
void NativeTitleBar::set_alpha(View view, double alpha) {
  if (auto it = views_.find(view); it != views_.end()) it->second.alpha = alpha;
}
void NativeTitleBar::add_observer(Notification name, Observer observer) { observers_.emplace(name, std::move(observer)); }
std::size_t NativeTitleBar::observer_count(Notification name) const { return observers_.count(name); }
// Works on a copy of the matching observers, so one that registers another during delivery does
// not disturb the loop; the newcomer first hears the next post. Observers run in the order they
// were added.
void NativeTitleBar::post(Notification name, std::optional<View> object) {
  std::vector<Observer> observers;
  auto [from, to] = observers_.equal_range(name);
  for (auto it = from; it != to; ++it) observers.push_back(it->second);
  for (auto& observer : observers) observer(object);
}

void init(const shell::App& app) {
  shell::App handle = app;
  (void)shell::try_post(app, [handle] { set_title_visibility(handle, false); });
  (void)shell::try_post(app, [handle] { setup_title_bar_observers(handle); });
}

void set_title_visibility(const shell::App& app, bool visible) {
  if (auto bar = native_of(app)) bar->set_title_visible(visible);
}

// Each call adds a further set of observers, so a second call would send the page every
// full-screen event twice.
void setup_title_bar_observers(const shell::App& app) {
  auto bar = native_of(app);
  if (!bar) return;
  shell::App handle = app;
  bar->add_observer(Notification::WillEnterFullScreen,
                    [handle](std::optional<View>) { fullscreen_will_change(handle, true); });
  bar->add_observer(Notification::WillExitFullScreen,
                    [handle](std::optional<View>) { fullscreen_will_change(handle, false); });
  bar->add_observer(Notification::DidExitFullScreen, [handle](std::optional<View>) {
    // Applied at once to bring the buttons back, then again through the posted and delayed passes,
    // in case the layout moves after this point.
    apply_traffic_light_inset(handle);
    apply_traffic_light_position(handle);
  });
  const auto inset = configured_inset(app);
  if (!inset) return;
  // The bar owns this observer, so holding the bar by shared_ptr here would keep it alive forever.
  // The inset is captured by value and stays as it was at registration.
  std::weak_ptr<NativeTitleBar> weak = bar;
  auto state = state_of(app);
  const double x = inset->x;
  const double y = inset->y;
  bar->add_observer(Notification::FrameDidChange, [handle, weak, state, x, y](std::optional<View> object) {
    // The setters in inset_traffic_lights post FrameDidChange synchronously; without this test
    // each would start another inset and recurse without end.
    if (state->is_insetting || !object) return;
    auto bar = weak.lock();
    if (!bar || bar->fullscreen_style() || !has_buttons(*bar)) return;
    // Climbs from the close button to its parent and then to the container; changes to other
    // views, such as the content, are ignored.
    const auto parent = bar->superview(View::Close);
    const auto container = parent ? bar->superview(*parent) : std::nullopt;
    const bool watched = *object == View::Close || *object == View::Minimize || *object == View::Zoom ||
                         (container && *object == *container);
    if (watched) inset_traffic_lights(handle, *bar, x, y);
  });
}

void apply_traffic_light_position(const shell::App& app) {
  shell::App handle = app;
  (void)shell::try_post(app, [handle] { apply_traffic_light_inset(handle); });
  app.runtime().spawn(inset_later(app));
}

void apply_traffic_light_inset(const shell::App& app) {
  const auto inset = configured_inset(app);
  if (auto window = app.get_webview_window(kMain); inset && window) {
    auto fullscreen = shell::query_is_fullscreen(*window);
    // A failed query counts as not full screen, so the inset is still applied.
    if (!(fullscreen && *fullscreen)) {
      if (auto bar = app.try_state<NativeTitleBar>()) inset_traffic_lights(app, *bar, inset->x, inset->y);
    }
  }
  // Runs even when the inset was skipped, since the buttons may still be transparent from leaving
  // full screen.
  set_traffic_lights_alpha(app, 1.0);
}

void set_traffic_lights_alpha(const shell::App& app, double alpha) {
  auto bar = native_of(app);
  if (!bar || !has_buttons(*bar)) return;
  for (auto b : kButtons) bar->set_alpha(b, alpha);
}

void on_main_window_resized(shell::WebviewWindow& window) {
  auto app = window.app_handle();
  auto fullscreen = shell::query_is_fullscreen(window);
  const bool now = fullscreen && *fullscreen;
  auto state = state_of(app);
  // The exchange succeeds only if the stored state is the opposite of the new one, so ordinary
  // resizes stop here. With false stored, a windowed resize expects true and returns; entering
  // full screen expects false, stores true and goes on.
  bool expected = !now;
  if (!state->main_window_is_fullscreen.compare_exchange_strong(expected, now)) return;
  (void)shell::try_post(app, [app, now] { set_title_visibility(app, now); });
  // This build's toolkit tells of full screen after the fact, with the
  // resize it brings: the title bar hears of the change here.
  on_main_window_fullscreen_changed(app, now);
}

void on_main_window_fullscreen_changed(const shell::App& app, bool fullscreen) {
  auto bar = native_of(app);
  if (!bar) {
    // Without a native bar there are no observers to notify, so the page is told directly.
    fullscreen_will_change(app, fullscreen);
    return;
  }
  bar->post(fullscreen ? Notification::WillEnterFullScreen : Notification::WillExitFullScreen);
  // The style bit changes between the will and did notifications: the frame observer ignores
  // changes while it is set, and did-exit observers must find it cleared.
  bar->set_fullscreen_style(fullscreen);
  if (!fullscreen) bar->post(Notification::DidExitFullScreen);
}

void inset_traffic_lights(const shell::App& app, NativeTitleBar& bar, double x, double y) {
  if (!has_buttons(bar)) return;
  auto state = state_of(app);
  // Measured once from the untouched layout and then kept: 27 - 7 and 47 - 27 both give 20. Gaps
  // that are not positive or differ by half a point or more leave it unset, and a later call
  // measures again.
  if (!state->traffic_light_spacing) {
    const double d1 = bar.frame(View::Minimize).x - bar.frame(View::Close).x;
    const double d2 = bar.frame(View::Zoom).x - bar.frame(View::Minimize).x;
    if (!(d1 > 0 && std::abs(d1 - d2) < 0.5)) return;
    state->traffic_light_spacing = d1;
  }
  const double spacing = *state->traffic_light_spacing;
  const auto parent = bar.superview(View::Close);
  const auto container = parent ? bar.superview(*parent) : std::nullopt;
  if (!container) return;
  const double h = bar.frame(View::Close).height;
  const double window_height = bar.window_frame_height();
  // Must be set before the first setter and cleared after the last, as each of them notifies the
  // frame observer.
  state->is_insetting = true;
  auto frame = bar.frame(*container);
  // The container grows to y + h and stays against the window's top edge. With y = 18, h = 16 and
  // a 600-point window it is 34 high at 566; the buttons sit at 8, so their centres are 16 above
  // its bottom and 18 below the top. So y is the distance from the top edge to the button centres.
  frame.y = window_height - (y + h);
  frame.height = y + h;
  bar.set_frame(*container, frame);
  bar.set_frame_origin(View::Close, x, h * 0.5);
  bar.set_frame_origin(View::Minimize, x + spacing, h * 0.5);
  bar.set_frame_origin(View::Zoom, x + 2 * spacing, h * 0.5);
  state->is_insetting = false;
}

}  // namespace palvren::macos::title_bar
