/*
 * Runs microphone-based meeting detection as two detached threads per start, joined by an
 * unbounded event channel. The first thread runs a detector made by the factory, which is handed
 * the sending end; the second takes events off the channel one at a time and runs each one's
 * handling to its end on the runtime. A run winds down in the same direction: a flag is set, the
 * detector returns and is destroyed, the channel closes, and the listener leaves its loop. mutex_
 * guards the thread count, the current run's flag and a weak reference to its detector, and is
 * released before a detector is called.
 */
#include "meeting_detector/meeting_detector_manager.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <thread>

#include "logging/log.hpp"
#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detector/platform_detector.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/notification_service.hpp"
#include "recording/recording_manager.hpp"
#include "runtime/runtime.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"

namespace palvren::meeting_detector {
namespace {

constexpr std::string_view kTarget = "services::background_services::meeting_detector_manager";
constexpr std::string_view kEventName = "desktop_meeting_detected";

// The unsigned char parameter matters: std::tolower is undefined for a negative value, which a
// non-ASCII byte has where char is signed.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A thread that cannot be created aborts the process. start has already counted both threads in
// live_threads_, and one that never ran would never count itself out.
template <class F>
void spawn_detached(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception&) {
    log::error(kTarget, "failed to spawn thread");
    std::abort();
  }
}

}  // namespace

MeetingDetectorManager::MeetingDetectorManager(std::shared_ptr<notifications::NotificationService> notifications,
                                               std::shared_ptr<meeting_detection::MicDetachMonitor> monitor,
                                               std::shared_ptr<mixpanel::MixpanelService> usage_events,
                                               std::shared_ptr<meeting_detection::MicMeetingPlatformHint> platform_hint,
                                               std::shared_ptr<shared::AppSettingsService> settings,
                                               rt::Runtime& runtime, DetectorFactory factory)
    : notifications_(std::move(notifications)),
      monitor_(std::move(monitor)),
      usage_events_(std::move(usage_events)),
      platform_hint_(std::move(platform_hint)),
      settings_(std::move(settings)),
      runtime_(runtime),
      factory_(std::move(factory)) {}

MeetingDetectorManager::~MeetingDetectorManager() = default;

std::shared_ptr<MeetingDetectorManager> MeetingDetectorManager::create(const shell::App& app,
                                                                       DetectorFactory factory) {
  if (!factory) factory = platform_detector_factory(app);
  return std::make_shared<MeetingDetectorManager>(
      app.state<notifications::NotificationService>(), app.state<recording::RecordingManager>()->mic_detach_monitor(),
      app.state<mixpanel::MixpanelService>(), app.state<meeting_detection::MicMeetingPlatformHint>(),
      app.state<shared::AppSettingsService>(), app.runtime(), std::move(factory));
}

void MeetingDetectorManager::thread_started() {
  std::lock_guard lock(mutex_);
  ++live_threads_;
}

void MeetingDetectorManager::thread_ended() {
  std::lock_guard lock(mutex_);
  --live_threads_;
  // A waiter re-checks the count on every notification, so the first of a run's two threads to end
  // does not release it.
  threads_cv_.notify_all();
}

bool MeetingDetectorManager::threads_ended() const {
  std::lock_guard lock(mutex_);
  return live_threads_ == 0;
}

bool MeetingDetectorManager::wait_threads_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate form returns the condition's value at the end, so a count that reaches zero
  // right at the limit still gives true, and a limit of zero is a plain check.
  return threads_cv_.wait_for(lock, limit, [this] { return live_threads_ == 0; });
}

void MeetingDetectorManager::stop() {
  {
    std::lock_guard lock(mutex_);
    if (run_stop_) run_stop_->store(true);
  }
  // Called after the lock's scope has closed, because wake takes mutex_ itself and std::mutex is
  // not recursive. The flag is set first, so the woken detector finds it set.
  wake();
}

void MeetingDetectorManager::wake() {
  std::shared_ptr<MeetingDetector> detector;
  {
    std::lock_guard lock(mutex_);
    // The strong reference keeps the detector alive through the call even if its thread finishes
    // meanwhile. Once the run's detector is destroyed this gives null and nothing is woken.
    detector = detector_.lock();
  }
  if (detector) detector->wake();
}

void MeetingDetectorManager::start(std::shared_ptr<BackgroundService> self, StopFlag stop,
                                   std::shared_ptr<services::background::PowerStateService> /*power*/) {
  // Both threads capture this pointer, so the manager stays alive until they have counted
  // themselves out, even when its owner lets go earlier.
  auto manager = std::dynamic_pointer_cast<MeetingDetectorManager>(self);
  if (!manager) manager = shared_from_this();
  if (!stop) stop = services::background::make_stop_flag();
  auto run_stop = services::background::make_stop_flag();
  auto [events_tx, events_rx] = rt::mpsc::unbounded_channel<MicActivityEvent>();
  std::shared_ptr<MeetingDetector> detector = factory_ ? factory_(std::move(events_tx)) : nullptr;
  std::shared_ptr<MeetingDetector> earlier;
  {
    std::lock_guard lock(mutex_);
    // An earlier run ends on its own flag, whatever the shared flag says now.
    if (run_stop_) run_stop_->store(true);
    earlier = detector_.lock();
    run_stop_ = run_stop;
    detector_ = detector;
    // Both threads are counted before either exists. If they counted themselves, threads_ended
    // could report true between this start and their first step.
    live_threads_ += 2;
  }
  if (earlier) earlier->wake();

  spawn_detached([manager, detector = std::move(detector), stop, run_stop]() mutable {
    // Without a detector the thread goes straight on to count itself out, so the total still
    // returns to zero.
    if (detector) detector->run(std::move(stop), std::move(run_stop));
    detector.reset();  // drops the sender: the listener ends after the queued events
    manager->thread_ended();
  });
  spawn_detached([manager, events_rx = std::move(events_rx)]() mutable {
    log::info(kTarget, "Meeting detection listener started.");
    while (auto event = events_rx.blocking_recv()) {
      auto handling = manager->on_mic_activity(std::move(*event));
      // A handling that throws costs only its own event. Left uncaught, the exception would leave
      // the thread's body and terminate the process.
      try {
        manager->runtime_.block_on(std::move(handling));
      } catch (const std::exception& e) {
        log::warn(kTarget, "[meeting-detector] event handling ended early: {}", e.what());
      }
    }
    log::info(kTarget, "Meeting detection listener stopped.");
    manager->thread_ended();
  });
}

rt::Task<void> MeetingDetectorManager::on_mic_activity(MicActivityEvent event) {
  if (monitor_) meeting_detection::MicDetachMonitor::on_mic_activity(monitor_, event);
  if (platform_hint_) platform_hint_->observe(event);
  if (event.kind != MicActivityEvent::Kind::Started) co_return;
  auto detected = event.detected();
  co_await on_meeting_detected(event.pid, std::move(detected));
}

rt::Task<void> MeetingDetectorManager::on_meeting_detected(std::uint32_t pid, DetectedApp app) {
  (void)pid;
  const std::string name = app.owner_name ? *app.owner_name : std::string(meeting_detection::display_name(app.app));
  log::info(kTarget, "Meeting detected: {} ({}) process_id={}", name, meeting_detection::slug(app.app),
            app.owner_process_id ? *app.owner_process_id : std::string("none"));
  // Recorded only for Other with both a name and an id. The id is lowered first, so
  // "Com.Example.App" goes in as "com.example.app", while the name keeps its spelling. A failure
  // is logged and the notification still follows.
  if (app.app == meeting_detection::TrackedApplications::Other && app.owner_name && app.owner_process_id && settings_) {
    auto recorded = settings_->record_known_meeting_app(
        shared::KnownMeetingApp{lower_ascii(*app.owner_process_id), *app.owner_name});
    if (!recorded) log::warn(kTarget, "[meeting-detector] failed to record known meeting app: {}", recorded.error());
  }
  if (notifications_) {
    auto request = notifications_->show_meeting_detected_notification(app.app, app.owner_name, app.owner_process_id);
    (void)co_await std::move(request);
  }
  // Tracked after the notification request has finished, so a request that throws skips this event
  // as well.
  if (usage_events_) {
    nlohmann::ordered_json properties;
    properties["platform"] = std::string(meeting_detection::slug(app.app));
    // A missing owner name becomes JSON null, so the key is present either way.
    properties["display_name"] = app.owner_name ? nlohmann::ordered_json(*app.owner_name) : nlohmann::ordered_json();
    usage_events_->track(mixpanel::native_event(kEventName), std::move(properties));
  }
}

}  // namespace palvren::meeting_detector
