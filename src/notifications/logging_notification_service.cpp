/*
 * Implements a notification service that displays nothing and mostly just logs what it was asked
 * for. Requests for an interactive, report-ready or no-microphone notification end in an error, so
 * that a caller does not take them for shown. Scheduling, meeting detection, dismissal and
 * resizing succeed without an effect. The methods keep no state, so their order does not matter.
 */
#include "logging/log.hpp"
#include "notifications/notification_service.hpp"

namespace palvren::notifications {
namespace {

constexpr const char* kTarget = "palvren_desktop::services::notifications";
constexpr const char* kNotAvailable = "notifications are not available";

// Builds the shared error result of the show methods that report failure.
NotificationResult not_available() { return tl::unexpected(std::string(kNotAvailable)); }

}  // namespace

rt::Task<NotificationResult> LoggingNotificationService::queue_notifications_for_upcoming_events(
    std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point) {
  log::info(kTarget, "[notifications] {} upcoming events: none scheduled", events.size());
  co_return NotificationResult{};
}

// Succeeds although nothing is shown, because the interface promises that this call never fails.
rt::Task<NotificationResult> LoggingNotificationService::show_meeting_detected_notification(
    meeting_detection::TrackedApplications app, std::optional<std::string>, std::optional<std::string>) {
  log::info(kTarget, "[notifications] meeting detected ({}): not shown", meeting_detection::slug(app));
  co_return NotificationResult{};
}

rt::Task<NotificationResult> LoggingNotificationService::show_interactive(InteractiveNotificationPayload payload) {
  log::info(kTarget, "[notifications] {}: not shown", notification_type_text(payload.notification_type));
  co_return not_available();
}

// With nothing on screen the wanted state is already reached, so this is a success.
rt::Task<NotificationResult> LoggingNotificationService::dismiss_interactive(std::optional<std::string>) {
  co_return NotificationResult{};
}

rt::Task<NotificationResult> LoggingNotificationService::resize_interactive(std::string, std::uint32_t, std::uint32_t) {
  co_return NotificationResult{};
}

// There is never a current notification here, so this gives the error text that the interface
// names for that case.
NotificationResult LoggingNotificationService::emit_interactive_payload() {
  return tl::unexpected(std::string("no current notification"));
}

rt::Task<NotificationResult> LoggingNotificationService::show_report_ready_notification(std::string session_id,
                                                                                       std::string) {
  log::info(kTarget, "[notifications] report ready (session_id={}): not shown", session_id);
  co_return not_available();
}

rt::Task<NotificationResult> LoggingNotificationService::show_no_microphone_detected_notification() {
  log::info(kTarget, "[notifications] no microphone detected: not shown");
  co_return not_available();
}

}  // namespace palvren::notifications
