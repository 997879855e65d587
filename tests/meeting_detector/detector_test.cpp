// The detector loop as a timing table on the manual clock.

#include "detector_fixture.hpp"

namespace palvren::meeting_detector {
namespace {

using namespace testing_support;
using T = meeting_detection::TrackedApplications;

TEST(DetectorTiming, SettleDelayByBestHolder) {
  const DetectorTiming timing;
  auto delay = [&](DetectedApps apps) { return settle_delay(timing, &apps); };
  auto entry = [](std::uint32_t pid, T app) { return std::pair{pid, DetectedApp{std::nullopt, std::nullopt, app}}; };
  EXPECT_EQ(settle_delay(timing, nullptr), timing.settle_unknown);
  EXPECT_EQ(delay({}), timing.settle_unknown);
  EXPECT_EQ(delay({entry(1, T::Unknown)}), timing.settle_unknown);
  EXPECT_EQ(delay({entry(1, T::Slack)}), timing.settle_chat);
  // The holders are ranked and one decides for all. Zoom outranks Slack, so the pair gets the
  // default delay, while in the next line Discord outranks Other and the pair gets the chat delay,
  // although Other alone gets the default.
  EXPECT_EQ(delay({entry(1, T::Slack), entry(2, T::Zoom)}), timing.settle_default);
  EXPECT_EQ(delay({entry(1, T::Discord), entry(2, T::Other)}), timing.settle_chat);
  EXPECT_EQ(delay({entry(1, T::Other)}), timing.settle_default);
}

// act runs on the test thread once the clock shows at_ms.
struct Step {
  std::int64_t at_ms;
  std::function<void(DetectorDriver&)> act;
};

// Steps must be in ascending time, with those at 0 first: they run before the detector starts.
struct TimingCase {
  const char* name;
  std::vector<Step> steps;
  std::int64_t until_ms;
  std::vector<TimedEvent> expected;
};

// Zoom is pid 100 (process object z), Slack 200 (s), Chrome 300 (c).
struct Holders {
  audio::ObjectId zoom, slack, chrome;
};
// A braced list is evaluated left to right, so the three processes are created in this fixed
// order. Changing it shifts the ids that the constants below rely on.
Holders holders(DetectorDriver& d) {
  return {d.holder(100, "us.zoom.xos"), d.holder(200, "com.tinyspeck.slackmacgap"), d.holder(300, "com.google.Chrome")};
}
// The object ids follow from the creation order in holders().
constexpr audio::ObjectId kZoom = 1000, kSlack = 1001, kChrome = 1002;

std::function<void(DetectorDriver&)> input(audio::ObjectId process, bool on) {
  return [process, on](DetectorDriver& d) { d.hardware->set_process_input(process, on, d.mic); };
}

TEST(DetectorLoop, TimingTable) {
  // Worked times: Zoom's input goes on at 2000 and is announced at 2500, and off at 30000 gives a
  // stop at 30500, so both edges take 500 ms. Slack needs 2500 ms, from 2000 to 4500, so letting
  // go at 3000 leaves nothing to announce. The flicker lasts 200 ms, from 5000 to 5200, and yields
  // neither a stop nor a second start.
  const std::vector<TimingCase> cases = {
      {"zoom call",
       {{2000, input(kZoom, true)}, {30000, input(kZoom, false)}},
       40000,
       {{2500, started(100, T::Zoom)}, {30500, stopped(100, T::Zoom)}}},
      {"slack huddle settles for 2.5 s",
       {{2000, input(kSlack, true)}},
       10000,
       {{4500, started(200, T::Slack)}}},
      {"slack leaves before the settle ends",
       {{2000, input(kSlack, true)}, {3000, input(kSlack, false)}},
       10000,
       {}},
      {"a flicker under the grace keeps the holder",
       {{2000, input(kZoom, true)}, {5000, input(kZoom, false)}, {5200, input(kZoom, true)}},
       10000,
       {{2500, started(100, T::Zoom)}}},
      {"a second application is announced by the next resync",
       {{2000, input(kZoom, true)}, {4000, input(kChrome, true)}},
       6000,
       {{2500, started(100, T::Zoom)}, {4500, started(300, T::Chrome)}}},
      {"holders present at the start are announced by the first resync",
       {{0, input(kZoom, true)}},
       3000,
       {{1750, started(100, T::Zoom)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorDriver d;
    holders(d);
    // No settle() after the steps at 0, since no detector thread is there yet to come to a wait.
    std::size_t next = 0;
    while (next < c.steps.size() && c.steps[next].at_ms == 0) c.steps[next++].act(d);
    d.start();
    for (; next < c.steps.size(); ++next) {
      d.advance_to(c.steps[next].at_ms);
      c.steps[next].act(d);
      // Lets the loop take in the change while the clock still shows the step's time.
      d.settle();
    }
    d.advance_to(c.until_ms);
    EXPECT_EQ(d.events, c.expected);
  }
}

TEST(DetectorLoop, ADeviceSwitchIsNoRelease) {
  DetectorDriver d;
  holders(d);
  // The headset's running state cannot be read: moving to it reads as off.
  const auto headset = d.hardware->add_device("headset");
  d.hardware->fail_read(headset, audio::kPropertyRunningSomewhere, audio::kStatusBadObject);
  d.start();
  d.advance_to(2000);
  d.hardware->set_process_input(kZoom, true, d.mic);
  d.advance_to(10000);
  d.hardware->set_process_input(kZoom, true, headset);  // Zoom stays in the call on the headset
  d.settle();
  // Ten seconds after the switch. Going by the timing table, a release would have been announced
  // at 10500.
  d.advance_to(20000);
  EXPECT_EQ(d.events, (std::vector<TimedEvent>{{2500, started(100, T::Zoom)}}));
}

TEST(DetectorLoop, AFailedOffEdgeSnapshotKeepsTheHolders) {
  DetectorDriver d;
  holders(d);
  d.start();
  d.advance_to(2000);
  d.hardware->set_process_input(kZoom, true, d.mic);
  d.advance_to(5000);
  // Set before the input goes off, so the off edge at 5000 finds no readable process list and
  // cannot tell who let go.
  d.hardware->fail_process_list(audio::kStatusUnspecified);
  d.hardware->set_process_input(kZoom, false);
  d.advance_to(8000);
  EXPECT_EQ(d.events, (std::vector<TimedEvent>{{2500, started(100, T::Zoom)}}));
  // The next working off edge announces it.
  d.hardware->fail_process_list(0);
  // Switches the device itself on and off, with no process taking input, to produce a fresh off
  // edge now that the list can be read.
  d.hardware->set_device_running(d.mic, true);
  d.advance_to(9000);
  d.hardware->set_device_running(d.mic, false);
  d.advance_to(12000);
  ASSERT_EQ(d.events.size(), 2u);
  EXPECT_EQ(d.events[1].event, stopped(100, T::Zoom));
}

TEST(DetectorLoop, TheFrontmostFallbackAnnouncesPidZeroAndStopsEverything) {
  DetectorDriver d;
  holders(d);
  d.processes->set_os_version(platform::os_version::Version{14, 1, 0});
  d.processes->set_frontmost(platform::process_table::FrontmostApplication{100, std::string("us.zoom.xos")});
  // The list fails from before the start, so Zoom is known only as the frontmost application and
  // its events carry pid 0 instead of 100. Unlike in the test above, the off edge is announced
  // although the list still fails.
  d.hardware->fail_process_list(audio::kStatusUnspecified);
  d.start();
  d.advance_to(2000);
  d.hardware->set_process_input(kZoom, true, d.mic);
  d.advance_to(5000);
  d.hardware->set_process_input(kZoom, false);
  d.advance_to(8000);
  EXPECT_EQ(d.events, (std::vector<TimedEvent>{{2500, started(0, T::Zoom)}, {5500, stopped(0, T::Zoom)}}));
}

TEST(DetectorLoop, TheStopFlagEndsTheLoopWhileEventsKeepComing) {
  DetectorDriver d;
  holders(d);
  d.start();
  d.advance_to(1000);
  d.stop->store(true);
  // A change event every 200 ms: no receive ever times out.
  for (std::int64_t t = 1200; t <= 2000 && !d.ended; t += 200) {
    d.advance_to(t);
    // Choosing the same default device again changes no listener but makes the listener send its
    // state once more.
    d.hardware->set_default_input(d.mic);
  }
  EXPECT_TRUE(d.ended_by_now());
  EXPECT_EQ(d.hardware->registered_listeners(), 0u);
}

TEST(DetectorLoop, TheStopFlagEndsAnIdleLoopWithinASecond) {
  DetectorDriver d;
  d.start();
  d.advance_to(1000);
  // This run has no holders and no device changes, so the loop can notice the flag only when the
  // clock reaches one of its deadlines.
  d.run_stop->store(true);
  d.advance_to(2750);
  EXPECT_TRUE(d.ended_by_now());
}

}  // namespace
}  // namespace palvren::meeting_detector
