#pragma once
// The application's own notifications (meeting detected, report ready, join
// and start, meeting end, no microphone).
//
// Until the notification window exists the registered service logs each
// request's type and id; the show operations fail with "notifications are
// not available yet", so callers log a failure instead of believing a
// notification was shown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "apis/json_reader.hpp"
#include "apis/user_event_group.hpp"
#include "runtime/task.hpp"

namespace palvren::notifications {

enum class NotificationType { MeetingDetected, ReportReady, JoinAndStartMeeting, MeetingEndDetected, NoMicrophoneDetected };
// "meeting-detected", "report-ready", "join-and-start-meeting",
// "meeting-end-detected", "no-microphone-detected".
std::string_view notification_type_text(NotificationType type);

// {"type": <type text>, "data": {...}}; every member of "data" is optional
// and kept as given.
struct InteractiveNotificationPayload {
  NotificationType type = NotificationType::MeetingDetected;
  nlohmann::json data = nlohmann::json::object();

  // The id in "data" ("id"), when it is text.
  std::optional<std::string> id() const;
  nlohmann::json to_json() const;
  // Missing "type" or "data", an unknown type or a member given twice fail
  // with the reader's text.
  static apis::ReadResult<InteractiveNotificationPayload> read(const apis::Json& value, const apis::ReadContext& ctx);
};

inline constexpr const char* kNotAvailable = "notifications are not available yet";

using NotificationResult = tl::expected<void, std::string>;

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual rt::Task<NotificationResult> show_report_ready_notification(std::string session_id, std::string title) = 0;
  virtual rt::Task<NotificationResult> queue_notifications_for_upcoming_events(
      std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point now) = 0;
  virtual rt::Task<NotificationResult> show_interactive(InteractiveNotificationPayload payload) = 0;
  virtual rt::Task<NotificationResult> resize_interactive(std::string id, std::uint32_t width, std::uint32_t height) = 0;
  virtual rt::Task<NotificationResult> dismiss_interactive(std::optional<std::string> source) = 0;
  virtual rt::Task<NotificationResult> show_no_microphone_detected_notification() = 0;
};

// The stand-in described above.
class LoggingNotificationService final : public NotificationService {
 public:
  rt::Task<NotificationResult> show_report_ready_notification(std::string session_id, std::string title) override;
  rt::Task<NotificationResult> queue_notifications_for_upcoming_events(
      std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point now) override;
  rt::Task<NotificationResult> show_interactive(InteractiveNotificationPayload payload) override;
  rt::Task<NotificationResult> resize_interactive(std::string id, std::uint32_t width, std::uint32_t height) override;
  rt::Task<NotificationResult> dismiss_interactive(std::optional<std::string> source) override;
  rt::Task<NotificationResult> show_no_microphone_detected_notification() override;
};

}  // namespace palvren::notifications
