// The notification panel: created hidden once, turned into a non-activating
// panel that reports hover to its page, and kept at the top-right of the
// primary monitor by a one-second loop.

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "notifications/shell_notification_provider.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/window/placement.hpp"
#include "shell/app_core.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/window_queries.hpp"

namespace palvren::notifications {
namespace {

namespace panels = shell::plugins::panels;

constexpr const char* kTarget = kNotificationsTarget;
constexpr const char* kModulePath = "palvren_desktop::services::notifications";
constexpr const char* kPanelClass = "OverlayPanel";
constexpr std::int32_t kMargin = 12;

// NSWindowStyleMaskNonactivatingPanel alone.
constexpr std::uint64_t kStyleMask = 128;
constexpr std::int64_t kLevel = std::numeric_limits<std::int32_t>::max();
// Can join all Spaces (1) + full-screen auxiliary (256).
constexpr std::uint64_t kCollectionBehavior = 257;
// Entered and exited, moved, cursor update, active always, in visible rect.
constexpr std::uint64_t kTrackingOptions = 647;
// Width- and height-sizable.
constexpr std::uint64_t kAutoresizing = 18;

// The application whose reposition loop runs. One loop per process: a
// second call starts none while that application is up (its loop ends with
// it, so an application built after it gets a loop of its own).
std::mutex g_reposition_loop_mutex;
std::weak_ptr<shell::AppCore> g_reposition_loop_owner;

bool ended(const shell::AppCore& core) { return core.loop_state() == shell::AppCore::LoopState::Ended; }
thread_local std::shared_ptr<panels::PanelEventHandler> NOTIF_PANEL_HANDLER;

void hover_moved(const shell::App& app, const panels::MouseEvent& event) {
  auto window = app.get_webview_window(kNotificationWindowLabel);
  if (!window) return;
  auto inner = shell::query_inner_size(*window);
  if (!inner) return;
  const double scale = shell::query_scale_factor(*window).value_or(1.0);
  const double x = event.location_in_window.x;
  const double y = inner->height / scale - event.location_in_window.y;
  (void)app.emit_to(kNotificationWindowLabel, "virtual_hover_move",
                    nlohmann::ordered_json{{"x", x}, {"y", y}, {"is_inside", true}});
}

void create_panel(const shell::App& app) {
  shell::WindowConfig config;
  config.label = kNotificationWindowLabel;
  config.url = kIdleRoute;
  config.size = {384, 160};
  config.transparent = true;
  config.decorations = false;
  config.shadow = false;
  config.visible = false;
  config.focus = false;
  config.always_on_top = true;
  config.accept_first_mouse = true;
  auto built = app.create_window(config);
  if (!built) {
    reporting::report_failure(app, kTarget, kModulePath, "[notifications] init webview build error",
                              reporting::error_context(built.error()));
    return;
  }
  auto window = *built;
  auto registry = panels::registry(app);
  std::shared_ptr<panels::Panel> panel = registry ? registry->get(kNotificationWindowLabel) : nullptr;
  if (!panel) {
    auto converted = registry ? registry->to_panel(window, kPanelClass)
                              : tl::expected<std::shared_ptr<panels::Panel>, std::string>(
                                    tl::unexpected(std::string("the panel helper is not installed")));
    if (!converted) {
      reporting::report_failure(app, kTarget, kModulePath, "[notifications] init to_panel failed",
                                reporting::error_context(converted.error()));
      return;
    }
    panel = *converted;
    panel->configure([](panels::PanelSettings& s) {
      s.becomes_key_only_if_needed = true;
      s.floating_panel = true;
      s.tracking_area_options = kTrackingOptions;
      // The content view and its one subview, the webview.
      s.autoresizing_masks = {kAutoresizing, kAutoresizing};
    });
  }
  panel->configure([](panels::PanelSettings& s) {
    s.style_mask = kStyleMask;
    s.level = kLevel;
    s.collection_behavior = kCollectionBehavior;
    s.hides_on_deactivate = false;
    s.works_when_modal = true;
  });
  auto handler = std::make_shared<panels::PanelEventHandler>();
  shell::App handle = app;
  handler->on_mouse_entered([handle](const panels::MouseEvent&) {
    (void)handle.emit_to(kNotificationWindowLabel, "notification_hover_focus", true);
  });
  handler->on_mouse_exited([handle](const panels::MouseEvent&) {
    (void)handle.emit_to(kNotificationWindowLabel, "notification_hover_focus", false);
  });
  handler->on_mouse_moved([handle](const panels::MouseEvent& event) { hover_moved(handle, event); });
  panel->set_delegate(handler);
  NOTIF_PANEL_HANDLER = handler;

  panel->order_front_regardless();
  (void)shell::try_post(app, [window] { (void)window->hide(); });

  auto monitor = shell::query_current_monitor(*window);
  auto inner = shell::query_inner_size(*window);
  if (!monitor || !*monitor || !inner) return;
  const shell::Monitor& m = **monitor;
  const double s = m.scale_factor;
  const double menu_bar = services::window::macos_menu_bar_height(app);
  const auto origin = m.physical_position();
  const auto size = m.physical_size();
  const std::int64_t x = std::int64_t{origin.x} + size.width - inner->width - static_cast<std::int64_t>(kMargin * s);
  const std::int64_t y = std::int64_t{origin.y} + static_cast<std::int64_t>((menu_bar + kMargin) * s);
  (void)window->set_physical_position(
      {services::window::saturating_i32(static_cast<double>(x)), services::window::saturating_i32(static_cast<double>(y))});
}

// Counts the times the panel was ordered to the front; the reposition loop
// of the application waits on it while the panel is hidden. Registered in
// the application's state, so the loop's wait ends with the application.
struct PanelShownSignal {
  rt::watch::Sender<std::uint64_t> sender;
  rt::watch::Receiver<std::uint64_t> receiver;
};

enum class Tick : std::uint8_t { Next, Hidden, Ended };

// One tick of the loop: places a visible panel.
Tick reposition_once(const std::weak_ptr<shell::AppCore>& core) {
  auto alive = core.lock();
  if (!alive || ended(*alive)) return Tick::Ended;
  shell::App app(alive);
  auto window = app.get_webview_window(kNotificationWindowLabel);
  if (!window) return Tick::Next;
  auto visible = shell::query_is_visible(*window);
  if (!visible) return Tick::Next;
  if (!*visible) return Tick::Hidden;
  auto outer = shell::query_outer_size(*window);
  auto monitor = shell::query_current_monitor(*window);
  if (!outer || !monitor || !*monitor) return Tick::Next;
  const double s = (*monitor)->scale_factor;
  const std::int32_t width = services::window::rounded_i32(outer->width / s);
  const std::int32_t height = services::window::rounded_i32(outer->height / s);
  (void)shell::try_post(app, [app, width, height] {
    services::window::position_notification(app, kNotificationWindowLabel, width, height, kMargin, kMargin);
  });
  return Tick::Next;
}

// Holds the application weakly: the loop must not keep it alive. A hidden
// panel needs no placing, so while it is hidden the loop does not tick (an
// idle application does not wake for it every second); once the panel is
// shown the ticks start again, the first at once.
rt::Task<void> reposition_loop(std::weak_ptr<shell::AppCore> core, rt::watch::Receiver<std::uint64_t> shown) {
  for (;;) {
    rt::Interval interval(std::chrono::seconds(1));
    Tick tick = Tick::Next;
    while (tick == Tick::Next) {
      co_await interval.tick();
      tick = reposition_once(core);
    }
    if (tick == Tick::Ended) co_return;
    auto change = shown.changed();
    if (!co_await std::move(change)) co_return;  // the application is gone
  }
}

}  // namespace

void ShellNotificationProvider::init_notification_window(const shell::App& app) {
  if (app.get_webview_window(kNotificationWindowLabel)) {
    log::info(kTarget, "[notifications] init_notification_window: window already exists");
    return;
  }
  shell::App handle = app;
  (void)shell::try_post(app, [handle] { create_panel(handle); });
  init_notification_reposition_loop(app);
}

void ShellNotificationProvider::init_notification_reposition_loop(const shell::App& app) {
  {
    std::lock_guard lock(g_reposition_loop_mutex);
    auto owner = g_reposition_loop_owner.lock();
    if (owner && !ended(*owner)) return;
    g_reposition_loop_owner = app.core_ptr();
  }
  auto signal = app.try_state<PanelShownSignal>();
  if (!signal) {
    auto [sender, receiver] = rt::watch::channel<std::uint64_t>(0);
    (void)app.manage(std::make_shared<PanelShownSignal>(PanelShownSignal{std::move(sender), std::move(receiver)}));
    signal = app.try_state<PanelShownSignal>();
  }
  if (!signal) return;
  app.runtime().spawn(reposition_loop(app.core_ptr(), signal->receiver));
}

void ShellNotificationProvider::panel_shown(const shell::App& app) {
  if (auto signal = app.try_state<PanelShownSignal>()) signal->sender.send_modify([](std::uint64_t& n) { ++n; });
}

}  // namespace palvren::notifications
