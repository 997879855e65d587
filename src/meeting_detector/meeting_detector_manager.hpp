#pragma once
// The background service that runs meeting detection while a user is signed
// in. Every start runs two threads: the detector, which turns microphone
// activity into Started/Stopped events, and the listener, which hands each
// event to the microphone-release monitor, then to the meeting-platform hint,
// and for a Started event records an unlisted meeting application, asks for
// the meeting-detected notification and sends "desktop_meeting_detected".
//
//   auto manager = MeetingDetectorManager::create(app);
//   manager->start(manager, stop_flag, power);     // sign-in
//   stop_flag->store(true);                         // sign-out
//   manager->wait_threads_ended(std::chrono::seconds(5));
//
// Each start owns a stop flag of its own besides the one it is given: a later
// start sets the earlier run's flag, so a quick sign-out and sign-in never
// leaves two detectors running, whatever happens to the shared flag.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detection/tracked_applications.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "services/background/manager.hpp"

namespace palvren::shell {
class App;
}
namespace palvren::rt {
class Runtime;
}
namespace palvren::notifications {
class NotificationService;
}
namespace palvren::mixpanel {
class MixpanelService;
}
namespace palvren::shared {
class AppSettingsService;
}
namespace palvren::meeting_detection {
class MicDetachMonitor;
}

namespace palvren::meeting_detector {

using meeting_detection::DetectedApp;
using meeting_detection::MicActivityEvent;
using services::background::StopFlag;

// A platform detector: runs until one of its stop flags is set (or its
// microphone listener goes away), sending events on the sender it was made
// with.
class MeetingDetector {
 public:
  virtual ~MeetingDetector() = default;
  // `stop` is the service's flag; `run_stop` the flag of this run alone.
  virtual void run(StopFlag stop, StopFlag run_stop) = 0;
  // One of the flags was set: the wait in progress (or the next one) ends
  // now instead of at its deadline, so that the run looks at the flags and
  // ends at once. Any thread; never blocks.
  virtual void wake() {}
};

// Makes the detector of one run.
using DetectorFactory = std::function<std::unique_ptr<MeetingDetector>(rt::mpsc::Sender<MicActivityEvent> events)>;

class MeetingDetectorManager final : public services::background::ExclusiveBackgroundService,
                                     public std::enable_shared_from_this<MeetingDetectorManager> {
 public:
  // `runtime` runs each event's handling (blocking entry from the listener
  // thread). An empty factory makes the platform detector over the
  // process's audio hardware, process table and accessibility elements.
  MeetingDetectorManager(std::shared_ptr<notifications::NotificationService> notifications,
                         std::shared_ptr<meeting_detection::MicDetachMonitor> monitor,
                         std::shared_ptr<mixpanel::MixpanelService> usage_events,
                         std::shared_ptr<meeting_detection::MicMeetingPlatformHint> platform_hint,
                         std::shared_ptr<shared::AppSettingsService> settings, rt::Runtime& runtime,
                         DetectorFactory factory = {});
  ~MeetingDetectorManager() override;

  // From the state registry: NotificationService, RecordingManager (its
  // release monitor), MixpanelService, MicMeetingPlatformHint and
  // AppSettingsService.
  static std::shared_ptr<MeetingDetectorManager> create(const shell::App& app, DetectorFactory factory = {});

  // Starts the two threads of a run and returns at once. `self` must hold
  // this manager. An earlier run still going is told to stop first.
  void start(std::shared_ptr<BackgroundService> self, StopFlag stop,
             std::shared_ptr<services::background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

  // Tells the current run to stop (its own flag); returns at once.
  void stop();
  // The shared flag was set: the current run's detector stops waiting.
  void wake() override;
  // No thread of any run is alive.
  bool threads_ended() const override;
  // Waits until threads_ended(), at most `limit`; returns threads_ended().
  bool wait_threads_ended(std::chrono::milliseconds limit) const override;

  // One event: the release monitor, the platform hint, then for Started
  // on_meeting_detected.
  rt::Task<void> on_mic_activity(MicActivityEvent event);
  rt::Task<void> on_meeting_detected(std::uint32_t pid, DetectedApp app);

 private:
  void thread_started();
  void thread_ended();

  std::shared_ptr<notifications::NotificationService> notifications_;
  std::shared_ptr<meeting_detection::MicDetachMonitor> monitor_;
  std::shared_ptr<mixpanel::MixpanelService> usage_events_;
  std::shared_ptr<meeting_detection::MicMeetingPlatformHint> platform_hint_;
  std::shared_ptr<shared::AppSettingsService> settings_;
  rt::Runtime& runtime_;
  DetectorFactory factory_;

  mutable std::mutex mutex_;
  mutable std::condition_variable threads_cv_;
  std::size_t live_threads_ = 0;  // guarded by mutex_
  StopFlag run_stop_;             // the current run's own flag; guarded by mutex_
  std::weak_ptr<MeetingDetector> detector_;  // the current run's; guarded by mutex_
};

}  // namespace palvren::meeting_detector
