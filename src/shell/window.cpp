/*
 * Keeps the application's record of one native window in step with the window itself. Operations
 * pass through apply(), which runs them at once or posts them to the event loop, records them and
 * skips them once the window is closed. An operation that changes stored state does so under the
 * mutex and calls the native side after releasing it. In the other direction, native events enter
 * through report(), update the same state and go on to the core. Both paths end in destroy_now(),
 * which takes effect once.
 */
#include "shell/window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/backend.hpp"
#include "shell/webview.hpp"
#include "utils/log_text.hpp"

namespace palvren::shell {

namespace {

constexpr std::string_view kLog = "shell::window";

// Rounds to the nearest integer, halves away from zero, and clamps to the range of Int, since
// casting a double outside that range is undefined. For std::uint32_t, 499.5 gives 500, -10 gives
// 0 and infinity gives the maximum.
template <class Int>
Int saturate(double value) {
  // NaN compares false with both bounds below and would reach the cast.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  return static_cast<Int>(rounded);
}

// Zero, negative and non-finite factors count as 1.0, so to_logical() cannot divide by zero.
double usable_scale(double scale_factor) {
  return std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
}

// Length shared by two spans: 100 to 900 and 0 to 500 share 400. Spans that lie apart would give a
// negative number; without the cut to 0, two negatives multiplied in current_monitor() would look
// like a real area.
double overlap(double a_start, double a_length, double b_start, double b_length) {
  return std::max(0.0, std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start));
}

// Stands in for a missing native side.
class NoNativeWindow final : public WebviewWindow::Backend {};

}  // namespace

// The maximum is applied last and so wins over a larger minimum: with a minimum width of 400 and a
// maximum of 300 the result is 300.
LogicalSize WindowConfig::limit_size(LogicalSize size) const {
  if (min_size) {
    size.width = std::max(size.width, min_size->width);
    size.height = std::max(size.height, min_size->height);
  }
  if (max_size) {
    size.width = std::min(size.width, max_size->width);
    size.height = std::min(size.height, max_size->height);
  }
  return size;
}

PhysicalSize to_physical(LogicalSize size, double scale_factor) {
  const double s = usable_scale(scale_factor);
  return {saturate<std::uint32_t>(size.width * s), saturate<std::uint32_t>(size.height * s)};
}
PhysicalPosition to_physical(LogicalPosition position, double scale_factor) {
  const double s = usable_scale(scale_factor);
  return {saturate<std::int32_t>(position.x * s), saturate<std::int32_t>(position.y * s)};
}
// Does not round, so a round trip is inexact: 333 at scale 1.5 becomes 500 physical pixels, which
// come back as about 333.33.
LogicalSize to_logical(PhysicalSize size, double scale_factor) {
  const double s = usable_scale(scale_factor);
  return {size.width / s, size.height / s};
}
LogicalPosition to_logical(PhysicalPosition position, double scale_factor) {
  const double s = usable_scale(scale_factor);
  return {position.x / s, position.y / s};
}

struct WebviewWindow::Impl {
  // Weak, so a window does not keep its application alive; each use has to lock it and cope with
  // null.
  std::weak_ptr<AppCore> app;
  WindowConfig config;
  std::unique_ptr<WebviewWindow::Backend> native;
  std::unique_ptr<Webview> webview;

  // Guards the members below. The ones above are set in the constructor and not replaced
  // afterwards, so they are read without it. It is not recursive: release it before calling a
  // getter.
  mutable std::mutex mutex;
  std::string title;
  LogicalSize size;
  LogicalPosition position;
  bool visible = false;
  bool focused = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool minimized = false;
  bool panel = false;
  bool devtools_open = false;
  // Goes from true to false once and is not set back; a closed window cannot be reopened.
  bool open = true;
  std::vector<WindowOp> operations;
};

WebviewWindow::WebviewWindow(std::weak_ptr<AppCore> app, WindowConfig config, std::unique_ptr<Backend> backend)
    : impl_(std::make_unique<Impl>()) {
  // Copied, not moved, because the webview below needs the same pointer.
  impl_->app = app;
  impl_->config = std::move(config);
  impl_->config.url = resolve_page_url(impl_->config.url);
  // Guarantees that native is not null, so the operations call it without a check.
  impl_->native = backend ? std::move(backend) : std::make_unique<NoNativeWindow>();
  impl_->webview = std::make_unique<Webview>(app, impl_->config.label, impl_->config.label, impl_->config.url);
  impl_->title = impl_->config.title;
  impl_->size = impl_->config.size;  // placed by the shell at creation
  impl_->position = impl_->config.position.value_or(LogicalPosition{});
  impl_->fullscreen = impl_->config.fullscreen;
  impl_->always_on_top = impl_->config.always_on_top;
  impl_->panel = impl_->config.is_panel;
}

WebviewWindow::~WebviewWindow() = default;

const std::string& WebviewWindow::label() const { return impl_->config.label; }
std::string WebviewWindow::url() const { return impl_->webview->url(); }
const WindowConfig& WebviewWindow::config() const { return impl_->config; }

// Precondition: the application still exists. An App needs a core to stand on, so without one the
// process logs the reason, also to stderr, and aborts.
App WebviewWindow::app_handle() const {
  auto core = impl_->app.lock();
  if (!core) {
    log::error(kLog, "window {}: its application is gone", label());
    std::fprintf(stderr, "palvren shell: window %s: its application is gone\n", label().c_str());
    std::abort();
  }
  return App(std::move(core));
}

// Each getter returns a copy made under the lock, so the caller holds a snapshot that may already
// be out of date.
#define PALVREN_WINDOW_GETTER(type, name, field) \
  type WebviewWindow::name() const {             \
    std::lock_guard lock(impl_->mutex);          \
    return impl_->field;                         \
  }
PALVREN_WINDOW_GETTER(std::string, title, title)
PALVREN_WINDOW_GETTER(bool, is_visible, visible)
PALVREN_WINDOW_GETTER(bool, is_focused, focused)
PALVREN_WINDOW_GETTER(bool, is_fullscreen, fullscreen)
PALVREN_WINDOW_GETTER(bool, is_always_on_top, always_on_top)
PALVREN_WINDOW_GETTER(bool, is_minimized, minimized)
PALVREN_WINDOW_GETTER(bool, is_panel, panel)
PALVREN_WINDOW_GETTER(bool, is_devtools_open, devtools_open)
PALVREN_WINDOW_GETTER(bool, is_open, open)
PALVREN_WINDOW_GETTER(LogicalSize, inner_size, size)
PALVREN_WINDOW_GETTER(LogicalPosition, position, position)
PALVREN_WINDOW_GETTER(std::vector<WindowOp>, operations, operations)
#undef PALVREN_WINDOW_GETTER

bool WebviewWindow::is_visible_on_screen() const {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open || !impl_->visible || impl_->minimized) return false;
  }
  // The lock is released before the native side is asked. A backend that cannot tell returns
  // nothing, and the stored state then decides.
  return impl_->native->is_visible_on_screen().value_or(true);
}

// Picks the monitor that shows the largest part of the window. A window spanning x 1500 to 2500
// covers 420 of a first monitor ending at 1920 and 580 of its right-hand neighbour, so the
// neighbour wins. On a tie the first listed stays, and a window outside every monitor gives
// nullopt.
std::optional<Monitor> WebviewWindow::current_monitor() const {
  auto core = impl_->app.lock();
  if (!core) return std::nullopt;
  const LogicalSize size = inner_size();
  const LogicalPosition pos = position();
  std::optional<Monitor> best;
  double best_area = 0;
  for (auto& monitor : core->monitors()) {
    const double area = overlap(pos.x, size.width, monitor.position.x, monitor.size.width) *
                        overlap(pos.y, size.height, monitor.position.y, monitor.size.height);
    if (area > best_area) {
      best_area = area;
      best = std::move(monitor);
    }
  }
  return best;
}

// Falls back from the monitor under the window to the primary one, then to 1.0, so callers get a
// factor even without a core.
double WebviewWindow::scale_factor() const {
  if (auto monitor = current_monitor()) return monitor->scale_factor;
  if (auto core = impl_->app.lock()) {
    if (auto primary = core->primary_monitor()) return primary->scale_factor;
  }
  return 1.0;
}

PhysicalPosition WebviewWindow::outer_position() const { return to_physical(position(), scale_factor()); }
PhysicalSize WebviewWindow::outer_size() const { return to_physical(inner_size(), scale_factor()); }

Webview& WebviewWindow::webview() { return *impl_->webview; }

// An empty result means the operation was accepted, not that it has run. Without a core, or when
// no shared_ptr owns the window, the job runs at once on the calling thread.
WebviewWindow::Result WebviewWindow::apply(std::string name, nlohmann::json args,
                                           std::function<void(WebviewWindow&)> op) {
  if (!is_open()) return tl::unexpected(fmt::format("window {} is closed", label()));
  // Held by the job so that the window, and with it the captured this, outlives the wait in the
  // event loop.
  auto self = weak_from_this().lock();
  auto job = [this, self, name = std::move(name), args = std::move(args), op = std::move(op)]() mutable {
    {
      std::lock_guard lock(impl_->mutex);
      // Checked again because the window may have closed between posting and running; the job then
      // does nothing and is not recorded.
      if (!impl_->open) return;
      impl_->operations.push_back(WindowOp{std::move(name), std::move(args)});
    }
    // Called unlocked, since the operations take the mutex themselves.
    op(*this);
  };
  auto core = impl_->app.lock();
  if (!core || !self) {
    job();
    return {};
  }
  if (!core->run_or_post(std::move(job))) return tl::unexpected(std::string("the event loop has ended"));
  return {};
}

void WebviewWindow::show_now(bool focus) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->visible = true;
    impl_->minimized = false;
  }
  impl_->native->show(focus);
}

void WebviewWindow::set_size_now(LogicalSize size) {
  {
    std::lock_guard lock(impl_->mutex);
    // Clamped before both uses, so the stored size and the one given to the native side agree.
    size = impl_->config.limit_size(size);
    impl_->size = size;
  }
  impl_->native->set_size(size);
}

void WebviewWindow::set_position_now(LogicalPosition position) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->position = position;
  }
  impl_->native->set_position(position);
}

WebviewWindow::Result WebviewWindow::show() {
  // A panel is shown without taking focus. The flag is read when the job runs, so a set_panel()
  // queued earlier already counts.
  return apply("show", nlohmann::json::object(), [](WebviewWindow& w) { w.show_now(!w.is_panel()); });
}

WebviewWindow::Result WebviewWindow::hide() {
  return apply("hide", nlohmann::json::object(), [](WebviewWindow& w) {
    {
      std::lock_guard lock(w.impl_->mutex);
      w.impl_->visible = false;
    }
    w.impl_->native->hide();
  });
}

WebviewWindow::Result WebviewWindow::set_focus() {
  return apply("set_focus", nlohmann::json::object(), [](WebviewWindow& w) { w.impl_->native->set_focus(); });
}

// Only a request: it takes the same path as a close reported by the native side, and a handler may
// prevent it. destroy() skips that question.
WebviewWindow::Result WebviewWindow::close() {
  return apply("close", nlohmann::json::object(),
               [](WebviewWindow& w) { w.apply_report(WindowEvent{WindowEventKind::CloseRequested}); });
}

WebviewWindow::Result WebviewWindow::destroy() {
  return apply("destroy", nlohmann::json::object(), [](WebviewWindow& w) { w.destroy_now(); });
}

// Centres on the monitor under the window, else on the primary one; with neither, the window stays
// put. An 800 by 600 window on a 1920 by 1080 monitor at the origin lands at 560, 240.
WebviewWindow::Result WebviewWindow::center() {
  return apply("center", nlohmann::json::object(), [](WebviewWindow& w) {
    std::optional<Monitor> monitor = w.current_monitor();
    if (!monitor) {
      if (auto core = w.impl_->app.lock()) monitor = core->primary_monitor();
    }
    if (!monitor) return;
    const LogicalSize size = w.inner_size();
    w.set_position_now({monitor->position.x + (monitor->size.width - size.width) / 2,
                        monitor->position.y + (monitor->size.height - size.height) / 2});
  });
}

WebviewWindow::Result WebviewWindow::set_size(LogicalSize size) {
  return apply("set_size", {{"width", size.width}, {"height", size.height}},
               [size](WebviewWindow& w) { w.set_size_now(size); });
}

WebviewWindow::Result WebviewWindow::set_position(LogicalPosition position) {
  return apply("set_position", {{"x", position.x}, {"y", position.y}},
               [position](WebviewWindow& w) { w.set_position_now(position); });
}

WebviewWindow::Result WebviewWindow::set_physical_size(PhysicalSize size) {
  // Converted when the job runs, with the scale of that moment: 1600 pixels at scale 2 become 800,
  // which set_size_now() then clamps.
  return apply("set_physical_size", {{"width", size.width}, {"height", size.height}},
               [size](WebviewWindow& w) { w.set_size_now(to_logical(size, w.scale_factor())); });
}

WebviewWindow::Result WebviewWindow::set_physical_position(PhysicalPosition position) {
  // The scale is that of the monitor the window is on before the move, even if the target lies on
  // a monitor with another one.
  return apply("set_physical_position", {{"x", position.x}, {"y", position.y}},
               [position](WebviewWindow& w) { w.set_position_now(to_logical(position, w.scale_factor())); });
}

// Shared body of the on/off setters: one member pointer names the stored flag, the other the
// native call, and both receive the same value. A new pair must match, or the getter will disagree
// with the window.
WebviewWindow::Result WebviewWindow::apply_flag(std::string name, nlohmann::json args, bool on, bool Impl::*field,
                                                void (Backend::*native)(bool)) {
  return apply(std::move(name), std::move(args), [on, field, native](WebviewWindow& w) {
    {
      std::lock_guard lock(w.impl_->mutex);
      (*w.impl_).*field = on;
    }
    (*w.impl_->native.*native)(on);
  });
}

WebviewWindow::Result WebviewWindow::set_always_on_top(bool on) {
  return apply_flag("set_always_on_top", {{"on", on}}, on, &Impl::always_on_top, &Backend::set_always_on_top);
}
WebviewWindow::Result WebviewWindow::set_fullscreen(bool on) {
  return apply_flag("set_fullscreen", {{"on", on}}, on, &Impl::fullscreen, &Backend::set_fullscreen);
}
WebviewWindow::Result WebviewWindow::minimize() {
  return apply_flag("minimize", nlohmann::json::object(), true, &Impl::minimized, &Backend::set_minimized);
}
WebviewWindow::Result WebviewWindow::unminimize() {
  return apply_flag("unminimize", nlohmann::json::object(), false, &Impl::minimized, &Backend::set_minimized);
}
WebviewWindow::Result WebviewWindow::set_panel(bool on) {
  return apply_flag("set_panel", {{"on", on}}, on, &Impl::panel, &Backend::set_panel);
}

WebviewWindow::Result WebviewWindow::set_title(std::string title) {
  return apply("set_title", {{"title", title}}, [title](WebviewWindow& w) {
    {
      std::lock_guard lock(w.impl_->mutex);
      w.impl_->title = title;
    }
    w.impl_->native->set_title(title);
  });
}

WebviewWindow::Result WebviewWindow::navigate(std::string url) {
  std::string resolved = resolve_page_url(url);
  // An address the window may not show is passed to open_outside() without being recorded as an
  // operation, and the result is success whether or not an opener took it.
  if (!keeps_navigation(resolved)) {
    open_outside(resolved);
    return {};
  }
  return apply("navigate", {{"url", resolved}}, [resolved](WebviewWindow& w) {
    // Set before the native load starts, so that deliver() already judges events by the new page's
    // origin.
    w.impl_->webview->set_url(resolved);
    w.impl_->native->navigate(resolved);
  });
}

// Compares with the configured page, not the current one, so navigating does not widen what is
// allowed. The about: test comes first because such pages have the origin "null", which is refused
// below; otherwise two unrelated opaque pages would count as the same origin.
bool WebviewWindow::keeps_navigation(std::string_view url) const {
  if (url.starts_with("about:")) return true;
  const std::string origin = url_origin(url);
  return origin != "null" && origin == url_origin(resolve_page_url(config().url));
}

void WebviewWindow::open_outside(const std::string& url) const {
  const std::string origin = url_origin(url);
  // A mailto: address has no host and thus the origin "null", so it is recognised by its text
  // instead.
  const bool web = origin.starts_with("https://") || origin.starts_with("http://") || url.starts_with("mailto:");
  std::shared_ptr<AppCore> core = impl_->app.lock();
  // The cast is unchecked and relies on the state having been looked up under the typeid of the
  // same class.
  auto outside = core && web ? std::static_pointer_cast<OutsideAddresses>(core->try_state(typeid(OutsideAddresses)))
                             : nullptr;
  log::info(kLog, "window {}: {} is not shown here; {}", label(), util::address_for_log(url),
            outside ? "handed to the opener" : "refused");
  if (outside) outside->open(label(), url);
}

WebviewWindow::Result WebviewWindow::eval(std::string script) {
  return apply("eval", {{"script", script}}, [script](WebviewWindow& w) {
    w.impl_->webview->record_script(script);
    w.impl_->native->eval(script);
  });
}

WebviewWindow::Result WebviewWindow::open_devtools() {
  return apply("open_devtools", nlohmann::json::object(), [](WebviewWindow& w) {
    {
      std::lock_guard lock(w.impl_->mutex);
      w.impl_->devtools_open = true;
    }
    w.impl_->native->open_devtools();
  });
}

WebviewWindow::Result WebviewWindow::start_dragging() {
  return apply("start_dragging", nlohmann::json::object(), [](WebviewWindow& w) { w.impl_->native->start_dragging(); });
}

// Delivers directly to this window's page on the calling thread, without the core or the event
// loop. True means that the name was valid and the window open; deliver() still withholds the
// event from a page of another origin.
bool WebviewWindow::emit(std::string_view event, Json payload) {
  if (!is_valid_event_name(event) || !is_open()) return false;
  impl_->webview->deliver(Event{std::string(event), std::move(payload), EventSource::native(), label()});
  return true;
}

void WebviewWindow::report(const WindowEvent& event) {
  auto core = impl_->app.lock();
  auto self = weak_from_this().lock();
  if (!core || !self) {
    apply_report(event);
    return;
  }
  // The captured pointer keeps the window alive until the event is handled. If the loop has ended,
  // the event is dropped.
  core->run_or_post([self, event] { self->apply_report(event); });
}

// Takes its own copy of the event because it fills in the physical fields before passing it on.
void WebviewWindow::apply_report(WindowEvent event) {
  if (!is_open()) return;
  auto core = impl_->app.lock();
  switch (event.kind) {
    case WindowEventKind::Focused:
      // A repeated report of the same focus state stops here, so handlers hear only changes.
      if (is_focused() == event.focused) return;
      // The window that had focus loses it first.
      if (event.focused && core) core->window_focused(*this);
      {
        std::lock_guard lock(impl_->mutex);
        impl_->focused = event.focused;
      }
      break;
    case WindowEventKind::Moved: {
      // The lock ends with this block; holding it further would deadlock in scale_factor(), which
      // reads the position and size.
      std::lock_guard lock(impl_->mutex);
      impl_->position = event.position;
      break;
    }
    case WindowEventKind::Resized: {
      std::lock_guard lock(impl_->mutex);
      impl_->size = event.size;
      break;
    }
    case WindowEventKind::ScaleFactorChanged:
      break;
    case WindowEventKind::CloseRequested:
      if (core) core->window_event(*this, event);
      // Asked after the core has passed the event on, since handlers decide there. Without a core
      // nobody is asked.
      if (!event.close_prevented()) destroy_now();
      return;
    case WindowEventKind::Destroyed:
      destroy_now();
      return;
  }
  // Computed after the state was updated, so a window moved to another monitor is converted with
  // that monitor's scale: 100, 50 at scale 2 is reported as 200, 100.
  const double scale = scale_factor();
  event.physical_position = to_physical(event.position, scale);
  event.physical_size = to_physical(event.size, scale);
  if (core) core->window_event(*this, event);
}

// Changes the record only: the native window is not destroyed and the core is not told, unlike in
// destroy_now().
void WebviewWindow::mark_closed() {
  std::lock_guard lock(impl_->mutex);
  impl_->open = false;
  impl_->visible = false;
  impl_->focused = false;
}

void WebviewWindow::destroy_now() {
  {
    std::lock_guard lock(impl_->mutex);
    // Test and change happen under one lock, so of several calls only the first goes on. A
    // Destroyed event that arrives in answer to the native call below finds the window closed and
    // stops.
    if (!impl_->open) return;
    impl_->open = false;
    impl_->visible = false;
    impl_->focused = false;
  }
  impl_->native->destroy();
  if (auto core = impl_->app.lock()) core->window_destroyed(*this);
}

}  // namespace palvren::shell
