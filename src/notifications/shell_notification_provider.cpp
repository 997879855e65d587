/*
 * Queues in-app notifications and shows them one at a time in a single pre-created window.
 * Producers build a payload for show_interactive, which queues it and normally starts
 * show_next_async. That task takes the next valid payload, makes it current and emits it to the
 * page; the panel appears when the page's resize arrives. Dismissal hides the window, clears the
 * current card and starts the next take. Copies of the provider share one manager, whose mutex is
 * released before awaiting, spawning or emitting, so flags and a serial number protect decisions
 * across those gaps.
 */
#include "notifications/shell_notification_provider.hpp"

#include <cmath>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "notifications/recording_probes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/window/placement.hpp"
#include "setup_sentry/client.hpp"
#include "shared/app_settings.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/window_queries.hpp"
#include "utils/log_text.hpp"

namespace palvren::notifications {
namespace {

constexpr const char* kTarget = kNotificationsTarget;
constexpr const char* kModulePath = "palvren_desktop::services::notifications";
// Serves two rules in is_still_valid: how long a report may wait in the queue, and how long after
// its start a meeting may still be offered for joining.
constexpr auto kStaleAfter = std::chrono::seconds(300);
// A provisional size for the time between preloading the content and the page's resize request,
// which brings the final one.
constexpr double kPreloadWidth = 600;
constexpr double kPreloadHeight = 1000;
// Used by run_dismissal to place the window when its inner size cannot be queried.
constexpr std::int32_t kFallbackWidth = 384;
constexpr std::int32_t kFallbackHeight = 160;
constexpr std::int32_t kMargin = 12;
constexpr const char* kNoMicrophoneOverride = "PALVREN_DESKTOP_NO_MICROPHONE_NOTIFICATION";
constexpr const char* kNoMicrophoneGate = "desktop_no_microphone_notification";

using Lock = std::lock_guard<std::mutex>;

std::string debug_source(const std::optional<std::string>& source) {
  return source ? "Some(" + util::debug_quote(*source) + ")" : std::string("None");
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char from a non-ASCII byte can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

nlohmann::json route_payload(std::string path) { return nlohmann::json{{"path", std::move(path)}}; }

}  // namespace

// The page's route follows the kind text, for example "/notifications/report-ready", so changing a
// text in kTypeTexts also changes the route the page must know.
std::string notification_route(NotificationType type) {
  return "/notifications/" + std::string(notification_type_text(type));
}

ShellNotificationProvider::ShellNotificationProvider(shell::App app,
                                                     std::shared_ptr<InteractiveNotificationManager> manager,
                                                     std::shared_ptr<services::statsig::StatsigGateChecker> statsig,
                                                     NotificationClock clock)
    : app_(std::move(app)), manager_(std::move(manager)), statsig_(std::move(statsig)), clock_(std::move(clock)) {}

// An injected clock wins over the system clock. Queue ages, validity checks and the delay before a
// join card follow it, but the sleep in run_join_and_start does not ask it.
apis::UtcTime ShellNotificationProvider::utc_now() const {
  if (clock_.utc_now) return clock_.utc_now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

bool ShellNotificationProvider::recording_flow_active() const { return is_recording_flow_active(app_); }

// ---- queries ----------------------------------------------------------------------------

bool ShellNotificationProvider::has_current_notification() {
  Lock lock(manager_->mutex);
  return manager_->current.has_value();
}

bool ShellNotificationProvider::should_show_current() {
  // A card under dismissal stays current until run_dismissal clears it, so this answer needs both
  // conditions, while has_current_notification reports such a card as present.
  Lock lock(manager_->mutex);
  return manager_->current.has_value() && !manager_->is_dismissing;
}

// ---- queue --------------------------------------------------------------------------------

bool ShellNotificationProvider::is_still_valid(const InteractiveNotificationPayload& payload, apis::UtcTime now,
                                               bool flow_active) {
  // Judged when a payload's turn comes, since things may have changed while it waited. A detected
  // meeting is pointless once a recording flow runs, whereas the meeting-end and no-microphone
  // cards make sense only during one.
  switch (payload.notification_type) {
    case NotificationType::MeetingDetected: return !flow_active;
    case NotificationType::ReportReady:
      // A queued time later than now counts as a short wait.
      return !payload.data.queued_at || now - *payload.data.queued_at < kStaleAfter;
    case NotificationType::JoinAndStartMeeting:
      // Without an event group there is no start time to judge by, so the card is dropped. For a
      // 10:00:00 start it is valid until just before 10:05:00, and also at any time before the
      // start.
      return payload.data.user_event_group && now < payload.data.user_event_group->start_time + kStaleAfter;
    case NotificationType::MeetingEndDetected:
    case NotificationType::NoMicrophoneDetected: return flow_active;
  }
  return false;
}

// Works on the manager's queue, so the caller must hold its mutex. Invalid payloads met on the way
// are discarded for good; an empty result means the queue is now empty.
std::optional<InteractiveNotificationPayload> ShellNotificationProvider::pop_next_valid(
    std::deque<InteractiveNotificationPayload>& queue, apis::UtcTime now, bool flow_active) {
  while (!queue.empty()) {
    // Moved out first, because pop_front destroys the element.
    InteractiveNotificationPayload next = std::move(queue.front());
    queue.pop_front();
    if (is_still_valid(next, now, flow_active)) return next;
    log::info(kTarget, "[notifications] dropping {} notification", notification_type_debug(next.notification_type));
  }
  return std::nullopt;
}

// The common entry for the producers below. Success means that the payload was queued, not that it
// was shown: it may still be dropped as stale at its turn.
rt::Task<NotificationResult> ShellNotificationProvider::show_interactive(InteractiveNotificationPayload payload) {
  const apis::UtcTime now = utc_now();
  // Overwrites any time set by the caller, so the age of a report counts from this call.
  payload.data.queued_at = now;
  bool preempt = false;
  {
    Lock lock(manager_->mutex);
    if (manager_->limit == 0) manager_->limit = 1;
    // The links stay out of the log: join links carry passcodes.
    log::info(kTarget, "[notifications] enqueue show_interactive: queue_len_before={}, payload={}",
              manager_->queue.size(), payload.debug_string(false));
    if (payload.notification_type == NotificationType::JoinAndStartMeeting) {
      // A meeting that is already stale must not dismiss what is shown; it
      // is dropped at its turn.
      preempt = manager_->current.has_value() && is_still_valid(payload, now, false);
      // Goes ahead of everything waiting, so of two join cards queued in a row the later one is
      // shown first. Other kinds keep their order of arrival.
      manager_->queue.push_front(std::move(payload));
    } else {
      manager_->queue.push_back(std::move(payload));
    }
    log::info(kTarget, "[notifications] enqueue complete: queue_len_after={}", manager_->queue.size());
  }
  // Must stay outside the lock, since dismiss_interactive takes the same mutex, which is not
  // recursive. No try_show_next is needed on this path: run_dismissal starts the next take, which
  // finds the new card at the front.
  if (preempt) {
    log::info(kTarget, "[notifications] JoinAndStartMeeting queued; dismissing current notification to make room");
    std::optional<std::string> source = std::string("join-and-start-preempt");
    co_return co_await dismiss_interactive(std::move(source));
  }
  try_show_next();
  co_return NotificationResult{};
}

// ---- display flow ----------------------------------------------------------------------------

void ShellNotificationProvider::try_show_next() {
  log::info(kTarget, "[notifications] try_show_next() invoked");
  app_.runtime().spawn(run_show_next(*this));
}

// Takes the provider by value so that the coroutine owns its copy. The task can then outlive the
// object that spawned it, and the copy still shares the same manager.
rt::Task<void> ShellNotificationProvider::run_show_next(ShellNotificationProvider self) {
  co_await self.show_next_async();
}

// Safe to start at any time and more than once: a run that finds the page not ready, a card in
// place or another take under way returns and leaves the queue as it is. The first snapshot only
// serves the log and early checks; the deciding test is made again under the lock.
rt::Task<void> ShellNotificationProvider::show_next_async() {
  auto& m = *manager_;
  std::size_t queue_len = 0;
  bool has_current = false, is_dismissing = false, router_ready = false, shown = false;
  std::uint64_t serial = 0;
  std::shared_ptr<shell::WebviewWindow> stored;
  {
    Lock lock(m.mutex);
    queue_len = m.queue.size();
    has_current = m.current.has_value();
    is_dismissing = m.is_dismissing;
    stored = m.window;
    router_ready = m.router_ready;
    shown = m.shown;
    serial = m.current_serial;
  }
  log::info(kTarget,
            "[notifications] show_next_async: queue_len={}, has_current={}, is_dismissing={}, has_window={}, "
            "is_router_ready={}",
            queue_len, has_current, is_dismissing, stored != nullptr, router_ready);
  // Nothing is lost by returning here: the payloads stay queued, and handle_router_ready starts
  // another run.
  if (!router_ready) {
    log::info(kTarget, "[notifications] show_next_async: router not ready; deferring (queue_len={})", queue_len);
    co_return;
  }
  // A notification that was on screen and was hidden behind the service's
  // back is stale. One still waiting for its page was never shown: keep it.
  if (has_current && stored && shown) {
    auto visible = shell::query_is_visible(*stored);
    // Only a definite "not visible" counts. If the query gives no answer, the card stays current.
    if (visible && !*visible) {
      log::warn(kTarget, "[notifications] show_next_async: detected hidden window while has_current; clearing stale state");
      Lock lock(m.mutex);
      // The window was queried without the lock, so another card may have become current
      // meanwhile. The serial shows whether this is still the card from the snapshot; a running
      // dismissal does its own clearing.
      if (m.current_serial == serial && m.current && !m.is_dismissing) {
        m.current.reset();
        m.window.reset();
        m.shown = false;
      }
    }
  }
  // Both values are fetched before locking, so that neither the clock nor the orchestrator is
  // called with the mutex held.
  const apis::UtcTime now = utc_now();
  const bool flow_active = recording_flow_active();
  std::optional<InteractiveNotificationPayload> next;
  {
    Lock lock(m.mutex);
    if (m.limit == 0) m.limit = 1;
    // taking covers the stretch between the pop below and the setting of current, during which the
    // mutex is released. Without it, two runs could each take a payload and the second would
    // replace the first.
    if (m.is_dismissing || m.current.has_value() || m.taking) {
      log::info(kTarget, "[notifications] show_next_async: blocked (is_dismissing={}, has_current={}, limit={})",
                m.is_dismissing, m.current.has_value() || m.taking, m.limit);
      co_return;
    }
    next = pop_next_valid(m.queue, now, flow_active);
    if (!next) {
      log::info(kTarget, "[notifications] show_next_async: queue empty; nothing to show");
      co_return;
    }
    m.taking = true;
    log::info(kTarget, "[notifications] show_next_async: dequeued, queue_len_after={}", m.queue.size());
  }
  if (m.after_take_for_testing) m.after_take_for_testing();
  auto window = app_.get_webview_window(kNotificationWindowLabel);
  if (!window) {
    {
      Lock lock(m.mutex);
      // The take has to be ended on this path as well, or the check above would block every later
      // run.
      m.taking = false;
    }
    reporting::report_failure(app_, kTarget, kModulePath,
                              "[notifications] show_next_async: pre-created window not found; aborting", nullptr);
    co_return;
  }
  services::window::set_scaled_size(*window, kPreloadWidth, kPreloadHeight);
  {
    Lock lock(m.mutex);
    m.window = window;
  }
  {
    Lock lock(m.mutex);
    // current is set and taking cleared under one lock, so no other run can find the slot free in
    // between. shown stays false until the panel is really brought to the front. The new serial
    // lets late work for an earlier card be recognised: a resize posted under serial 4 no longer
    // marks card 5 as shown.
    m.current = *next;
    if (next->notification_type == NotificationType::MeetingDetected && next->data.detection_key) {
      // Kept apart from current, because the page may ask about the card when dismissal has
      // already cleared current. Each new meeting-detected card replaces the pair.
      m.shown_meeting_card.emplace(card_id(*next), *next->data.detection_key);
    }
    m.taking = false;
    m.shown = false;
    ++m.current_serial;
  }
  log::info(kTarget, "[notifications] show_next_async: set current notification");
  (void)app_.emit("set_notification_route", route_payload(notification_route(next->notification_type)));
  log_notif_metadata(*next);
  // Emitted only after current is set, so that a resize sent in answer finds its card, and after
  // the route, so that the matching page is asked for first.
  if (!app_.emit("preload_notification_payload", next->to_json())) {
    reporting::report_failure(app_, kTarget, kModulePath, "[notifications] show_next_async: preload emit error",
                              reporting::error_context("the event could not be emitted"));
  } else {
    log::info(kTarget, "[notifications] show_next_async: preloaded notification payload");
  }
  log::info(kTarget, "[notifications] show_next_async: content preloaded; waiting for UI ready");
}

// Opens the gate that show_next_async checks, and must set the flag before starting a run. If the
// page reports ready again while a card is current, that card is emitted to it once more; having
// no current card is normal here, so that error is ignored.
void ShellNotificationProvider::handle_router_ready() {
  bool was_ready = false;
  {
    Lock lock(manager_->mutex);
    was_ready = manager_->router_ready;
    manager_->router_ready = true;
  }
  log::info(kTarget, "[notifications] handle_router_ready: router ready (was_ready={})", was_ready);
  (void)emit_interactive_payload();
  try_show_next();
}

// Copies the card and window under the lock and emits afterwards. The only error returned is a
// missing current card; a missing window counts as success, and failed emits are just logged.
NotificationResult ShellNotificationProvider::emit_interactive_payload() {
  InteractiveNotificationPayload current;
  std::shared_ptr<shell::WebviewWindow> window;
  {
    Lock lock(manager_->mutex);
    if (!manager_->current) return tl::unexpected(std::string("no current notification"));
    current = *manager_->current;
    window = manager_->window;
  }
  log::info(kTarget, "[notifications] emit_interactive_payload: emitting route and content for payload {}",
            notification_type_debug(current.notification_type));
  if (!window) return {};
  if (!app_.emit("set_notification_route", route_payload(notification_route(current.notification_type)))) {
    log::error(kTarget, "[notifications] emit_interactive_payload: failed to emit route: {}",
               "the event could not be emitted");
  } else {
    log::info(kTarget, "[notifications] emit_interactive_payload: emitted route");
  }
  if (!app_.emit("init_notification_content", current.to_json())) {
    log::error(kTarget, "[notifications] emit_interactive_payload: failed to emit content: {}",
               "the event could not be emitted");
  } else {
    log::info(kTarget, "[notifications] emit_interactive_payload: emitted content");
  }
  return {};
}

namespace {

// Rounds the area down so that the result never exceeds it: 1000 in an area of 900.5 becomes 900,
// while 600 stays 600.
std::uint32_t clamp_to_area(std::uint32_t size, double area) {
  // Written as a negation so that NaN is caught along with zero and negative areas; in those cases
  // the size is left alone.
  if (!(area > 0)) return size;
  const double limit = std::floor(area);
  return static_cast<double>(size) > limit ? static_cast<std::uint32_t>(limit) : size;
}

}  // namespace

// The page's answer to a preloaded card, and the step that makes the panel visible. Requests that
// no longer fit the state are ignored and still return success.
rt::Task<NotificationResult> ShellNotificationProvider::resize_interactive(std::string id, std::uint32_t width,
                                                                          std::uint32_t height) {
  log::info(kTarget, "[notifications] resize_interactive: id={}, width={}, height={}", id, width, height);
  bool should_show = false;
  bool other_id = false;
  std::uint64_t serial = 0;
  {
    Lock lock(manager_->mutex);
    should_show = manager_->current.has_value() && !manager_->is_dismissing;
    // A late resize from the previous page must not size the new panel.
    other_id = should_show && manager_->current->data.id && *manager_->current->data.id != id;
    // Remembered for the posted work below, which may run after this card is gone.
    serial = manager_->current_serial;
  }
  if (!should_show) {
    log::info(kTarget, "[notifications] resize_interactive: ignoring \u2014 no active notification");
    co_return NotificationResult{};
  }
  if (other_id) {
    log::info(kTarget, "[notifications] resize_interactive: ignoring \u2014 id {} is not the shown notification", id);
    co_return NotificationResult{};
  }
  // Never larger than the screen area windows may use.
  if (auto monitor = app_.primary_monitor()) {
    const shell::LogicalSize area = monitor->work_area ? monitor->work_area->size : monitor->size;
    width = clamp_to_area(width, area.width);
    height = clamp_to_area(height, area.height);
  }
  std::shared_ptr<shell::WebviewWindow> window;
  {
    Lock lock(manager_->mutex);
    window = manager_->window;
  }
  if (!window) co_return NotificationResult{};
  // The posted function captures copies instead of this, because it can run after the provider has
  // been destroyed. The shared pointers keep the manager and the window alive until then.
  shell::App app = app_;
  auto manager = manager_;
  (void)shell::try_post(app, [app, manager, window, width, height, serial] {
    services::window::set_scaled_size(*window, width, height);
    services::window::position_notification(app, kNotificationWindowLabel, static_cast<std::int32_t>(width),
                                            static_cast<std::int32_t>(height), kMargin, kMargin);
    auto panels = shell::plugins::panels::registry(app);
    auto panel = panels ? panels->get(kNotificationWindowLabel) : nullptr;
    // Without a panel nothing is brought to the front, so shown must stay false.
    if (!panel) return;
    panel->order_front_regardless();
    panel->show();
    panel_shown(app);
    Lock lock(manager->mutex);
    // The card may have been dismissed or replaced since the request was checked. shown is set
    // only for the same serial, as show_next_async relies on it to tell a hidden card from one
    // still waiting for its page.
    if (manager->current_serial == serial && manager->current && !manager->is_dismissing) manager->shown = true;
  });
  co_return NotificationResult{};
}

// Claims the dismissal and returns as soon as the task is spawned, so the window may still be
// visible then. The source is used for the log only.
rt::Task<NotificationResult> ShellNotificationProvider::dismiss_interactive(std::optional<std::string> source) {
  auto& m = *manager_;
  log::info(kTarget, "[notifications] dismiss_interactive start, source={}", debug_source(source));
  {
    Lock lock(m.mutex);
    log::info(kTarget,
              "[notifications] dismiss_interactive pre-state: queue_len={}, has_current={}, is_dismissing={}, "
              "has_window={}",
              m.queue.size(), m.current.has_value(), m.is_dismissing, m.window != nullptr);
  }
  {
    Lock lock(m.mutex);
    // Tested and set under one lock, so that of two simultaneous calls only one proceeds. Until
    // the flag is cleared, show_next_async takes no new card and resizes are ignored.
    if (m.is_dismissing) {
      log::warn(kTarget, "[notifications] dismiss already in progress; ignoring duplicate");
      co_return NotificationResult{};
    }
    m.is_dismissing = true;
    log::info(kTarget, "[notifications] dismiss_interactive: acquired lock, set is_dismissing=true");
  }
  std::shared_ptr<shell::WebviewWindow> window;
  {
    Lock lock(m.mutex);
    window = m.window;
  }
  if (!window) {
    log::warn(kTarget, "[notifications] dismiss called but no window was stored");
    Lock lock(m.mutex);
    // No task will run to clear the flag on this path. Left set, it would block all later cards
    // and dismissals.
    m.is_dismissing = false;
    co_return NotificationResult{};
  }
  app_.runtime().spawn(run_dismissal(*this, std::move(window)));
  co_return NotificationResult{};
}

// Hides the window, clears the state and starts the next take, in that order. The results of the
// posted calls are ignored, so the state is cleared even when a post fails; otherwise
// is_dismissing would stay set.
rt::Task<void> ShellNotificationProvider::run_dismissal(ShellNotificationProvider self,
                                                        std::shared_ptr<shell::WebviewWindow> window) {
  shell::App app = self.app_;
  (void)shell::try_post(app, [app, window] {
    // Hidden first, so that the change to the idle route happens out of sight.
    services::window::hide_synchronously(*window);
    (void)app.emit("set_notification_route", route_payload(kIdleRoute));
  });
  std::int32_t width = kFallbackWidth, height = kFallbackHeight;
  if (auto inner = shell::query_inner_size(*window)) {
    // An unknown scale factor counts as 1.0, which takes the queried size as logical already.
    const double scale = shell::query_scale_factor(*window).value_or(1.0);
    const shell::LogicalSize logical = shell::to_logical(*inner, scale);
    width = services::window::saturating_i32(logical.width);
    height = services::window::saturating_i32(logical.height);
  }
  (void)shell::try_post(app, [app, width, height] {
    services::window::position_notification(app, kNotificationWindowLabel, width, height, kMargin, kMargin);
  });
  auto& m = *self.manager_;
  {
    Lock lock(m.mutex);
    // Cleared together with is_dismissing under one lock, so the next run finds an empty slot and
    // no dismissal. The window stays stored for reuse.
    m.current.reset();
    m.window = window;
    m.is_dismissing = false;
    m.shown = false;
    log::info(kTarget, "[notifications] dismiss_interactive post-cleanup: queue_len={}, has_current={}, has_window={}",
              m.queue.size(), m.current.has_value(), m.window != nullptr);
  }
  // Started once the lock is released: a task may start running at once.
  app.runtime().spawn(run_show_next(self));
  co_return;
}

void ShellNotificationProvider::log_notif_metadata(const InteractiveNotificationPayload& payload) const {
  if (payload.notification_type != NotificationType::JoinAndStartMeeting) return;
  const apis::UtcTime now = utc_now();
  const auto& start_iso = payload.data.start_time_iso;
  log::info(kTarget, "[notifications] JoinAndStartMeeting Notification emitted at {} (meeting start time at {})",
            rfc3339_utc(now, true), apis::debug_optional(start_iso));
  if (!start_iso) return;
  const auto start = apis::parse_datetime(*start_iso);
  // A start text that cannot be parsed and a start that is not yet past both end here; only a late
  // card is worth a warning.
  if (!start || !(*start < now)) return;
  // Whole seconds, with the fraction cut off: 90.7 seconds late is reported as 90.
  const auto late = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
  std::string text = fmt::format(
      "[notifications] JoinAndStartMeeting notification emitted {} seconds after meeting start time (event_id={}, "
      "start_time={})",
      late, apis::debug_optional(payload.data.id), *start_iso);
  log::warn(kTarget, "{}", text);
  (void)sentry::capture_message(std::move(text), sentry::Level::Warning);
}

// ---- producers ------------------------------------------------------------------------------

rt::Task<NotificationResult> ShellNotificationProvider::show_meeting_detected_notification(
    meeting_detection::TrackedApplications app, std::optional<std::string> owner_name,
    std::optional<std::string> owner_process_id) {
  using meeting_detection::TrackedApplications;
  if (app == TrackedApplications::Unknown) {
    log::debug(kTarget, "Somehow detected an unknown meeting. This inidicates some sort of logic bug");
    co_return NotificationResult{};
  }
  const std::string slug(meeting_detection::slug(app));
  {
    Lock lock(manager_->mutex);
    // Compares by the slug, the same value stored in detected_platform below, so a second
    // detection of an application adds no card while the first is shown or waiting.
    if (has_pending_meeting_detected(manager_->current, manager_->queue, slug)) {
      log::info(kTarget, "[notifications] MeetingDetected for {} already pending; skipping duplicate.", slug);
      co_return NotificationResult{};
    }
  }
  const bool flow_active = recording_flow_active();
  std::string key = slug;
  // Listed applications are known to the settings by their slug. An unlisted one is known by its
  // lower-cased process id, so that each can be switched off separately, or by "other" when no id
  // is given.
  if (app == TrackedApplications::Other) key = owner_process_id ? ascii_lower(*owner_process_id) : "other";
  auto settings = shared::get_persisted_settings(app_);
  // Missing settings count as disabled. The order matters, since the test for settings must come
  // before they are dereferenced. The list of disabled applications is searched only if nothing
  // else has ruled the card out.
  bool disabled = !settings || flow_active || !settings->meeting_detected_notifications;
  if (settings && !disabled) {
    disabled = std::any_of(settings->meeting_detected_disabled_apps.begin(),
                           settings->meeting_detected_disabled_apps.end(),
                           [&](const std::string& entry) { return equals_ignoring_ascii_case(entry, key); });
  }
  if (disabled) {
    log::info(kTarget, "[notifications] Meeting Detected notification is disabled locally for {}.", key);
    co_return NotificationResult{};
  }
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::MeetingDetected;
  // Only these three pass their slug on as platform; the others are sent as "unknown", with the
  // real slug still in detected_platform.
  switch (app) {
    case TrackedApplications::Zoom:
    case TrackedApplications::Meet:
    case TrackedApplications::Teams: payload.data.platform = slug; break;
    default: payload.data.platform = "unknown"; break;
  }
  payload.data.platform_display_name =
      owner_name ? *owner_name : std::string(meeting_detection::display_name(app));
  payload.data.detected_platform = slug;
  // Not part of the JSON sent to the page. show_next_async stores it next to the card id, where
  // meeting_detection_key looks it up.
  payload.data.detection_key = key;
  auto shown = co_await show_interactive(std::move(payload));
  // A failure is reported here and not passed on, so callers of this method get success either
  // way.
  if (!shown) {
    reporting::report_failure(app_, kTarget, kModulePath, "Failed to show meeting detected notification",
                              reporting::error_context(util::debug_quote(shown.error())));
  }
  co_return NotificationResult{};
}

// Translates the id the page sends back into the name used by the settings. It knows only the
// meeting-detected card taken last, and still answers after its dismissal; any other id gives
// nothing.
std::optional<std::string> ShellNotificationProvider::meeting_detection_key(std::string_view card) {
  Lock lock(manager_->mutex);
  const auto& shown = manager_->shown_meeting_card;
  if (!shown || shown->first != card) return std::nullopt;
  return shown->second;
}

rt::Task<NotificationResult> ShellNotificationProvider::show_report_ready_notification(std::string session_id,
                                                                                      std::string title) {
  auto settings = shared::get_persisted_settings(app_);
  if (!settings || !settings->report_ready_notifications) {
    log::info(kTarget, "[notifications] Report Ready notifications disabled; skipping (session_id={})", session_id);
    co_return NotificationResult{};
  }
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::ReportReady;
  // The session id doubles as the card's id, so resize requests for this card have to carry it.
  payload.data.id = std::move(session_id);
  payload.data.meeting_name = std::move(title);
  co_return co_await show_interactive(std::move(payload));
}

InteractiveNotificationPayloadData ShellNotificationProvider::build_join_and_start_payload_data(
    apis::UserEventGroup event, bool is_current_recording_active) {
  InteractiveNotificationPayloadData data;
  data.id = event.id;
  data.meeting_name = event.title;
  data.platform = event.meeting_platform.value_or("unknown");
  data.start_time_iso = rfc3339_utc(event.start_time, false);
  data.meeting_links = event.meeting_links;
  data.opt_in = event.opt_in;
  data.is_current_recording_active = is_current_recording_active;
  // Moved last, because the lines above still read from event.
  data.user_event_group = std::move(event);
  return data;
}

// Meant to be called repeatedly with overlapping lists: the pending marks keep an event from being
// scheduled twice. Each qualifying event gets its own sleeping task, so this returns without
// waiting for any of them.
rt::Task<NotificationResult> ShellNotificationProvider::queue_notifications_for_upcoming_events(
    std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point now_point) {
  const apis::UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(now_point);
  auto settings = shared::get_persisted_settings(app_);
  int lead = 60;
  bool enabled = false, with_no_attendees = false;
  if (settings) {
    lead = shared::seconds_before(settings->join_and_start_meeting_notification_timing);
    enabled = settings->join_and_start_meeting_notifications;
    with_no_attendees = settings->join_and_start_meeting_notifications_with_no_attendees;
  }
  // Always at least 30 seconds wider than the lead, so an event can be picked up before its card
  // is due: a lead of 60 gives 90 seconds, a lead of 300 gives 330.
  const auto window = std::chrono::seconds(lead <= 60 ? 90 : lead + 30);
  for (auto& event : events) {
    // Meetings that have already begun give a negative difference and pass. If they are too old,
    // is_still_valid drops them when their card's turn comes.
    if (event.start_time - now >= window) continue;
    bool fresh = false;
    {
      Lock lock(manager_->mutex);
      // insert() reports true only when this kind was not yet marked for the event. The mark is
      // set whatever the tests below decide.
      fresh = manager_->pending[event.id].insert(NotificationType::JoinAndStartMeeting).second;
    }
    bool declined = false;
    if (event.user_response_status && !event.user_response_status->empty()) {
      const auto& r = *event.user_response_status;
      auto has = [&](apis::AttendeeResponseStatus s) { return std::find(r.begin(), r.end(), s) != r.end(); };
      // One person may have several responses in the group. A decline counts only if no response
      // accepts or is tentative, so Declined with Accepted still gets a card, as does a missing or
      // empty list.
      declined = has(apis::AttendeeResponseStatus::Declined) && !has(apis::AttendeeResponseStatus::Accepted) &&
                 !has(apis::AttendeeResponseStatus::Tentative);
    }
    const bool qualifies = fresh && enabled && !declined && (event.attendee_count > 0 || with_no_attendees);
    if (!qualifies) continue;
    const apis::UtcTime fire = event.start_time - std::chrono::seconds(lead);
    // For a 10:00:00 start and a lead of 60 the card is due at 9:59:00: at 9:58:15 the delay is 45
    // seconds, and at 9:59:30 it is held at zero instead of going negative.
    const rt::Duration delay = std::max<rt::Duration>(rt::Duration::zero(), fire - utc_now());
    // The event may be moved out of the list because events was taken by value and this element is
    // not used again.
    app_.runtime().spawn(run_join_and_start(*this, std::move(event), delay));
  }
  co_return NotificationResult{};
}

rt::Task<void> ShellNotificationProvider::run_join_and_start(ShellNotificationProvider self,
                                                             apis::UserEventGroup event, rt::Duration delay) {
  co_await rt::sleep(delay);
  // Asked after the sleep, so the card tells whether a recording runs when it appears in the
  // queue, not when it was scheduled.
  const bool recording = co_await is_currently_recording(self.app_);
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::JoinAndStartMeeting;
  payload.data = build_join_and_start_payload_data(std::move(event), recording);
  (void)co_await self.show_interactive(std::move(payload));
}

rt::Task<NotificationResult> ShellNotificationProvider::show_no_microphone_detected_notification() {
  // The override has three states: false suppresses the card, true shows it without asking the
  // gate, and unset leaves the decision to the gate. A missing gate checker then counts as closed.
  const auto override_value = services::statsig::StatsigService::evaluate_env_override(kNoMicrophoneOverride);
  if (override_value && !*override_value) co_return NotificationResult{};
  if (!override_value && !(statsig_ && statsig_->check_feature_gate(kNoMicrophoneGate))) {
    co_return NotificationResult{};
  }
  InteractiveNotificationPayload payload;
  // The payload carries no further data. At its turn it is shown only if a recording flow is still
  // active.
  payload.notification_type = NotificationType::NoMicrophoneDetected;
  co_return co_await show_interactive(std::move(payload));
}

}  // namespace palvren::notifications
