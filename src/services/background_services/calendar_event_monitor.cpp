/*
 * Fetches the coming calendar meetings on each tick, filters them by start and end, and hands the
 * rest to the notification service. Each step is awaited before the next, and the first error ends
 * the check and goes back to the tick, which logs it. The clock can be replaced, and one reading
 * of it serves the whole check.
 */
#include "services/background_services/calendar_event_monitor.hpp"

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "notifications/notification_service.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::background_services {
namespace {

constexpr const char* kTarget = "services::background_services::calendar_event_monitor";
constexpr auto kWindow = std::chrono::seconds(600);
// Wider than the 600 seconds requested: a returned meeting that starts in 630 seconds still passes
// the filter.
constexpr std::int64_t kHorizonSeconds = 660;

apis::UtcTime system_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

CalendarEventMonitor::CalendarEventMonitor(shell::App app, UtcClock utc_now)
    : app_(std::move(app)), utc_now_(utc_now ? std::move(utc_now) : UtcClock(system_utc)) {}

std::vector<apis::UserEventGroup> filter_upcoming(const std::vector<apis::UserEventGroup>& events, apis::UtcTime now) {
  std::vector<apis::UserEventGroup> out;
  for (const auto& event : events) {
    // duration_cast truncates toward zero: half a second in the past is 0.
    const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(event.start_time - now).count();
    // A start 659.9 seconds ahead counts as 659 and stays, 660 is dropped. Half a second ago
    // counts as 0 and stays, a full second ago is -1 and is dropped.
    if (ahead < 0 || ahead >= kHorizonSeconds) continue;
    // A meeting that ends exactly at now is dropped too.
    if (!(event.end_time > now)) continue;
    out.push_back(event);
  }
  return out;
}

rt::Task<tl::expected<void, std::string>> CalendarEventMonitor::check_calendar_events(
    std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<palvren_api::PalvrenApiClient> api,
    std::shared_ptr<notifications::NotificationService> notifications) {
  using Result = tl::expected<void, std::string>;
  // Being signed out is a success, not an error: nothing is requested and nothing is logged.
  if (!auth->get_auth_state().is_authenticated) co_return Result{};
  // Request, filter and scheduling share this value, so time spent waiting for the reply does not
  // shift the limits between them.
  const apis::UtcTime now = utc_now_();
  auto fetch = api->list_event_groups(now, now + kWindow);
  auto events = co_await std::move(fetch);
  if (!events) co_return tl::unexpected(std::move(events.error()));
  auto upcoming = filter_upcoming(*events, now);
  // The notification service takes the system clock's own resolution, which may be coarser than
  // nanoseconds, hence the explicit cast.
  const auto system_now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now);
  auto queue = notifications->queue_notifications_for_upcoming_events(std::move(upcoming), system_now);
  auto queued = co_await std::move(queue);
  if (!queued) co_return tl::unexpected(std::move(queued.error()));
  co_return Result{};
}

void CalendarEventMonitor::start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
                                 std::shared_ptr<background::PowerStateService> power) {
  // What each tick needs, looked up once at start. The shared pointers keep the monitor and the
  // three services alive for as long as the process holds its state.
  struct State {
    std::shared_ptr<CalendarEventMonitor> monitor;
    std::shared_ptr<auth::AuthManager> auth;
    std::shared_ptr<palvren_api::PalvrenApiClient> api;
    std::shared_ptr<notifications::NotificationService> notifications;
  };
  // The cast is unchecked, so self must be this monitor.
  State state{std::static_pointer_cast<CalendarEventMonitor>(self), app_.state<auth::AuthManager>(),
              app_.state<palvren_api::PalvrenApiClient>(), app_.state<notifications::NotificationService>()};
  background::spawn_background_process(app_.runtime(), "calendar_event_monitor", kPeriodSeconds, std::move(state),
                                       std::move(stop), std::move(power), [](State s) -> rt::Task<void> {
                                         auto tick = s.monitor->check_calendar_events(s.auth, s.api, s.notifications);
                                         auto result = co_await std::move(tick);
                                         if (!result) log::debug(kTarget, "calendar check failed: {}", result.error());
                                       });
}

}  // namespace palvren::services::background_services
