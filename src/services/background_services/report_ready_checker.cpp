/*
 * Each tick asks the backend for the reports of the last half hour and shows a notification for
 * those whose session is not yet in a map of handled sessions. Two page events feed the same
 * cells: one sets the session on screen, the other marks a session as handled before a tick
 * reaches it. A tick runs in a fixed order: poll, decide whether to seed, evict, copy the viewed
 * session, then go through the reports. Every mutex guards one cell and is released before the
 * next suspension.
 */
#include "services/background_services/report_ready_checker.hpp"

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "notifications/notification_service.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::background_services {
namespace {

constexpr const char* kTarget = "services::background_services::report_ready_checker";
constexpr const char* kModulePath = "palvren_desktop::services::background_services::report_ready_checker";
constexpr const char* kNotifyFailed = "failed to show report ready notification for session";
// Two periods of 120 seconds: a gap of exactly 240 still notifies, 241 seeds.
constexpr auto kSeedGap = std::chrono::seconds(240);
constexpr auto kLookBack = std::chrono::seconds(1800);
// Must stay longer than kLookBack: a session evicted while the backend still lists it would be
// notified again.
constexpr auto kKeep = std::chrono::seconds(86400);

apis::UtcTime system_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The payload of the two page events: an object (or a one-element array
// holding one) whose optional "sessionId" is text or null.
std::optional<std::optional<std::string>> read_session_payload(const nlohmann::json& payload) {
  // The outer optional is empty for a malformed payload, the inner one for a valid payload without
  // a session: {"sessionId": "a"} and the same in an array give "a", {} gives an empty inner
  // value, {"sessionId": 5} an empty outer one.
  const nlohmann::json* object = &payload;
  if (payload.is_array()) {
    if (payload.size() != 1) return std::nullopt;
    object = &payload[0];
  }
  if (!object->is_object()) return std::nullopt;
  auto it = object->find("sessionId");
  // Spelled with its type, because a bare nullopt would empty the outer optional and read as
  // malformed.
  if (it == object->end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>{it->get<std::string>()};
}

std::string debug_time(const std::optional<apis::UtcTime>& time) {
  return time ? fmt::format("Some({})", apis::format_datetime(*time)) : std::string("None");
}

}  // namespace

ReportReadyChecker::ReportReadyChecker(shell::App app, UtcClock utc_now)
    : app_(std::move(app)), utc_now_(utc_now ? std::move(utc_now) : UtcClock(system_utc)) {}

std::shared_ptr<ReportReadyChecker> ReportReadyChecker::create(shell::App app, UtcClock utc_now) {
  auto checker = std::make_shared<ReportReadyChecker>(app, std::move(utc_now));
  // The listeners outlive the checker, so they hold the cells weakly; once the cells are gone the
  // lock fails and events are dropped.
  std::weak_ptr<ReportReadyCells> cells = checker->cells_;
  app.listen("viewing-report", [cells](const shell::Event& event) {
    auto read = read_session_payload(event.payload);
    auto shared = cells.lock();
    if (!read || !shared) return;
    std::lock_guard lock(shared->viewing_mutex);
    shared->viewing_session_id = *read;
  });
  UtcClock clock = checker->utc_now_;
  app.listen("viewed-completed-report", [cells, clock](const shell::Event& event) {
    auto read = read_session_payload(event.payload);
    auto shared = cells.lock();
    if (!read || !*read || !shared) return;
    std::lock_guard lock(shared->notified_mutex);
    // Overwrites an older time, so the 24 hours count from the latest viewing.
    shared->notified_sessions[**read] = clock();
  });
  return checker;
}

void evict_stale_entries(ReportReadyCells& cells, apis::UtcTime now) {
  const auto cutoff = now - kKeep;
  std::size_t removed = 0;
  {
    std::lock_guard lock(cells.notified_mutex);
    for (auto it = cells.notified_sessions.begin(); it != cells.notified_sessions.end();) {
      if (it->second <= cutoff) {
        it = cells.notified_sessions.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (removed > 0) log::debug(kTarget, "report_ready_checker: evicted {} stale entry(ies)", removed);
}

rt::Task<tl::expected<void, std::string>> ReportReadyChecker::check_report_ready(
    std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<palvren_api::PalvrenApiClient> api,
    std::shared_ptr<notifications::NotificationService> notifications) {
  using Result = tl::expected<void, std::string>;
  // Signed out counts as success and leaves last_poll_at alone, so a sign-in after a long pause
  // seeds.
  if (!auth->get_auth_state().is_authenticated) co_return Result{};
  const apis::UtcTime now = utc_now_();
  auto poll = api->poll_for_recent_reports(now - kLookBack, std::nullopt, std::nullopt);
  auto reports = co_await std::move(poll);
  if (!reports) co_return tl::unexpected(std::move(reports.error()));
  if (log::enabled(kTarget, log::Level::Debug)) {
    std::string listed = "[";
    for (std::size_t i = 0; i < reports->size(); ++i) listed += (i ? ", " : "") + apis::to_debug_string((*reports)[i]);
    log::debug(kTarget, "report_ready_checker: found reports {}]", listed);
  }

  // Taken after the reply, and only for a poll that succeeded. With successes at 0 and 360 seconds
  // and failures at 120 and 240, the gap is 360, so the tick at 360 seeds.
  const apis::UtcTime poll_time = utc_now_();
  std::optional<apis::UtcTime> previous;
  {
    std::lock_guard lock(cells_->poll_mutex);
    previous = cells_->last_poll_at;
    cells_->last_poll_at = poll_time;
  }
  if (!previous || poll_time - *previous > kSeedGap) {
    {
      std::lock_guard lock(cells_->notified_mutex);
      // Reports that finished while nothing polled are marked as handled, so the next tick does
      // not announce them in a burst.
      for (const auto& entry : *reports) cells_->notified_sessions[entry.session_id] = now;
    }
    log::info(kTarget, "report_ready_checker: no poll since {}, seeded {} report(s) without notifying",
              debug_time(previous), reports->size());
    co_return Result{};
  }

  evict_stale_entries(*cells_, now);
  std::optional<std::string> viewing;
  {
    std::lock_guard lock(cells_->viewing_mutex);
    viewing = cells_->viewing_session_id;
  }
  auto record = [this, now](const std::string& id) {
    std::lock_guard lock(cells_->notified_mutex);
    cells_->notified_sessions[id] = now;
  };
  for (const auto& entry : *reports) {
    {
      // Looked up per report, so a viewing event that arrived during the previous notification
      // still counts. The lock ends with the block because the coroutine suspends below, and a
      // std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(cells_->notified_mutex);
      if (cells_->notified_sessions.count(entry.session_id) != 0) continue;
    }
    if (viewing && *viewing == entry.session_id) {
      log::info(kTarget, "report_ready_checker: skipping notification for session {} (user is viewing it)",
                entry.session_id);
      // Recorded as handled, so leaving the page later brings no notification.
      record(entry.session_id);
      continue;
    }
    std::string title = entry.title.empty() ? std::string("Meeting Report") : entry.title;
    log::info(kTarget, "report_ready_checker: emitting notification for session {}", entry.session_id);
    auto show = notifications->show_report_ready_notification(entry.session_id, std::move(title));
    auto shown = co_await std::move(show);
    if (shown) {
      record(entry.session_id);
      log::info(kTarget, "report_ready_checker: notification emitted for session {}", entry.session_id);
      continue;
    }
    // Left unrecorded: a later tick tries again while the backend lists it.
    nlohmann::json context = {{"session_id", fmt::format("{:?}", entry.session_id)},
                              {"error", fmt::format("{:?}", shown.error())}};
    reporting::report_failure(app_, kTarget, kModulePath, kNotifyFailed, std::move(context));
  }
  co_return Result{};
}

void ReportReadyChecker::start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
                               std::shared_ptr<background::PowerStateService> power) {
  auto checker = std::static_pointer_cast<ReportReadyChecker>(self);
  struct State {
    std::shared_ptr<ReportReadyChecker> checker;
    std::shared_ptr<auth::AuthManager> auth;
    std::shared_ptr<palvren_api::PalvrenApiClient> api;
    std::shared_ptr<notifications::NotificationService> notifications;
  };
  State state{checker, app_.state<auth::AuthManager>(), app_.state<palvren_api::PalvrenApiClient>(),
              app_.state<notifications::NotificationService>()};
  // The lambda captures nothing and takes its state as a parameter: parameters are kept in the
  // coroutine frame, captures are not, and check_report_ready uses `this` after suspending, so the
  // checker must stay alive.
  background::spawn_background_process(app_.runtime(), "report_ready_checker", kPeriodSeconds, std::move(state),
                                       std::move(stop), std::move(power), [](State s) -> rt::Task<void> {
                                         auto tick = s.checker->check_report_ready(s.auth, s.api, s.notifications);
                                         auto result = co_await std::move(tick);
                                         if (!result) log::debug(kTarget, "report ready check failed: {}", result.error());
                                       });
}

}  // namespace palvren::services::background_services
