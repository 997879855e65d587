// The manager's handling of one event, its threads per start, and the
// microphone-release monitor on the manual clock.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/deadline.hpp"
#include "support/log_capture.hpp"
#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detector/detector.hpp"
#include "meeting_detector/platform_detector.hpp"
#include "meeting_detector/meeting_detector_manager.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/notification_service.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"
#include "platform/process_table/process_table.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"
#include "service_fakes.hpp"

namespace palvren::meeting_detector {
namespace {

using namespace std::chrono_literals;
using meeting_detection::MicDetachMonitor;
using meeting_detection::MicMeetingPlatformHint;

// Everything a manager or monitor test needs, wired to one Recorded. The members build on those
// above them: the fakes need recorded, and monitor needs the fakes and the runtime. The monitor's
// callback holds this, so a Harness must stay where it was created.
struct Harness {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // With no worker threads and a manual clock, work proceeds only when handle() or wait() drives
  // the runtime from the test.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .clock = clock}};
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
  std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>(recorded);
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>(recorded);
  std::shared_ptr<MicMeetingPlatformHint> hint = std::make_shared<MicMeetingPlatformHint>();
  // Read through the callback when the monitor asks, so a script can still change it after the
  // monitor exists.
  bool attributes = true;
  std::shared_ptr<MicDetachMonitor> monitor =
      MicDetachMonitor::create(notifications, settings, runtime, [this] { return attributes; });

  // The default empty factory is enough for tests that call on_mic_activity() directly and never
  // start a detector.
  std::shared_ptr<MeetingDetectorManager> manager(DetectorFactory factory = {}) {
    return std::make_shared<MeetingDetectorManager>(notifications, monitor, std::make_shared<FakeUsage>(recorded), hint,
                                                    settings, runtime, std::move(factory));
  }
  // Takes the event through the manager and returns when its task is done, so expectations can
  // follow at once. event() below goes straight to the monitor and leaves the manager out.
  void handle(MeetingDetectorManager& m, MicActivityEvent event) {
    auto task = m.on_mic_activity(std::move(event));
    runtime.block_on(std::move(task));
  }
  void event(MicActivityEvent e) { MicDetachMonitor::on_mic_activity(monitor, std::move(e)); }
  // Moves the manual clock and polls what falls due, so ten minutes of a recording cost no real
  // time.
  void wait(rt::Duration d) { rt::testing::advance_and_poll(runtime, *clock, d); }
};
struct ManagerFixture : ::testing::Test, Harness {};

TEST_F(ManagerFixture, AStartedHolderGoesToTheMonitorAndTheHintBeforeItIsAnnounced) {
  auto m = manager();
  monitor->on_recording_started();
  // These expectations run inside the announcement, so they see the hint and the monitor as they
  // stand at that moment. Checked after handle() they would hold in whichever order the manager
  // worked. The check of calls below proves that the announcement took place.
  recorded->on_meeting_detected = [&] {
    EXPECT_EQ(hint->current(), T::Zoom);
    EXPECT_EQ(monitor->session_detected_apps(), std::vector<T>{T::Zoom});
  };
  handle(*m, MicActivityEvent::started(100, DetectedApp{std::nullopt, std::nullopt, T::Zoom}));
  // The parts are platform, display name and bundle identifier, with a dash for one that is
  // absent.
  EXPECT_EQ(recorded->calls, std::vector<std::string>{"zoom|-|-"});
  ASSERT_EQ(recorded->usage.size(), 1u);
  EXPECT_EQ(recorded->usage[0].first, "desktop_meeting_detected");
  // A missing name is sent as an explicit null; the key is not left out.
  EXPECT_EQ(recorded->usage[0].second, (nlohmann::json{{"platform", "zoom"}, {"display_name", nullptr}}));
  EXPECT_TRUE(recorded->known.empty());
}

TEST_F(ManagerFixture, AnOtherHolderIsRecordedAsAKnownApplication) {
  auto m = manager();
  handle(*m, MicActivityEvent::started(7, DetectedApp{std::string("Web Ex"), std::string("Com.Cisco.WebEx"), T::Other}));
  // The bundle identifier is lower-cased for the list of known applications, while the
  // announcement in the next line keeps the spelling of the event.
  EXPECT_EQ(recorded->known, (std::vector<shared::KnownMeetingApp>{{"com.cisco.webex", "Web Ex"}}));
  EXPECT_EQ(recorded->calls, std::vector<std::string>{"other|Web Ex|Com.Cisco.WebEx"});
  EXPECT_EQ(recorded->usage[0].second, (nlohmann::json{{"platform", "other"}, {"display_name", "Web Ex"}}));
  // Without a bundle identifier nothing is recorded.
  handle(*m, MicActivityEvent::started(8, DetectedApp{std::string("Tool"), std::nullopt, T::Other}));
  EXPECT_EQ(recorded->known.size(), 1u);
}

TEST_F(ManagerFixture, AStoppedHolderOnlyUpdatesTheMonitorAndTheHint) {
  auto m = manager();
  handle(*m, MicActivityEvent::started(100, DetectedApp{std::nullopt, std::nullopt, T::Zoom}));
  handle(*m, MicActivityEvent::stopped(100, T::Zoom, std::nullopt));
  EXPECT_EQ(hint->current(), std::nullopt);
  // Both counts stem from the start, so the stop added neither an announcement nor a usage record.
  EXPECT_EQ(recorded->calls.size(), 1u);
  EXPECT_EQ(recorded->usage.size(), 1u);
}

// Sends its events, then runs until one of its flags is set.
class ScriptedDetector final : public MeetingDetector {
 public:
  // The manager owns the detector, so the test follows it through the shared counter: running goes
  // up on entry to run() and down on leaving it.
  ScriptedDetector(rt::mpsc::Sender<MicActivityEvent> tx, std::vector<MicActivityEvent> events,
                   std::shared_ptr<std::atomic<int>> running)
      : tx_(std::move(tx)), events_(std::move(events)), running_(std::move(running)) {}
  void run(StopFlag stop, StopFlag run_stop) override {
    running_->fetch_add(1);
    // The events go out before the first look at the flags, so even a run that is stopped straight
    // away has sent its script.
    for (auto& e : events_) (void)tx_.try_send(e);
    while (!stop->load() && !run_stop->load()) std::this_thread::sleep_for(1ms);
    running_->fetch_sub(1);
  }

 private:
  rt::mpsc::Sender<MicActivityEvent> tx_;
  std::vector<MicActivityEvent> events_;
  std::shared_ptr<std::atomic<int>> running_;
};

TEST_F(ManagerFixture, EachStartRunsItsOwnDetectorAndALaterStartEndsTheEarlierOne) {
  // The harness's runtime has no workers and would not handle events while the test thread waits,
  // so this test brings one with a worker.
  rt::Runtime threaded{rt::RuntimeOptions{.worker_threads = 1}};
  auto running = std::make_shared<std::atomic<int>>(0);
  auto m = std::make_shared<MeetingDetectorManager>(
      notifications, monitor, std::make_shared<FakeUsage>(recorded), hint, settings, threaded,
      [running](rt::mpsc::Sender<MicActivityEvent> tx) -> std::unique_ptr<MeetingDetector> {
        return std::make_unique<ScriptedDetector>(
            std::move(tx), std::vector{MicActivityEvent::started(100, DetectedApp{std::nullopt, std::nullopt, T::Zoom})},
            running);
      });
  // Sign-in, a quick sign-out whose flag the next sign-in would clear, and
  // a sign-in again: only the second run stays.
  auto first = services::background::make_stop_flag();
  // The first flag is never set, here or by the manager, as the last expectation checks. The
  // second start() alone has to end the first run.
  m->start(m, first, nullptr);
  auto second = services::background::make_stop_flag();
  m->start(m, second, nullptr);
  const auto until = std::chrono::steady_clock::now() + testing::scaled_deadline(10000ms);
  while (std::chrono::steady_clock::now() < until) {
    // The fakes are written from other threads, so calls is read under the mutex, which is
    // released again on each pass.
    std::lock_guard lock(recorded->mutex);
    // Two calls mean that both runs have sent their event; a count of at most one then means that
    // one of them has left run().
    if (recorded->calls.size() == 2 && running->load() <= 1) break;
  }
  EXPECT_LE(running->load(), 1);
  EXPECT_FALSE(m->threads_ended());
  // The second run obeys the flag it was started with, and with it the last detector thread ends.
  second->store(true);
  EXPECT_TRUE(m->wait_threads_ended(testing::scaled_deadline(10000ms)));
  EXPECT_EQ(running->load(), 0);
  EXPECT_EQ(recorded->calls.size(), 2u);  // both runs announced what they saw
  EXPECT_FALSE(first->load());
}

// The platform detector on real time, over a simulated microphone.
struct RealTimeDetector {
  // Shared with the detector, so the test can watch its waits and switch the microphone while it
  // runs.
  std::shared_ptr<WaitMonitor> waits = std::make_shared<WaitMonitor>();
  std::shared_ptr<platform::audio_devices::SimulatedAudioHardware> hardware =
      std::make_shared<platform::audio_devices::SimulatedAudioHardware>();
  platform::audio_devices::ObjectId mic = hardware->add_device("built-in");

  DetectorFactory factory(DetectorTiming timing) const {
    // The variable does not hide the namespace of the same name, because a name in front of :: is
    // looked up only among namespaces, types and templates.
    DetectorPlatform platform;
    platform.hardware = hardware;
    platform.processes = std::make_shared<platform::process_table::SimulatedProcessTable>();
    platform.elements = *platform::accessibility::simulated_elements(R"({"processes": {}})");
    platform.trust = std::make_shared<platform::accessibility::SimulatedAccessibilityTrust>(true);
    platform.clock = rt::system_clock();
    platform.waits = waits;
    // Overrides whatever baseline the caller put into timing.
    timing.baseline = 0ms;
    platform.timing = timing;
    return detector_factory(platform);
  }
  // Until the detector sleeps in a wait that ends `beyond` from now or later.
  bool sleeps_beyond(rt::Duration beyond) const {
    // Polls because the detector may first pass through shorter waits, and wait_idle() reports
    // those too. With a time-out of an hour and beyond at 30 minutes, the long wait still
    // qualifies when it is seen a little late.
    const auto until = std::chrono::steady_clock::now() + testing::scaled_deadline(10000ms);
    while (std::chrono::steady_clock::now() < until) {
      const auto deadline = waits->wait_idle(100ms);
      if (deadline && *deadline > rt::system_clock()->now() + beyond) return true;
      // Keeps the loop from spinning while the detector sits in a wait that ends too soon to
      // count.
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// A receive wait that would last an hour: a stop ends the run at once,
// whichever way it comes (the run's own flag through stop(), or the shared
// flag with the manager's wake()).
TEST_F(ManagerFixture, AStopEndsTheDetectorsWaitAtOnce) {
  for (const bool shared_flag : {false, true}) {
    SCOPED_TRACE(shared_flag ? "shared flag and wake" : "stop");
    rt::Runtime threaded{rt::RuntimeOptions{.worker_threads = 1}};
    RealTimeDetector real;
    DetectorTiming timing;
    timing.receive_timeout = std::chrono::hours(1);
    auto m = std::make_shared<MeetingDetectorManager>(notifications, monitor, std::make_shared<FakeUsage>(recorded), hint,
                                                      settings, threaded, real.factory(timing));
    auto stop = services::background::make_stop_flag();
    m->start(m, stop, nullptr);
    // The stop has to arrive during the long wait. Sent earlier, it could be noticed between two
    // waits, and the test would pass without any wait being cut short.
    ASSERT_TRUE(real.sleeps_beyond(std::chrono::minutes(30)));
    if (shared_flag) {
      // The flag must be set before wake(). Storing it ends no wait, and a detector woken first
      // could find it still clear and go back to sleep for the hour.
      stop->store(true);
      m->wake();
    } else {
      m->stop();
    }
    // The limit lies far below the hour, so a wait that ran to its own deadline would fail here.
    EXPECT_TRUE(m->wait_threads_ended(testing::scaled_deadline(10000ms)));
  }
}

// While no microphone runs the detector sleeps until one does (or a stop
// comes), not from one receive time-out to the next; while one runs the
// time-outs pace its resynchronisations as before.
TEST_F(ManagerFixture, AnIdleDetectorOnRealTimeSleepsUntilTheMicrophoneChanges) {
  rt::Runtime threaded{rt::RuntimeOptions{.worker_threads = 1}};
  RealTimeDetector real;
  DetectorTiming timing;
  // Short on purpose: a wait reaching more than 30 minutes ahead then shows that the idle detector
  // does not use this time-out.
  timing.receive_timeout = 20ms;
  timing.resync_period = 20ms;
  timing.settle_unknown = 10ms;
  auto m = std::make_shared<MeetingDetectorManager>(notifications, monitor, std::make_shared<FakeUsage>(recorded), hint,
                                                    settings, threaded, real.factory(timing));
  m->start(m, services::background::make_stop_flag(), nullptr);
  ASSERT_TRUE(real.sleeps_beyond(std::chrono::minutes(30)));
  // With waits of 20 ms the second that follows would add about 50 sleeps; the count must not
  // change at all.
  const auto idle_from = real.waits->sleeps();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(real.waits->sleeps(), idle_from) << "an idle detector woke for its time-outs";

  real.hardware->set_device_running(real.mic, true);
  const auto active_from = real.waits->sleeps();
  std::this_thread::sleep_for(1s);
  // About 50 time-outs of 20 ms fit into the second. Asking for 10 leaves room for a slow machine
  // and still tells pacing from a single long sleep.
  EXPECT_GE(real.waits->sleeps() - active_from, 10u) << "an active detector waits one time-out at a time";
  m->stop();
  EXPECT_TRUE(m->wait_threads_ended(testing::scaled_deadline(10000ms)));
}

// ---- the release monitor ---------------------------------------------------------------

struct MonitorCase {
  const char* name;
  std::function<void(ManagerFixture&)> script;
  std::vector<std::pair<std::string, std::string>> prompts;  // (detected_platform, detached_app)
};

// The optional name is what a prompt shows for the application, as the case with Zoom Workplace
// checks.
MicActivityEvent start_of(std::uint32_t pid, T app, std::optional<std::string> name = {}) {
  return MicActivityEvent::started(pid, DetectedApp{std::move(name), std::nullopt, app});
}
MicActivityEvent stop_of(std::uint32_t pid, T app) { return MicActivityEvent::stopped(pid, app, std::nullopt); }

using MonitorTable = ManagerFixture;

TEST_F(MonitorTable, PromptsAfterTheRelease) {
  using Fixture = Harness;
  // Each case is checked twice: lines against the log, which carries the reason for the prompt,
  // and the script's result against the notifications, written as platform/application.
  struct Case {
    const char* name;
    // The prompt lines in the log, with their reasons.
    std::vector<std::string> lines;
    std::function<std::vector<std::string>(Fixture&)> script;
  };
  // A prompt needs one of two reasons. Zoom holding 6 of 10 minutes is 60 %, over half, so it
  // prompts although Chrome still holds the microphone; 4 of 10 is 40 %, and with Chrome holding
  // neither reason applies. Teams holds only 2 of 10, or 20 %, but nobody else is left, so the
  // release by all applications counts.
  const std::vector<Case> cases = {
      {"zoom held the whole recording",
       {"[mic-detach] Zoom stayed detached for 1s (held the mic for >50% of the recording); prompting to stop"},
       [](Fixture& f) {
         // Zoom holds the microphone before the recording begins, and its share is still that of
         // the whole recording.
         f.event(start_of(100, T::Zoom));
         f.monitor->on_recording_started();
         f.wait(10min);
         f.event(stop_of(100, T::Zoom));
         // Pins the delay to exactly one second: nothing after 999 ms, the prompt with the next
         // one.
         f.wait(999ms);
         EXPECT_TRUE(f.recorded->interactive.empty());
         f.wait(1ms);
         return std::vector<std::string>{"zoom/Zoom"};
       }},
      {"teams joined late, all released",
       {"[mic-detach] Microsoft Teams stayed detached for 1s (all meeting apps released the mic); prompting to stop"},
       [](Fixture& f) {
         f.monitor->on_recording_started();
         f.wait(8min);
         f.event(start_of(200, T::Teams));
         f.wait(2min);
         f.event(stop_of(200, T::Teams));
         f.wait(2s);
         return std::vector<std::string>{"teams/Microsoft Teams"};
       }},
      {"zoom comes back within a second",
       {},
       [](Fixture& f) {
         f.event(start_of(100, T::Zoom));
         f.monitor->on_recording_started();
         f.wait(1min);
         f.event(stop_of(100, T::Zoom));
         f.wait(500ms);
         // Zoom returns under another pid, 500 ms after the release. That calls the prompt off, so
         // the return is matched by application and not by process.
         f.event(start_of(101, T::Zoom));
         f.wait(2s);
         return std::vector<std::string>{};
       }},
      {"zoom 6 of 10 minutes while chrome holds",
       {"[mic-detach] Zoom Workplace stayed detached for 1s (held the mic for >50% of the recording); prompting to stop"},
       [](Fixture& f) {
         f.event(start_of(300, T::Chrome));
         f.monitor->on_recording_started();
         f.wait(4min);
         f.event(start_of(100, T::Zoom, "Zoom Workplace"));
         f.wait(6min);
         // The stop carries no name, so the one in the prompt comes from the start event.
         f.event(stop_of(100, T::Zoom));
         f.wait(2s);
         return std::vector<std::string>{"zoom/Zoom Workplace"};
       }},
      {"zoom 4 of 10 minutes while chrome holds",
       {},
       [](Fixture& f) {
         f.event(start_of(300, T::Chrome));
         f.monitor->on_recording_started();
         f.wait(6min);
         f.event(start_of(100, T::Zoom));
         f.wait(4min);
         f.event(stop_of(100, T::Zoom));
         f.wait(2s);
         return std::vector<std::string>{};
       }},
      {"one of two zoom processes stops",
       {},
       [](Fixture& f) {
         f.event(start_of(100, T::Zoom));
         f.event(start_of(101, T::Zoom));
         f.monitor->on_recording_started();
         f.wait(1min);
         // Process 100 still holds the microphone for Zoom, so the application has not let go.
         f.event(stop_of(101, T::Zoom));
         f.wait(2s);
         return std::vector<std::string>{};
       }},
      {"outside a recording",
       {},
       [](Fixture& f) {
         // The same start and stop as in the first case, but no recording was started, so there is
         // nothing to prompt for.
         f.event(start_of(100, T::Zoom));
         f.wait(1min);
         f.event(stop_of(100, T::Zoom));
         f.wait(2s);
         return std::vector<std::string>{};
       }},
      {"the setting is off",
       {},
       [](Fixture& f) {
         f.settings->end_detected = false;
         f.event(start_of(100, T::Zoom));
         f.monitor->on_recording_started();
         f.wait(1min);
         f.event(stop_of(100, T::Zoom));
         f.wait(2s);
         return std::vector<std::string>{};
       }},
      {"the recording stops within the delay",
       {},
       [](Fixture& f) {
         f.event(start_of(100, T::Zoom));
         f.monitor->on_recording_started();
         f.wait(1min);
         f.event(stop_of(100, T::Zoom));
         f.wait(500ms);
         // Comes halfway through the one-second delay, so the prompt already pending has to be
         // dropped.
         f.monitor->on_recording_stopped();
         f.wait(2s);
         return std::vector<std::string>{};
       }},
      {"no attribution on this system",
       {},
       [](Fixture& f) {
         // Without attribution no prompt comes, although Zoom held the microphone for the whole
         // minute. The list of the session's applications is still kept, as checked below.
         f.attributes = false;
         f.event(start_of(100, T::Zoom));
         f.monitor->on_recording_started();
         f.wait(1min);
         f.event(start_of(300, T::Chrome));
         f.event(stop_of(100, T::Zoom));
         f.wait(2s);
         EXPECT_EQ(f.monitor->session_detected_apps(), (std::vector<T>{T::Zoom, T::Chrome}));
         return std::vector<std::string>{};
       }},
  };
  for (const auto& [name, lines, script] : cases) {
    SCOPED_TRACE(name);
    palvren::testing::ScopedLogCapture logs;
    // A harness of its own for each case, not the fixture's, so that no holder, recording or
    // pending timer carries over.
    Harness f;
    const auto expected = script(f);
    std::vector<std::string> prompt_lines;
    for (const auto& line : logs->lines()) {
      const auto at = line.find("[mic-detach] ");
      // Cuts off whatever the logger puts in front of the tag, and passes over the monitor's lines
      // that announce no prompt.
      if (at != std::string::npos && line.find("prompting") != std::string::npos) prompt_lines.push_back(line.substr(at));
    }
    EXPECT_EQ(prompt_lines, lines);
    std::vector<std::string> got;
    for (const auto& p : f.recorded->interactive) {
      EXPECT_EQ(p.notification_type, notif::NotificationType::MeetingEndDetected);
      // False even in the scripts where the recording is still going on when the prompt appears.
      EXPECT_FALSE(p.data.is_current_recording_active);
      got.push_back(p.data.detected_platform.value_or("") + "/" + p.data.detached_app.value_or(""));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(MonitorTable, SessionAppsInFirstSeenOrder) {
  event(start_of(100, T::Zoom));
  monitor->on_recording_started();
  event(start_of(300, T::Chrome));
  // An Unknown holder never enters the list, and the second Zoom process in the next line adds no
  // second entry.
  event(start_of(400, T::Unknown));
  event(start_of(101, T::Zoom));
  monitor->on_recording_stopped();
  // The list outlives the end of the recording. Zoom comes first because it already held the
  // microphone when the recording began.
  EXPECT_EQ(monitor->session_detected_apps(), (std::vector<T>{T::Zoom, T::Chrome}));
  event(stop_of(100, T::Zoom));
  event(stop_of(101, T::Zoom));
  monitor->on_recording_started();
  // A new recording starts its list from those still holding. Both Zoom processes have stopped, so
  // only Chrome is left; the Unknown holder is passed over again.
  EXPECT_EQ(monitor->session_detected_apps(), std::vector<T>{T::Chrome});
}

}  // namespace
}  // namespace palvren::meeting_detector
