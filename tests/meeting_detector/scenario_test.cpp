// A scenario file end to end on the manual clock: Zoom takes the microphone
// at 2 s, a recording starts at 10 s, Zoom releases it at 40 s.

#include <gtest/gtest.h>

#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detector/platform_detector.hpp"
#include "platform/scenario/scenario.hpp"
#include "runtime/runtime.hpp"
#include "service_fakes.hpp"
#include "zoom_call_scenario.hpp"
#include "support/deadline.hpp"

namespace palvren::meeting_detector {
namespace {

using namespace std::chrono_literals;
namespace sc = platform::scenario;



template <class F>
bool eventually(F condition) {
  // Measured in real time although the test runs on a manual clock: this waits for other threads
  // to finish work, which takes no manual time.
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(10s);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

TEST(ScenarioTest, AZoomCallDuringARecording) {
  auto clock = std::make_shared<rt::ManualClock>();
  // The runtime gets the same manual clock as the detector, so timers on both sides move only when
  // the test advances it.
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .clock = clock}};
  auto recorded = std::make_shared<Recorded>();
  auto notifications = std::make_shared<FakeNotifications>(recorded);
  auto settings = std::make_shared<FakeSettings>(recorded);
  auto hint = std::make_shared<meeting_detection::MicMeetingPlatformHint>();
  auto monitor = meeting_detection::MicDetachMonitor::create(notifications, settings, runtime, [] { return true; });

  auto scenario = sc::Scenario::parse(testing::kZoomCallScenario);
  ASSERT_TRUE(scenario) << scenario.error();
  // Tells the test when the detector has gone to sleep and until which moment, which is what makes
  // it possible to step the clock without racing it.
  auto waits = std::make_shared<WaitMonitor>();
  DetectorPlatform platform;
  platform.hardware = (*scenario)->hardware();
  platform.processes = (*scenario)->processes();
  platform.elements = (*scenario)->elements();
  platform.trust = (*scenario)->trust();
  platform.clock = clock;
  platform.waits = waits;
  platform.own_pid = 1;
  auto manager = std::make_shared<MeetingDetectorManager>(notifications, monitor, std::make_shared<FakeUsage>(recorded),
                                                          hint, settings, runtime, detector_factory(platform));
  (*scenario)->start(clock);
  auto stop = services::background::make_stop_flag();
  manager->start(manager, stop, nullptr);

  // Moves the clock while the detector sleeps, never past `ms`.
  auto advance_to = [&](std::int64_t ms) {
    const auto target = rt::TimePoint{} + std::chrono::milliseconds(ms);
    // Goes from one sleep deadline to the next rather than jumping. With a target of 2000 ms and a
    // reported deadline of 500 ms, the clock first moves to 500, the detector does its work, and
    // the loop asks again.
    while (clock->now() < target) {
      auto deadline = waits->wait_idle(palvren::testing::scaled_deadline(10000ms));
      // A failure here returns from the lambda only; the test body carries on after the call.
      ASSERT_TRUE(deadline);
      // The smaller of deadline and target keeps the clock from overshooting. A deadline already
      // behind the clock would give a negative step, so it is raised to zero and the loop simply
      // asks again.
      clock->advance(std::max(rt::Duration::zero(), std::min(*deadline, target) - clock->now()));
    }
    // Waits once more after the target is reached, so that whatever was due at that moment has
    // been handled before the caller goes on.
    ASSERT_TRUE(waits->wait_idle(palvren::testing::scaled_deadline(10000ms)));
  };

  advance_to(2000);  // Zoom starts: announced after the 500 ms settle
  // The change reaches the listener on the hardware's own threads: let them
  // deliver it before the clock moves on.
  (*scenario)->hardware()->settle();
  advance_to(10000);
  ASSERT_TRUE(eventually([&] { return hint->current() == T::Zoom; }));
  // Usage event and notification are both awaited, so the checks below do not depend on which one
  // is recorded first.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorded->mutex);
    return !recorded->usage.empty() && !recorded->calls.empty();
  }));
  {
    std::lock_guard lock(recorded->mutex);
    // The text is slug, name and id; the two dashes say that neither a name nor an id was passed.
    EXPECT_EQ(recorded->calls, std::vector<std::string>{"zoom|-|-"});
    ASSERT_EQ(recorded->usage.size(), 1u);
    EXPECT_EQ(recorded->usage[0].first, "desktop_meeting_detected");
    EXPECT_EQ(recorded->usage[0].second, (nlohmann::json{{"platform", "zoom"}, {"display_name", nullptr}}));
  }
  monitor->on_recording_started();
  advance_to(40000);  // Zoom releases; the release is believed 500 ms later
  (*scenario)->hardware()->settle();
  advance_to(40500);
  ASSERT_TRUE(eventually([&] { return !hint->current().has_value(); }));
  // The prompt waits one second on the same clock.
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() >= 2; }));
  EXPECT_TRUE(recorded->interactive.empty());
  // The clock stands at 40500 ms, so the prompt is due at 41500: nothing may show at 41499, and
  // the last millisecond brings it. The wait for the pending timers has to come first, because a
  // timer armed after this advance would count its second from the later time.
  clock->advance(999ms);
  EXPECT_TRUE(recorded->interactive.empty());
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(recorded->mutex);
    return recorded->interactive.size() == 1;
  }));
  EXPECT_EQ(recorded->interactive[0].notification_type, notif::NotificationType::MeetingEndDetected);
  EXPECT_EQ(recorded->interactive[0].data.detected_platform, "zoom");
  EXPECT_EQ(recorded->interactive[0].data.detached_app, "Zoom");
  // Still the single announcement from the start of the call: neither the release nor the prompt
  // has added another.
  EXPECT_EQ(recorded->calls.size(), 1u);

  stop->store(true);
  // A sleeping detector may need its deadline to pass before it sees the flag, so the clock is
  // moved up to each one. No deadline within 100 ms just uses up a round; after ten rounds the
  // wait below decides.
  for (int i = 0; i < 10 && !manager->threads_ended(); ++i) {
    auto deadline = waits->wait_idle(100ms);
    if (deadline) clock->advance(std::max(rt::Duration::zero(), *deadline - clock->now()));
  }
  EXPECT_TRUE(manager->wait_threads_ended(palvren::testing::scaled_deadline(10000ms)));
  EXPECT_EQ((*scenario)->hardware()->registered_listeners(), 0u);
}

TEST(ScenarioTest, ABadFileIsRefusedWithItsFault) {
  // Each text is valid JSON with one fault, and the whole message is compared, so rewording an
  // error in the parser means changing it here too. The last case also checks that the refused
  // value is quoted back.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "scenario is not a JSON object"},
      {R"({"processes": [{"name": "x"}]})", "a process needs an integer \"pid\""},
      {R"({"timeline": [{"input_starts": 1}]})", "every step needs a non-negative \"at_ms\""},
      {R"({"os_version": "fourteen"})", "unreadable \"os_version\": fourteen"},
  };
  for (const auto& [json, error] : cases) {
    auto parsed = sc::Scenario::parse(json);
    ASSERT_FALSE(parsed) << json;
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace palvren::meeting_detector
