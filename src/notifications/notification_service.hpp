#pragma once
// The application's own notifications (meeting detected, report ready, join
// and start, meeting end, no microphone), shown one at a time in the
// notification panel. ShellNotificationProvider (shell_notification_provider.hpp)
// is the registered implementation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apis/user_event_group.hpp"
#include "meeting_detection/tracked_applications.hpp"
#include "notifications/payload.hpp"
#include "runtime/task.hpp"

namespace palvren::notifications {

using NotificationResult = tl::expected<void, std::string>;

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // A notification is current.
  virtual bool has_current_notification() = 0;
  // A notification is current and no dismissal runs.
  virtual bool should_show_current() = 0;
  // Schedules a join-and-start notification shortly before each qualifying
  // meeting. Never fails.
  virtual rt::Task<NotificationResult> queue_notifications_for_upcoming_events(
      std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point now) = 0;
  // Never fails.
  virtual rt::Task<NotificationResult> show_meeting_detected_notification(
      meeting_detection::TrackedApplications app, std::optional<std::string> owner_name,
      std::optional<std::string> owner_process_id) = 0;
  // Queues `payload` (a join-and-start one goes first and may dismiss the
  // current notification).
  virtual rt::Task<NotificationResult> show_interactive(InteractiveNotificationPayload payload) = 0;
  virtual rt::Task<NotificationResult> dismiss_interactive(std::optional<std::string> source) = 0;
  virtual rt::Task<NotificationResult> resize_interactive(std::string id, std::uint32_t width, std::uint32_t height) = 0;
  // Sends the current notification's route and content to the page again;
  // "no current notification" when there is none.
  virtual NotificationResult emit_interactive_payload() = 0;
  // The notification page's router is ready.
  virtual void handle_router_ready() = 0;
  virtual rt::Task<NotificationResult> show_report_ready_notification(std::string session_id, std::string title) = 0;
  virtual rt::Task<NotificationResult> show_no_microphone_detected_notification() = 0;
  // The setting key of the application of the meeting-detected card last
  // shown, when the page names that card by `card_id`; nullopt otherwise.
  virtual std::optional<std::string> meeting_detection_key(std::string_view card_id) {
    (void)card_id;
    return std::nullopt;
  }
};

}  // namespace palvren::notifications
