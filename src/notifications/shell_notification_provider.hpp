#pragma once
// The notification service over the notification panel.
//
// Notifications wait in one queue and are shown one at a time: a show-next
// step takes the next payload that is still valid, makes it current, routes
// the notification page to its kind and preloads it; the page answers
// "notification_ui_ready" (the content is sent), then "notification_resize"
// (the panel is sized, placed and shown); a dismissal hides the panel,
// routes the page back to idle and runs the next step. Nothing leaves the
// queue before the page's router reported ready.
//
// One show-next step at a time takes a payload (the take is marked under the
// lock and rolled back when no notification window exists), and a current
// notification that the panel stopped showing counts as stale only once it
// was shown, so a payload waiting for its page is never dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "notifications/notification_service.hpp"
#include "services/statsig/statsig.hpp"
#include "shell/app.hpp"

namespace palvren::notifications {

inline constexpr const char* kNotificationWindowLabel = "notification";
inline constexpr const char* kNotificationsTarget = "palvren_desktop::services::notifications";

// The shared state of the service, behind one plain lock.
struct InteractiveNotificationManager {
  std::mutex mutex;
  std::shared_ptr<shell::WebviewWindow> window;
  std::deque<InteractiveNotificationPayload> queue;
  std::optional<InteractiveNotificationPayload> current;
  std::uint32_t limit = 0;
  std::map<std::string, std::set<NotificationType>> pending;
  bool is_dismissing = false;
  bool router_ready = false;
  // A show-next step holds a payload it has not made current yet.
  bool taking = false;
  // Tests only: runs, without the lock, in a show-next step that has just
  // taken a payload and not yet made it current. Set before any step runs.
  std::function<void()> after_take_for_testing;
  // The current notification has been put on screen by a resize.
  bool shown = false;
  // Counts the notifications made current (tells a late resize job apart).
  std::uint64_t current_serial = 0;
  // The meeting-detected card made current last: its card id and the
  // setting key of its application. Kept after it goes, so that the page's
  // "Don't detect" resolves even when the dismissal came first.
  std::optional<std::pair<std::string, std::string>> shown_meeting_card;
};

struct NotificationClock {
  // The current UTC time; the system clock unless a test sets it.
  std::function<apis::UtcTime()> utc_now;
};

class ShellNotificationProvider final : public NotificationService {
 public:
  ShellNotificationProvider(shell::App app, std::shared_ptr<InteractiveNotificationManager> manager,
                            std::shared_ptr<services::statsig::StatsigGateChecker> statsig,
                            NotificationClock clock = {});

  bool has_current_notification() override;
  bool should_show_current() override;
  rt::Task<NotificationResult> queue_notifications_for_upcoming_events(
      std::vector<apis::UserEventGroup> events, std::chrono::system_clock::time_point now) override;
  rt::Task<NotificationResult> show_meeting_detected_notification(
      meeting_detection::TrackedApplications app, std::optional<std::string> owner_name,
      std::optional<std::string> owner_process_id) override;
  rt::Task<NotificationResult> show_interactive(InteractiveNotificationPayload payload) override;
  rt::Task<NotificationResult> dismiss_interactive(std::optional<std::string> source) override;
  rt::Task<NotificationResult> resize_interactive(std::string id, std::uint32_t width, std::uint32_t height) override;
  NotificationResult emit_interactive_payload() override;
  void handle_router_ready() override;
  rt::Task<NotificationResult> show_report_ready_notification(std::string session_id, std::string title) override;
  rt::Task<NotificationResult> show_no_microphone_detected_notification() override;
  std::optional<std::string> meeting_detection_key(std::string_view card_id) override;

  // Starts one show-next step as a task of its own.
  void try_show_next();
  // One show-next step.
  rt::Task<void> show_next_async();
  // The next payload of `queue` that is still valid; stale ones are dropped
  // (and logged) on the way.
  static std::optional<InteractiveNotificationPayload> pop_next_valid(std::deque<InteractiveNotificationPayload>& queue,
                                                                      apis::UtcTime now, bool flow_active);
  // Whether a payload would be shown now.
  static bool is_still_valid(const InteractiveNotificationPayload& payload, apis::UtcTime now, bool flow_active);
  static InteractiveNotificationPayloadData build_join_and_start_payload_data(apis::UserEventGroup event,
                                                                             bool is_current_recording_active);
  // The emission log of join-and-start notifications.
  void log_notif_metadata(const InteractiveNotificationPayload& payload) const;

  // Creates the hidden notification panel (unless the window exists) and
  // starts the reposition loop once per process.
  static void init_notification_window(const shell::App& app);
  static void init_notification_reposition_loop(const shell::App& app);
  // The panel was ordered to the front: a reposition loop that rests while
  // the panel is hidden goes on ticking at once.
  static void panel_shown(const shell::App& app);

  const std::shared_ptr<InteractiveNotificationManager>& manager() const { return manager_; }
  apis::UtcTime utc_now() const;

 private:
  static rt::Task<void> run_show_next(ShellNotificationProvider self);
  static rt::Task<void> run_dismissal(ShellNotificationProvider self, std::shared_ptr<shell::WebviewWindow> window);
  static rt::Task<void> run_join_and_start(ShellNotificationProvider self, apis::UserEventGroup event,
                                           rt::Duration delay);
  bool recording_flow_active() const;

  shell::App app_;
  std::shared_ptr<InteractiveNotificationManager> manager_;
  std::shared_ptr<services::statsig::StatsigGateChecker> statsig_;
  NotificationClock clock_;
};

// The route of a kind: "/notifications/<kind text>".
std::string notification_route(NotificationType type);
inline constexpr const char* kIdleRoute = "/notifications/idle";

}  // namespace palvren::notifications
