#include "services/toolbar/toolbar.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "desktop/exit_app.hpp"
#include "logging/log.hpp"
#include "recording/recording_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/app_handle_ext/app_handle_ext.hpp"
#include "services/window/placement.hpp"
#include "shared/app_settings.hpp"
#include "shell/app_core.hpp"
#include "shell/backend.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/window_queries.hpp"

namespace palvren::services::toolbar {
namespace {

namespace panels = shell::plugins::panels;

constexpr const char* kTarget = "palvren_desktop::services::toolbar";
constexpr const char* kSharedTarget = "palvren_desktop::shared::toolbar";
constexpr const char* kModule = "palvren_desktop::services::toolbar";
constexpr const char* kPanelClass = "ToolbarPanel";
constexpr auto kLoopPeriod = std::chrono::milliseconds(33);
// The width the toolbar is placed by before its page has measured itself.
constexpr double kDefaultToolbarWidth = 420;
// How long the toolbar stays after its recording ended while it was shown.
constexpr auto kLingerAfterRecording = std::chrono::seconds(4);

// Panel values (the native names): non-activating panel (128) plus
// resizable (8) while set up; the highest level; all Spaces and beside
// full-screen windows; tracking entered/exited, moved, cursor updates,
// always, in the visible rect; width and height sizable.
constexpr std::uint64_t kSetupStyleMask = 136;
constexpr std::uint64_t kPresentStyleMask = 128;
constexpr std::int64_t kLevel = 2147483647;
constexpr std::uint64_t kCollectionBehavior = 257;
constexpr std::uint64_t kTrackingOptions = 647;
constexpr std::uint64_t kAutoresizing = 18;

// What the panel keeps for the application: its delegate, the position
// persisted last, and whether the reconcile loop runs.
struct ToolbarPanelSlots {
  std::shared_ptr<panels::PanelEventHandler> handler;
  std::optional<shell::PhysicalPosition> last_persisted_position;
  std::atomic<bool> loop_started{false};
  // Held while a size report is checked and its resize is requested, so
  // that resize requests reach the main thread in the reports' order.
  std::mutex size_mutex;
  std::optional<SizeReport> newest_size_report;
  // Until when a toolbar that was on screen as its recording ended stays,
  // so that its page can say what became of the recording.
  std::mutex linger_mutex;
  std::optional<rt::TimePoint> linger_until;
  // Where the toolbar was put (dragged there, or its saved or default
  // place), and the positions it asked for itself since (its default, its
  // ways back, the clamps): a window manager reports those in configure
  // events of its own, late and in several steps, and none of them is a
  // new place.
  std::mutex place_mutex;
  std::optional<shell::PhysicalPosition> place;
  std::vector<shell::PhysicalPosition> own_moves;
  // The place and size the last way back was worked out for.
  std::optional<std::pair<shell::PhysicalPosition, shell::PhysicalSize>> sought;
};

std::shared_ptr<ToolbarPanelSlots> slots_of(const shell::App& app) {
  if (auto slots = app.try_state<ToolbarPanelSlots>()) return slots;
  app.manage(std::make_shared<ToolbarPanelSlots>());
  return app.try_state<ToolbarPanelSlots>();
}

ToolbarLayout current_layout(const shell::App& app) {
  auto state = app.try_state<ToolbarLayoutState>();
  if (!state) return ToolbarLayout::Legacy;
  return state->current_layout().value_or(ToolbarLayout::Legacy);
}

const char* position_key(ToolbarLayout layout) {
  return layout == ToolbarLayout::Pill ? "toolbar_pill_position" : "toolbar_position";
}

std::shared_ptr<panels::Panel> get_or_convert(const shell::App& app, const std::shared_ptr<shell::WebviewWindow>& window) {
  auto registry = panels::registry(app);
  if (!registry) return nullptr;
  if (auto panel = registry->get(kToolbarLabel)) return panel;
  auto converted = registry->to_panel(window, kPanelClass);
  if (!converted) return nullptr;
  (*converted)->configure([](panels::PanelSettings& s) {
    s.becomes_key_only_if_needed = true;
    s.floating_panel = true;
    s.tracking_area_options = kTrackingOptions;
    s.autoresizing_masks = {kAutoresizing, kAutoresizing};
  });
  return *converted;
}

nlohmann::ordered_json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

// Notes a position the toolbar is about to be moved to by this code.
void expect_own_move(const shell::App& app, shell::PhysicalPosition at) {
  // The last few are enough: a window manager reports a move soon.
  constexpr std::size_t kKept = 8;
  auto slots = slots_of(app);
  std::lock_guard lock(slots->place_mutex);
  auto& moves = slots->own_moves;
  if (std::find(moves.begin(), moves.end(), at) != moves.end()) return;
  if (moves.size() == kKept) moves.erase(moves.begin());
  moves.push_back(at);
}

// The toolbar puts itself at `at` (its saved place, its default): that is
// its place, and the move is its own.
void put_toolbar_at(const shell::App& app, shell::PhysicalPosition at) {
  {
    auto slots = slots_of(app);
    std::lock_guard lock(slots->place_mutex);
    slots->place = at;
  }
  expect_own_move(app, at);
}

// A window manager keeps a window that grows on the screen itself: where
// the bar's place fits at its new size is a move of its own too.
void expect_pull_in(const shell::App& app, shell::WebviewWindow& window, WindowSize size) {
  std::optional<shell::PhysicalPosition> place;
  {
    auto slots = slots_of(app);
    std::lock_guard lock(slots->place_mutex);
    place = slots->place;
  }
  if (!place) {
    if (auto now = shell::query_outer_position(window)) place = *now;
  }
  if (!place) return;
  const auto scale = shell::query_scale_factor(window);
  const double s = scale && *scale > 0 ? *scale : 1.0;
  const auto physical = shell::to_physical(
      shell::LogicalSize{static_cast<double>(size.width), static_cast<double>(size.height)}, s);
  if (auto at = window::position_in_view(window, *place, physical)) expect_own_move(app, *at);
}

// The clamp into the screens, noted as the toolbar's own move first.
void clamp_toolbar(const shell::App& app, shell::WebviewWindow& window) {
  auto position = shell::query_outer_position(window);
  if (position) {
    if (auto at = window::position_in_view(window, *position); at && *at != *position) expect_own_move(app, *at);
  }
  window::clamp_window_to_visible_area(window);
}

void on_toolbar_mouse_moved(const shell::App& app, const panels::MouseEvent& event) {
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) return;
  if (auto inner = shell::query_inner_size(*window)) {
    auto scale = shell::query_scale_factor(*window);
    const double s = scale ? *scale : 1.0;
    const double x = event.location_in_window.x;
    const double y = inner->height / s - event.location_in_window.y;
    nlohmann::ordered_json payload = {{"x", finite_or_null(x)}, {"y", finite_or_null(y)}, {"is_inside", true}};
    (void)app.emit_to(kToolbarLabel, "virtual_hover_move", std::move(payload));
  }
  window::clamp_window_to_visible_area(*window);
  auto position = shell::query_outer_position(*window);
  if (!position) return;
  auto slots = slots_of(app);
  if (slots->last_persisted_position == *position) return;
  slots->last_persisted_position = *position;
  persist_toolbar_position(app, *position);
}

void setup_job(const shell::App& app) {
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) return;
  auto panel = get_or_convert(app, window);
  if (!panel) return;
  panel->configure([](panels::PanelSettings& s) {
    s.style_mask = kSetupStyleMask;
    s.level = kLevel;
    s.collection_behavior = kCollectionBehavior;
    s.hides_on_deactivate = false;
    s.works_when_modal = true;
  });
  auto handler = std::make_shared<panels::PanelEventHandler>();
  shell::App entered = app;
  handler->on_mouse_entered(
      [entered](const panels::MouseEvent&) { (void)entered.emit_to(kToolbarLabel, "toolbar_hover_focus", true); });
  shell::App exited = app;
  handler->on_mouse_exited(
      [exited](const panels::MouseEvent&) { (void)exited.emit_to(kToolbarLabel, "toolbar_hover_focus", false); });
  shell::App moved = app;
  handler->on_mouse_moved([moved](const panels::MouseEvent& event) { on_toolbar_mouse_moved(moved, event); });
  log::info(kTarget, "setting toolbar event handler");
  panel->set_delegate(handler);
  slots_of(app)->handler = std::move(handler);
}

void present_job(const shell::App& app, const std::shared_ptr<shell::WebviewWindow>& window) {
  auto panel = get_or_convert(app, window);
  if (!panel) return;
  panel->configure([](panels::PanelSettings& s) {
    s.style_mask = kPresentStyleMask;
    s.level = kLevel;
    s.collection_behavior = kCollectionBehavior;
    s.hides_on_deactivate = false;
    s.works_when_modal = true;
  });
  panel->order_front_regardless();
  auto slots = slots_of(app);
  if (!slots->handler) {
    slots->handler = std::make_shared<panels::PanelEventHandler>();
    panel->set_delegate(slots->handler);
  }
  window::clamp_window_to_visible_area(*window);
}

rt::Task<std::optional<recording::CaptureState>> capture_state(const shell::App& app) {
  auto recordings = app.try_state<recording::RecordingService>();
  if (!recordings) co_return std::nullopt;
  auto read = recordings->get_state();
  co_return co_await std::move(read);
}

rt::Task<bool> is_toolbar_dismissed(shell::App app) {
  auto dismissal = app.try_state<ToolbarDismissal>();
  if (!dismissal || !app.try_state<recording::RecordingService>()) co_return false;
  auto read = capture_state(app);
  auto state = co_await std::move(read);
  if (!state) co_return false;
  const auto* recording = std::get_if<recording::capture_state::Recording>(&*state);
  if (!recording) co_return false;
  co_return dismissal->dismissed_started_at_unix_ms() == recording->started_at_unix_ms;
}

bool recording_published(desktop::CaptureState state) {
  return state == desktop::CaptureState::Recording || state == desktop::CaptureState::Stopping;
}

// Whether the toolbar can be on screen before the next change of the capture
// state: it is, or a recording runs (the rule never shows it otherwise).
bool may_show(const shell::App& app, const rt::watch::Receiver<desktop::CaptureState>& states) {
  if (recording_published(states.borrow())) return true;
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) return false;
  auto visible = shell::query_is_visible(*window);
  return !visible || *visible;
}

// The loop ends with the application. It ticks while the toolbar can be on
// screen and otherwise waits for a recording to begin, so an idle
// application does not wake for it. Without published capture states it
// ticks all along.
rt::Task<void> reconcile_loop(std::weak_ptr<shell::AppCore> weak,
                              std::optional<rt::watch::Receiver<desktop::CaptureState>> states) {
  for (;;) {
    rt::Interval interval(kLoopPeriod);
    for (;;) {
      auto tick = interval.tick();
      co_await std::move(tick);
      auto core = weak.lock();
      if (!core) co_return;
      shell::App app = core->handle();
      core.reset();
      auto once = reconcile_toolbar_once(app);
      co_await std::move(once);
      if (states && !may_show(app, *states)) break;
    }
    while (!recording_published(states->borrow())) {
      auto change = states->changed();
      if (!co_await std::move(change)) co_return;  // the application is gone
    }
  }
}

}  // namespace

std::string_view layout_name(ToolbarLayout layout) { return layout == ToolbarLayout::Pill ? "pill" : "legacy"; }

apis::ReadResult<ToolbarLayout> read_toolbar_layout(const apis::Json& value, const apis::ReadContext& ctx) {
  auto index = apis::read_enum_index(value, ctx, "ToolbarLayout", {"legacy", "pill"});
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<ToolbarLayout>(*index);
}

std::optional<ToolbarLayout> ToolbarLayoutState::current_layout() const {
  std::lock_guard lock(mutex_);
  return current_layout_;
}
std::optional<ToolbarLayout> ToolbarLayoutState::swap_layout(ToolbarLayout layout) {
  std::lock_guard lock(mutex_);
  auto previous = current_layout_;
  current_layout_ = layout;
  return previous;
}
std::optional<std::int64_t> ToolbarDismissal::dismissed_started_at_unix_ms() const {
  std::lock_guard lock(mutex_);
  return dismissed_started_at_unix_ms_;
}
void ToolbarDismissal::dismiss(std::int64_t started_at_unix_ms) {
  std::lock_guard lock(mutex_);
  dismissed_started_at_unix_ms_ = started_at_unix_ms;
}

apis::ReadResult<SizeReport> SizeReport::read(const apis::Json& value, const apis::ReadContext& ctx) {
  if (!value.is_object()) return tl::unexpected(std::string("invalid type: expected struct SizeReport"));
  auto page = value.find("page");
  if (page == value.end()) return tl::unexpected(std::string("missing field `page`"));
  auto seq = value.find("seq");
  if (seq == value.end()) return tl::unexpected(std::string("missing field `seq`"));
  auto p = apis::read_u64(*page, ctx);
  if (!p) return tl::unexpected(std::move(p.error()));
  auto n = apis::read_u64(*seq, ctx);
  if (!n) return tl::unexpected(std::move(n.error()));
  return SizeReport{*p, *n};
}

apis::ReadResult<WindowSize> WindowSize::read(const apis::Json& value, const apis::ReadContext& ctx) {
  const apis::Json* width = nullptr;
  const apis::Json* height = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) {
      return tl::unexpected(fmt::format("invalid length {}, expected struct WindowSize with 2 elements", value.size()));
    }
    width = &value[0];
    height = &value[1];
  } else if (value.is_object()) {
    auto w = value.find("width");
    if (w == value.end()) return tl::unexpected(std::string("missing field `width`"));
    auto h = value.find("height");
    if (h == value.end()) return tl::unexpected(std::string("missing field `height`"));
    width = &*w;
    height = &*h;
  } else {
    return tl::unexpected(std::string("invalid type: expected struct WindowSize"));
  }
  auto w = apis::read_u32(*width, ctx);
  if (!w) return tl::unexpected(std::move(w.error()));
  auto h = apis::read_u32(*height, ctx);
  if (!h) return tl::unexpected(std::move(h.error()));
  return WindowSize{*w, *h};
}

// ---- visibility and placement -------------------------------------------------------

namespace {
bool switched_off(const std::optional<shared::Value>& value) {
  return value && value->is_boolean() && !value->get<bool>();
}
}  // namespace

bool read_toolbar_switch(const shell::App& app) {
  auto value = shared::get_other_setting(app, "show_toolbar");
  return !(value && switched_off(*value));
}

bool is_toolbar_setting_enabled(const shell::App& app) {
  auto value = shared::get_other_setting(app, "show_toolbar");
  if (!value) {
    log::warn(kTarget, "[toolbar] failed to read persisted settings: {}", value.error());
    return true;
  }
  return !switched_off(*value);
}

bool status_item_shows_recording(const shell::App& app) { return app.core().backend().status_item_shown(); }

rt::Task<bool> should_show_toolbar(shell::App app) {
  // Whoever is signed in, or nobody: a microphone that records is always
  // shown on screen. The switch and a dismissal only count while the status item is on the
  // desktop: without it the toolbar is all that shows a running recording.
  const bool status_item_shown = status_item_shows_recording(app);
  if (status_item_shown && !is_toolbar_setting_enabled(app)) co_return false;
  auto read = capture_state(app);
  auto state = co_await std::move(read);
  if (!state) co_return false;
  if (!std::holds_alternative<recording::capture_state::Recording>(*state) &&
      !std::holds_alternative<recording::capture_state::Stopping>(*state)) {
    co_return false;
  }
  if (status_item_shown) {
    auto dismissed = is_toolbar_dismissed(app);
    if (co_await std::move(dismissed)) co_return false;
  }
  co_return !ext(app).is_main_window_foregrounded();
}

rt::Task<ToolbarResult> show_toolbar(shell::App app) {
  auto rule = should_show_toolbar(app);
  const bool show = co_await std::move(rule);
  auto window = app.get_webview_window(kToolbarLabel);
  if (!show) {
    if (window) (void)window->hide();
    co_return ToolbarResult{};
  }
  if (!window) co_return tl::unexpected(std::string(kToolbarNotFound));
  if (!saved_toolbar_position(app, current_layout(app))) {
    // Never placed by the user: its default place, not the screen's corner
    // under a desktop's top bar.
    const auto inner = shell::query_inner_size(*window);
    const auto scale = shell::query_scale_factor(*window);
    const double s = scale && *scale > 0 ? *scale : 1.0;
    const double width = inner && inner->width > 0 ? inner->width / s : kDefaultToolbarWidth;
    (void)place_toolbar_at_default(app, *window, width);
  }
  restore_toolbar_position(app, *window);
  (void)present_toolbar(*window);
  if (!app.emit_to(kToolbarLabel, "get_toolbar_size", nlohmann::json::object())) {
    log::warn(kTarget, "[toolbar] failed to emit get_toolbar_size: {}", "the event could not be delivered");
  }
  co_return ToolbarResult{};
}

std::optional<std::int32_t> position_coordinate(const nlohmann::ordered_json& value) {
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xffffffffu));
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xffffffffu));
  }
  if (value.is_number_float()) {
    const double v = std::round(value.get<double>());
    if (std::isnan(v)) return std::nullopt;
    return static_cast<std::int32_t>(std::clamp(v, kMin, kMax));
  }
  return std::nullopt;
}

std::optional<shell::PhysicalPosition> saved_toolbar_position(const shell::App& app, ToolbarLayout layout) {
  auto settings = shared::get_persisted_settings(app);
  if (!settings) {
    log::warn(kTarget, "[toolbar] failed to read toolbar position: {}", settings.error());
    return std::nullopt;
  }
  auto value = settings->other_value(position_key(layout));
  if (!value || !value->is_object()) return std::nullopt;
  auto x = value->find("x");
  auto y = value->find("y");
  if (x == value->end() || y == value->end() || !x->is_number() || !y->is_number()) return std::nullopt;
  auto px = position_coordinate(*x);
  auto py = position_coordinate(*y);
  if (!px || !py) return std::nullopt;
  return shell::PhysicalPosition{*px, *py};
}

void restore_toolbar_position(const shell::App& app, shell::WebviewWindow& window) {
  if (auto saved = saved_toolbar_position(app, current_layout(app))) {
    put_toolbar_at(app, *saved);
    (void)window.set_physical_position(*saved);
  }
}

void persist_toolbar_position(const shell::App& app, shell::PhysicalPosition position) {
  const char* key = position_key(current_layout(app));
  log::info(kSharedTarget, "persist_toolbar_position: key={}, x={}, y={}", key, position.x, position.y);
  shared::Value value = shared::Value::object();
  value["x"] = position.x;
  value["y"] = position.y;
  if (auto stored = shared::set_app_setting(app, key, std::move(value)); !stored) {
    log::error(kSharedTarget, "failed to persist {}: {}", key, stored.error());
  }
}

bool place_toolbar_at_default(const shell::App& app, shell::WebviewWindow& window, double toolbar_width) {
  std::optional<shell::Monitor> monitor;
  if (auto current = shell::query_current_monitor(window); current && *current) monitor = **current;
  if (!monitor) {
    if (auto primary = shell::query_primary_monitor(window); primary && *primary) monitor = **primary;
  }
  if (!monitor) {
    log::warn(kTarget, "[toolbar] no display to place the toolbar on");
    return false;
  }
  const double s = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  // The full frame in pixels (a scale of 0 or less counts as 1).
  const auto pixel_position =
      monitor->scale_factor > 0 ? monitor->physical_position()
                                : shell::to_physical(monitor->position, 1.0);
  const auto pixel_size = monitor->scale_factor > 0 ? monitor->physical_size() : shell::to_physical(monitor->size, 1.0);
  const double left = pixel_position.x / s;
  const double top = pixel_position.y / s;
  const double width = pixel_size.width / s;
  const double height = pixel_size.height / s;
  const double x = std::max(left + width - toolbar_width, left);
  const double y = top + height * 0.3333333333333333;
  log::info(kTarget, "[toolbar] placing at first-run default x={}, y={}", x, y);
  put_toolbar_at(app, shell::to_physical(shell::LogicalPosition{x, y}, s));
  if (auto placed = window.set_position({x, y}); !placed) {
    log::warn(kTarget, "[toolbar] failed to place at its default: {}", placed.error());
    return false;
  }
  return true;
}

// A bar that is wider for a while (a question, a notice) is kept on the
// screen without that clamp becoming its place: once it fits there again,
// it goes back.
void keep_toolbar_in_view(const shell::App& app, shell::WebviewWindow& window) {
  auto slots = slots_of(app);
  auto position = shell::query_outer_position(window);
  auto size = shell::query_outer_size(window);
  std::optional<shell::PhysicalPosition> place;
  bool sought = false;
  if (position && size) {
    std::lock_guard lock(slots->place_mutex);
    // No move heard of yet: where it is now is where it was put.
    if (!slots->place) slots->place = *position;
    place = slots->place;
    // Once per place and size: a window manager that puts it elsewhere is
    // not asked again and again.
    const std::pair<shell::PhysicalPosition, shell::PhysicalSize> now{*place, *size};
    sought = slots->sought == now;
    slots->sought = now;
  }
  if (place && !sought) {
    if (auto target = window::position_in_view(window, *place); target && *target != *position) {
      expect_own_move(app, *target);
      (void)window.set_physical_position(*target);
    }
  }
  clamp_toolbar(app, window);
}

void toolbar_moved(const shell::App& app, shell::WebviewWindow& window, shell::PhysicalPosition reported) {
  // Where it is, and where the clamp into the screens puts it (a window
  // manager may not have moved it there yet).
  const auto position = shell::query_outer_position(window).value_or(reported);
  const auto clamped = window::position_in_view(window, position).value_or(position);
  auto slots = slots_of(app);
  std::optional<shell::PhysicalPosition> place;
  {
    std::lock_guard lock(slots->place_mutex);
    place = slots->place;
  }
  // A window manager that kept the bar on the screen as it grew put it
  // where its place fits.
  const bool pulled_in = place && window::position_in_view(window, *place) == clamped;
  bool own = pulled_in;
  {
    std::lock_guard lock(slots->place_mutex);
    // Where it is put already, and any move of its own (its default, the
    // way back to its place or as near as fits, a clamp, each step a window
    // manager reports of them), is not a new place.
    const auto& moves = slots->own_moves;
    const auto is_own = [&moves](shell::PhysicalPosition at) {
      return std::find(moves.begin(), moves.end(), at) != moves.end();
    };
    own = own || is_own(reported) || is_own(clamped) || slots->place == clamped;
    if (!own) {
      // Moved by the person: where it fits on the screen is its place now.
      slots->place = clamped;
      slots->own_moves.clear();
    }
  }
  if (own) {
    clamp_toolbar(app, window);
    return;
  }
  window::clamp_window_to_visible_area(window);
  persist_toolbar_position(app, clamped);
}

void close_toolbar(const shell::App& app) { (void)shared::set_app_setting(app, "show_toolbar", shared::Value(false)); }

// ---- the panel ------------------------------------------------------------------------

void install_toolbar_listeners(const shell::App& app) {
  shell::App handle = app;
  (void)shell::try_post(app, [handle] { setup_job(handle); });
  auto slots = slots_of(app);
  bool expected = false;
  if (!slots->loop_started.compare_exchange_strong(expected, true)) return;
  std::optional<rt::watch::Receiver<desktop::CaptureState>> states;
  if (auto watch = app.try_state<desktop::CaptureStateWatch>()) states = watch->subscribe();
  app.runtime().spawn(reconcile_loop(app.core_ptr(), std::move(states)));
}

ToolbarResult present_toolbar(shell::WebviewWindow& window) {
  auto app = window.app_handle();
  auto self = window.shared_from_this();
  (void)shell::try_post(app, [app, self] { present_job(app, self); });
  return {};
}

rt::Task<void> reconcile_toolbar_once(shell::App app) {
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) co_return;
  auto rule = should_show_toolbar(app);
  bool show = co_await std::move(rule);
  auto visible = shell::query_is_visible(*window);
  {
    // A recording that ends while its toolbar is the one thing on screen
    // (the main window minimised or behind): the toolbar stays a moment, and
    // its page says that the recording was saved (or discarded).
    auto read = capture_state(app);
    auto state = co_await std::move(read);
    const bool recording = state && (std::holds_alternative<recording::capture_state::Recording>(*state) ||
                                     std::holds_alternative<recording::capture_state::Stopping>(*state));
    auto slots = slots_of(app);
    std::lock_guard lock(slots->linger_mutex);
    const auto now = app.runtime().clock().now();
    if (recording || ext(app).is_main_window_foregrounded()) {
      slots->linger_until.reset();
    } else if (!show && visible && *visible) {
      if (!slots->linger_until) slots->linger_until = now + kLingerAfterRecording;
      show = now < *slots->linger_until;
    }
  }
  if (show && (!visible || !*visible)) {
    auto shown = show_toolbar(app);
    (void)co_await std::move(shown);
  } else if (!show && visible && *visible) {
    (void)window->hide();
  }
  auto now_visible = shell::query_is_visible(*window);
  auto minimized = shell::query_is_minimized(*window);
  const bool is_visible = now_visible && *now_visible;
  const bool is_minimized = minimized && *minimized;
  if (is_visible && !is_minimized) keep_toolbar_in_view(app, *window);
}

// ---- commands ----------------------------------------------------------------------------

rt::Task<ToolbarResult> set_toolbar_size(shell::App app, WindowSize size, ToolbarLayout layout,
                                         std::optional<SizeReport> report) {
  log::debug(kTarget, "setting toolbar size to {}x{}", size.width, size.height);
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) {
    reporting::report_failure(app, kTarget, kModule, kToolbarNotFound, nullptr);
    co_return tl::unexpected(std::string(kToolbarNotFound));
  }
  auto state = app.try_state<ToolbarLayoutState>();
  bool changed = false;
  {
    auto slots = slots_of(app);
    std::lock_guard lock(slots->size_mutex);
    if (report && slots->newest_size_report && *report < *slots->newest_size_report) {
      log::debug(kTarget, "dropping toolbar size report {}.{} ({}x{}): report {}.{} is newer", report->page,
                 report->seq, size.width, size.height, slots->newest_size_report->page,
                 slots->newest_size_report->seq);
      co_return ToolbarResult{};
    }
    if (report) slots->newest_size_report = report;
    if (state) {
      const auto previous = state->swap_layout(layout);
      changed = !previous || *previous != layout;
    }
    window::set_scaled_size(*window, size.width, size.height);
  }
  expect_pull_in(app, *window, size);
  auto monitor = shell::query_current_monitor(*window);
  const bool on_display = monitor && monitor->has_value();
  if (state && changed && layout == ToolbarLayout::Pill) {
    if (auto saved = saved_toolbar_position(app, ToolbarLayout::Pill)) {
      put_toolbar_at(app, *saved);
      (void)window->set_physical_position(*saved);
    } else {
      state->first_run_default_pending.store(true);
    }
  }
  if (state && layout == ToolbarLayout::Pill && state->first_run_default_pending.load()) {
    if (on_display && place_toolbar_at_default(app, *window, size.width)) {
      state->first_run_default_pending.store(false);
    } else {
      log::warn(kTarget, "[toolbar] deferring first-run default until the window is sized");
    }
  }
  keep_toolbar_in_view(app, *window);
  co_return ToolbarResult{};
}

rt::Task<ToolbarResult> dismiss_toolbar(shell::App app, std::shared_ptr<ToolbarDismissal> dismissal,
                                        std::shared_ptr<recording::RecordingService> recording_manager) {
  bool recording_runs = false;
  if (recording_manager) {
    auto read = recording_manager->get_state();
    auto state = co_await std::move(read);
    if (const auto* recording = std::get_if<recording::capture_state::Recording>(&state); recording && dismissal) {
      dismissal->dismiss(recording->started_at_unix_ms);
    }
    recording_runs = std::holds_alternative<recording::capture_state::Recording>(state);
  }
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) co_return tl::unexpected(std::string(kToolbarNotFound));
  if (recording_runs && !status_item_shows_recording(app)) {
    // Nothing else on the desktop would show that a recording runs.
    log::info(kTarget, "[toolbar] kept on screen: no status item shows the recording");
    (void)app.emit_to(kToolbarLabel, "toolbar-kept-on-screen", nlohmann::json::object());
    co_return ToolbarResult{};
  }
  if (auto hidden = window->hide(); !hidden) co_return tl::unexpected(hidden.error());
  co_return ToolbarResult{};
}

rt::Task<ToolbarResult> hide_toolbar(shell::App app) {
  auto window = app.get_webview_window(kToolbarLabel);
  if (!window) co_return tl::unexpected(std::string(kToolbarNotFound));
  if (auto hidden = window->hide(); !hidden) co_return tl::unexpected(hidden.error());
  co_return ToolbarResult{};
}

}  // namespace palvren::services::toolbar
