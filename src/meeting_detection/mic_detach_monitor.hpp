#pragma once
// The microphone-release monitor of a recording: offers to stop when the
// meeting application lets go of the microphone, and lists the tracked
// applications that used the microphone during the recording.
//
// It follows meeting detection's microphone events and the recording
// manager's start and stop. When a meeting application that held the
// microphone during the recording releases it, and either no application
// seen during the recording still holds it or the released one held it for
// more than half of the recording, a prompt task waits one second, checks
// that nothing changed (a generation counter) and asks for a
// "meeting-end-detected" notification naming the application.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detection/tracked_applications.hpp"
#include "notifications/notification_service.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"

namespace palvren::rt {
class Runtime;
}

namespace palvren::meeting_detection {

class MicDetachMonitor : public std::enable_shared_from_this<MicDetachMonitor> {
 public:
  // Takes the registered NotificationService and AppSettingsService (a
  // missing one ends the process, as every failed registry lookup does).
  static std::shared_ptr<MicDetachMonitor> create(const shell::App& app);
  // `runtime` runs the prompt tasks; its clock is the monitor's clock.
  // `attributes` answers whether the system attributes microphone use to
  // processes (read at every recording start).
  static std::shared_ptr<MicDetachMonitor> create(std::shared_ptr<notifications::NotificationService> notifications,
                                                  std::shared_ptr<shared::AppSettingsService> settings,
                                                  rt::Runtime& runtime, std::function<bool()> attributes);

  // One microphone event of meeting detection; may start a prompt task.
  static void on_mic_activity(const std::shared_ptr<MicDetachMonitor>& self, MicActivityEvent event);
  void on_recording_started();
  void on_recording_stopped();
  void on_recording_ended() { on_recording_stopped(); }
  // Tracked applications that used the microphone during the current (or
  // last) recording, each once, in first-seen order.
  std::vector<TrackedApplications> session_detected_apps() const;

  bool recording_active() const;
  std::uint64_t generation() const;
  std::optional<TrackedApplications> pending_prompt_app() const;

  static constexpr std::string_view kReasonAllReleased = "all meeting apps released the mic";
  static constexpr std::string_view kReasonOverHalf = "held the mic for >50% of the recording";

 private:
  MicDetachMonitor(std::shared_ptr<notifications::NotificationService> notifications,
                   std::shared_ptr<shared::AppSettingsService> settings, rt::Runtime& runtime,
                   std::function<bool()> attributes)
      : notifications_(std::move(notifications)),
        settings_(std::move(settings)),
        runtime_(runtime),
        attributes_(std::move(attributes)) {}

  rt::Task<void> notify_subscribers_of_app_detaching_from_mic(std::uint64_t generation, TrackedApplications app,
                                                             bool over_half);
  bool app_held_locked(TrackedApplications app) const;

  std::shared_ptr<notifications::NotificationService> notifications_;
  std::shared_ptr<shared::AppSettingsService> settings_;
  rt::Runtime& runtime_;
  std::function<bool()> attributes_;

  mutable std::mutex mutex_;
  std::vector<TrackedApplications> seen_apps_;
  std::optional<rt::TimePoint> recording_started_at_;
  std::map<std::uint32_t, TrackedApplications> holders_;
  std::map<TrackedApplications, rt::TimePoint> held_since_;
  std::map<TrackedApplications, std::string> owner_names_;
  std::uint64_t generation_ = 0;
  bool recording_active_ = false;
  std::optional<TrackedApplications> pending_prompt_app_;
};

}  // namespace palvren::meeting_detection
