/*
 * Answers each notification request at once from fixed values and keeps no state, so calls can
 * come in any order and do not affect one another. Requests that carry something to report leave a
 * log line under one common target, where a test can look for them. Some requests succeed with an
 * empty result and others return an error, so a caller's two paths can both be reached.
 */
#pragma once
// A notification service that shows nothing: it logs each request and answers
// the show operations with "notifications are not available", for tests of
// applications without a notification panel (recording, orchestration).
//
//   app.manage<notifications::NotificationService>(std::make_shared<testing::LoggingNotificationService>());
//
// Header-only, like the other shell helpers, so that only the tests that use
// it link the notifications library.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "notifications/notification_service.hpp"

namespace palvren::testing {

class LoggingNotificationService final : public notifications::NotificationService {
 public:
  using Result = notifications::NotificationResult;

  // Agrees with emit_interactive_payload(), which reports that there is no current notification.
  bool has_current_notification() override { return false; }
  bool should_show_current() override { return false; }
  rt::Task<Result> queue_notifications_for_upcoming_events(std::vector<apis::UserEventGroup> events,
                                                           std::chrono::system_clock::time_point) override {
    log::info(kTarget, "[notifications] {} upcoming events: none scheduled", events.size());
    // Success, although nothing is scheduled: a caller does not see an error for events it queued.
    co_return Result{};
  }
  rt::Task<Result> show_meeting_detected_notification(meeting_detection::TrackedApplications app,
                                                      std::optional<std::string>,
                                                      std::optional<std::string>) override {
    log::info(kTarget, "[notifications] meeting detected ({}): not shown", meeting_detection::slug(app));
    // Unlike the other show operations below, this one reports success, so the caller goes on as
    // if the notification had been accepted.
    co_return Result{};
  }
  rt::Task<Result> show_interactive(notifications::InteractiveNotificationPayload payload) override {
    // Only the type is logged, not the rest of the payload.
    log::info(kTarget, "[notifications] {}: not shown", notifications::notification_type_text(payload.notification_type));
    co_return not_available();
  }
  // Dismissing succeeds with or without an id, since there is nothing that could fail to close.
  rt::Task<Result> dismiss_interactive(std::optional<std::string>) override { co_return Result{}; }
  rt::Task<Result> resize_interactive(std::string, std::uint32_t, std::uint32_t) override { co_return Result{}; }
  Result emit_interactive_payload() override { return tl::unexpected(std::string("no current notification")); }
  void handle_router_ready() override {}
  rt::Task<Result> show_report_ready_notification(std::string session_id, std::string) override {
    log::info(kTarget, "[notifications] report ready (session_id={}): not shown", session_id);
    co_return not_available();
  }
  rt::Task<Result> show_no_microphone_detected_notification() override {
    log::info(kTarget, "[notifications] no microphone detected: not shown");
    co_return not_available();
  }

 private:
  static constexpr const char* kTarget = "palvren_desktop::services::notifications";
  static Result not_available() { return tl::unexpected(std::string("notifications are not available")); }
};

}  // namespace palvren::testing
