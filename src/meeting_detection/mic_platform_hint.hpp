#pragma once
// Which meeting platform holds the microphone: the meeting clients and
// browsers that hold it now, the one that most recently started last.
// Meeting detection writes it from its microphone events; diarization reads
// the last entry to pick the meeting client to read.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "meeting_detection/tracked_applications.hpp"

namespace palvren::meeting_detection {

// An application started or stopped using the microphone.
struct MicActivityEvent {
  enum class Kind { Started, Stopped };
  Kind kind = Kind::Started;
  std::uint32_t pid = 0;
  TrackedApplications app = TrackedApplications::Unknown;
  std::optional<std::string> owner_name;
  std::optional<std::string> owner_process_id;  // Started only

  static MicActivityEvent started(std::uint32_t pid, DetectedApp app) {
    return MicActivityEvent{Kind::Started, pid, app.app, std::move(app.owner_name), std::move(app.owner_process_id)};
  }
  static MicActivityEvent stopped(std::uint32_t pid, TrackedApplications app, std::optional<std::string> owner_name) {
    return MicActivityEvent{Kind::Stopped, pid, app, std::move(owner_name), std::nullopt};
  }
  // The holder of a Started event.
  DetectedApp detected() const { return DetectedApp{owner_name, owner_process_id, app}; }
  bool operator==(const MicActivityEvent&) const = default;
};

class MicMeetingPlatformHint {
 public:
  struct Entry {
    std::set<std::uint32_t> pids;  // never empty while listed
    TrackedApplications app;
    bool operator==(const Entry&) const = default;
  };

  // Started (meeting platforms only): the application's entry moves to the
  // end with the pid added. Stopped: the pid leaves the application's entry;
  // entries left without a pid are removed.
  void observe(const MicActivityEvent& event);
  // The application of the last entry; nullopt when none holds the
  // microphone.
  std::optional<TrackedApplications> current() const;
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace palvren::meeting_detection
