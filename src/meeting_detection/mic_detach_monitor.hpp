#pragma once
// The microphone-release monitor of a recording: offers to stop when the
// meeting application lets go of the microphone, and lists the tracked
// applications that used the microphone during the recording.
//
// Until meeting detection exists it follows no microphone events: it keeps
// the recording flag and generation and reports no applications.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "meeting_detection/tracked_applications.hpp"
#include "notifications/notification_service.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"

namespace palvren::meeting_detection {

class MicDetachMonitor {
 public:
  // Takes the registered NotificationService and AppSettingsService (a
  // missing one ends the process, as every failed registry lookup does).
  static std::shared_ptr<MicDetachMonitor> create(const shell::App& app);

  void on_recording_started();
  void on_recording_ended();
  // Tracked applications that used the microphone during the current (or
  // last) recording, each once, in first-seen order.
  std::vector<TrackedApplications> session_detected_apps() const;

  bool recording_active() const;
  std::uint64_t generation() const;

 private:
  MicDetachMonitor(std::shared_ptr<notifications::NotificationService> notifications,
                   std::shared_ptr<shared::AppSettingsService> settings)
      : notifications_(std::move(notifications)), settings_(std::move(settings)) {}

  std::shared_ptr<notifications::NotificationService> notifications_;
  std::shared_ptr<shared::AppSettingsService> settings_;
  mutable std::mutex mutex_;
  bool recording_ = false;
  std::uint64_t generation_ = 0;
  std::vector<TrackedApplications> seen_;
};

}  // namespace palvren::meeting_detection
