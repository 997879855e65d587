/*
 * Connects the notification page's events to the registered NotificationService.
 * install_global_listeners looks the service up once and hands it to each listener, and a listener
 * acts only after accepted has checked the sender. Work that awaits the service is spawned on the
 * runtime, window changes are posted through the shell, and the router's ready signal is passed on
 * directly. Since spawned and posted work can run after the listener has returned, it owns its
 * data by value.
 */
#include "notifications/listeners.hpp"

#include "logging/log.hpp"
#include "notifications/shell_notification_provider.hpp"
#include "runtime/runtime.hpp"
#include "services/window/placement.hpp"
#include "services/window/proxy.hpp"
#include "shared/app_settings.hpp"
#include "shell/window_queries.hpp"

namespace palvren::notifications {
namespace {

constexpr const char* kTarget = kNotificationsTarget;

// Text for the log: 160 becomes "Some(160)", an absent value "None".
std::string debug_number(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The events of this file come from the notification page only.
bool accepted(const shell::Event& event) {
  // Native code passes as well as the page; a refused event is only logged and has no other
  // effect.
  if (services::window::sent_by_native_or(event, kNotificationWindowLabel)) return true;
  log::warn(kTarget, "[notifications] refused {} from {}", event.name, services::window::sender_name(event.source));
  return false;
}

// The service is taken by value so that the task keeps it alive after the listener has returned.
// The source tells the service who asked for the dismissal, and the result is dropped.
rt::Task<void> dismiss(std::shared_ptr<NotificationService> service, std::string source) {
  (void)co_await service->dismiss_interactive(std::move(source));
}

rt::Task<void> dismiss_on_request(std::shared_ptr<NotificationService> service) {
  log::info(kTarget, "[notifications] calling dismiss_interactive (no id)");
  (void)co_await service->dismiss_interactive(std::string("event"));
  log::info(kTarget, "[notifications] dismiss_interactive completed");
}

// Stores the application's key among those whose meetings are not
// notified; the settings write runs off the main thread.
rt::Task<void> switch_detection_off(shell::App app, std::string key) {
  // A failed write is only logged; nothing is reported back to the page.
  if (auto stored = shared::cmd_disable_meeting_detected_app(app, key); !stored) {
    log::error(kTarget, "[notifications] failed to switch meeting detection off for {}: {}", key, stored.error());
  } else {
    log::info(kTarget, "[notifications] meeting detection switched off for {}", key);
  }
  // Nothing is awaited above, so this statement is what makes the function a coroutine that can be
  // spawned.
  co_return;
}

// "Don't detect" on a card: the page names the card, the service knows
// which application it stood for (the page only has its kind of platform,
// "other" for every unlisted application). Resolved here, before the
// card's dismissal that the page sends next can run.
void on_disable_detection(const shell::App& app, const std::shared_ptr<NotificationService>& service,
                          const shell::Event& event) {
  auto payload = read_page_payload<CardEventPayload>(event.payload);
  if (!payload) {
    log::warn(kTarget, "[notifications] disable_meeting_detection: unreadable payload: {}", payload.error());
    return;
  }
  // The lookup has to happen now and not in the spawned task: a dismissal could run first, and the
  // task needs only the resolved key.
  auto key = service->meeting_detection_key(payload->id);
  if (!key) {
    log::warn(kTarget, "[notifications] disable_meeting_detection: no meeting card {} was shown", payload->id);
    return;
  }
  app.runtime().spawn(switch_detection_off(app, std::move(*key)));
}

// The payload is owned by the task, because the event it was read from may be gone when the task
// runs.
rt::Task<void> resize(std::shared_ptr<NotificationService> service, ResizePayload payload) {
  (void)co_await service->resize_interactive(std::move(payload.id), payload.width, payload.height);
}

void on_ui_ready(const shell::App& app, const std::shared_ptr<NotificationService>& service, const shell::Event& event) {
  // Checked before the payload is read, so that a ready page without a notification is dismissed
  // even if its payload is unreadable.
  if (!service->has_current_notification()) {
    log::warn(kTarget,
              "[notifications] received notification_ui_ready without an active notification; dismissing to prevent "
              "invisible overlay");
    app.runtime().spawn(dismiss(service, "orphaned-ui-ready"));
    return;
  }
  auto payload = read_page_payload<UiReadyEventPayload>(event.payload);
  if (!payload) return;
  log::info(kTarget, "[notifications] notification_ui_ready: received, width={}, height={}",
            debug_number(payload->width), debug_number(payload->height));
  // Each dimension falls back on its own: width 400 without a height gives 400 x 160. A width of 0
  // counts as given.
  const double width = payload->width ? static_cast<double>(*payload->width) : kUiReadyFallbackWidth;
  const double height = payload->height ? static_cast<double>(*payload->height) : kUiReadyFallbackHeight;
  // The posted closure may run after this function has returned, so it captures a copy of the
  // handle and not the reference.
  shell::App handle = app;
  (void)shell::try_post(app, [handle, service, width, height] {
    log::info(kTarget, "[notifications] notification_ui_ready: preparing macOS panel/webview (deferring show to resize)");
    // Looked up when the closure runs, since the window may have changed since the event. The
    // payload is emitted even when no window is found.
    if (auto window = handle.get_webview_window(kNotificationWindowLabel)) {
      // The size is set first, then the window is placed for that same size; the last two
      // arguments of the placement are its margins.
      services::window::set_scaled_size(*window, width, height);
      services::window::position_notification(handle, kNotificationWindowLabel,
                                              services::window::saturating_i32(width),
                                              services::window::saturating_i32(height), 12, 12);
    } else {
      log::warn(kTarget, "[notifications] notification_ui_ready: get_webview_window returned None (notification)");
    }
    (void)service->emit_interactive_payload();
  });
}

}  // namespace

void install_global_listeners(const shell::App& app) {
  // The service must be registered before this call. The listeners share ownership of it, so it
  // lives at least as long as they do.
  auto service = app.state<NotificationService>();
  shell::App handle = app;
  app.listen("notification_ui_ready", [handle, service](const shell::Event& event) {
    if (accepted(event)) on_ui_ready(handle, service, event);
  });
  app.listen("notification_resize", [handle, service](const shell::Event& event) {
    if (!accepted(event)) return;
    auto payload = read_page_payload<ResizePayload>(event.payload);
    // An unreadable size is dropped without a log entry, and the panel keeps the size it has.
    if (!payload) return;
    handle.runtime().spawn(resize(service, std::move(*payload)));
  });
  // The payload is logged but not interpreted: the request names no card, so the service decides
  // what there is to dismiss.
  app.listen("dismiss_notification", [handle, service](const shell::Event& event) {
    if (!accepted(event)) return;
    log::info(kTarget, "[notifications] dismiss_notification event received: raw={}",
              services::window::raw_payload_text(event.payload));
    handle.runtime().spawn(dismiss_on_request(service));
  });
  app.listen("disable_meeting_detection", [handle, service](const shell::Event& event) {
    if (accepted(event)) on_disable_detection(handle, service, event);
  });
  // Needs neither the application handle nor a task, because the service call is an ordinary
  // function and nothing is awaited.
  app.listen("notification_router_ready", [service](const shell::Event& event) {
    if (!accepted(event)) return;
    log::info(kTarget, "[notifications] notification_router_ready received");
    service->handle_router_ready();
  });
}

}  // namespace palvren::notifications
