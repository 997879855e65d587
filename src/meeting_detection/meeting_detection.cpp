#include <algorithm>
#include <array>

#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detection/tracked_applications.hpp"

namespace palvren::meeting_detection {
void MicMeetingPlatformHint::observe(const MicActivityEvent& event) {
  std::lock_guard lock(mutex_);
  if (event.kind == MicActivityEvent::Kind::Started) {
    if (!is_meeting_platform(event.app)) return;
    Entry entry{{}, event.app};
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.app == event.app; });
    if (it != entries_.end()) {
      entry = std::move(*it);
      entries_.erase(it);
    }
    entry.pids.insert(event.pid);
    entries_.push_back(std::move(entry));
    return;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.app == event.app; });
  if (it != entries_.end()) it->pids.erase(event.pid);
  std::erase_if(entries_, [](const Entry& e) { return e.pids.empty(); });
}

std::optional<TrackedApplications> MicMeetingPlatformHint::current() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back().app;
}

std::vector<MicMeetingPlatformHint::Entry> MicMeetingPlatformHint::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::shared_ptr<MicDetachMonitor> MicDetachMonitor::create(const shell::App& app) {
  return std::shared_ptr<MicDetachMonitor>(new MicDetachMonitor(app.state<notifications::NotificationService>(),
                                                                app.state<shared::AppSettingsService>()));
}

void MicDetachMonitor::on_recording_started() {
  std::lock_guard lock(mutex_);
  recording_ = true;
  seen_.clear();
  ++generation_;
}

void MicDetachMonitor::on_recording_ended() {
  std::lock_guard lock(mutex_);
  recording_ = false;
  ++generation_;
}

std::vector<TrackedApplications> MicDetachMonitor::session_detected_apps() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool MicDetachMonitor::recording_active() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

std::uint64_t MicDetachMonitor::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace palvren::meeting_detection
