#pragma once
// The meeting detector: microphone on/off edges from the listener become
// Started/Stopped announcements of the applications holding it. After an on
// edge it waits a settle delay chosen by the most important holder, then
// announces every holder not announced yet; while the microphone stays on it
// re-synchronises about once a second; an off edge (after a grace period)
// announces the holders that are gone. Every wait runs on the given clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "meeting_detector/attribution.hpp"
#include "meeting_detector/meeting_detector_manager.hpp"
#include "meeting_detector/mic_listener.hpp"

namespace palvren::meeting_detector {

struct DetectorTiming {
  rt::Duration baseline = std::chrono::milliseconds(750);
  rt::Duration receive_timeout = std::chrono::seconds(1);
  rt::Duration resync_period = std::chrono::seconds(1);
  rt::Duration settle_default = std::chrono::milliseconds(500);
  rt::Duration settle_chat = std::chrono::milliseconds(2500);
  rt::Duration settle_unknown = std::chrono::milliseconds(750);
  rt::Duration off_grace = std::chrono::milliseconds(500);
};

// What a detector runs on.
struct DetectorPlatform {
  std::shared_ptr<platform::audio_devices::AudioHardware> hardware;
  std::shared_ptr<platform::process_table::ProcessTable> processes;
  std::shared_ptr<platform::accessibility::ElementSource> elements;
  std::shared_ptr<platform::accessibility::AccessibilityTrust> trust;
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<WaitMonitor> waits;  // may be null
  DetectorTiming timing;
  std::int32_t own_pid = 0;
  // Reports the fatal end of the loop (the listener went away).
  std::function<void(std::string_view message)> report_failure;
  // What must live as long as the platform (a scenario's timeline).
  std::shared_ptr<void> keep_alive;
};

// The settle delay after an on edge for the holders of a snapshot (none:
// the snapshot failed).
rt::Duration settle_delay(const DetectorTiming& timing, const DetectedApps* holders);
// Rank of the best-holder choice; nullopt for Unknown.
std::optional<int> holder_rank(TrackedApplications app);

class MacosMeetingDetector final : public MeetingDetector {
 public:
  MacosMeetingDetector(DetectorPlatform platform, rt::mpsc::Sender<MicActivityEvent> events);
  void run(StopFlag stop, StopFlag run_stop) override;
  void wake() override;

  void sync_notified_with_current(std::int32_t own_pid);
  void emit_all_stopped(const std::optional<std::set<std::uint32_t>>& still_holding);
  const std::map<std::uint32_t, DetectedApp>& notified() const { return notified_; }

 private:
  void send(MicActivityEvent event);

  DetectorPlatform platform_;
  ProcessAttribution attribution_;
  rt::mpsc::Sender<MicActivityEvent> event_tx_;
  std::map<std::uint32_t, DetectedApp> notified_;
  std::mutex wake_mutex_;
  bool woken_ = false;                      // guarded by wake_mutex_
  std::function<void()> interrupt_waits_;  // the running listener's; guarded by wake_mutex_
};

}  // namespace palvren::meeting_detector
