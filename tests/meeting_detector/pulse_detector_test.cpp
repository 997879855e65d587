// Meeting detection against a real PulseAudio daemon that this program
// starts in a private runtime folder (one null source "mic") and stops by
// pid: a recording child makes the microphone run, is listed as a holder,
// and is announced as Zoom through a test row of the executable table.

#include <gtest/gtest.h>

#include <unistd.h>

#include "meeting_detector/detector.hpp"
#include "platform/audio_devices/pulse_hardware.hpp"
#include "platform/process_table/process_table.hpp"
#include "runtime/channel.hpp"
#include "support/deadline.hpp"
#include "support/pulse_daemon.hpp"

namespace palvren::meeting_detector {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio_devices;
namespace pt = platform::process_table;
using palvren::testing::run_command;
using palvren::testing::spawn_logged;
using palvren::testing::stop_child;

// One daemon serves both tests in the process, so what the first test loads into it (the mic2
// source) is not unloaded before the second one runs.
palvren::testing::PulseDaemon g_daemon;

class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(g_daemon.start("pulse-md", {"module-null-source source_name=mic"})); }
  void TearDown() override { g_daemon.stop(); }
};
// Registered during static initialization, so it is in place before the test runner starts.
// GoogleTest takes ownership of the environment, which must therefore not be deleted here. If
// SetUp fails its assertion, the tests do not run against a missing daemon.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

template <class F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(20s);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a thread that was not scheduled in time still sees a
  // condition that has come true meanwhile.
  return condition();
}

TEST(PulseMeetingDetection, ARecordingChildIsAnnouncedAndReleased) {
  auto table = std::make_shared<pt::LinuxProcessTable>();
  // Two rows because parecord is commonly installed as a link to pacat, so the child can show up
  // under either executable name.
  table->add_row({"pacat", "us.zoom.xos"});
  table->add_row({"parecord", "us.zoom.xos"});
  auto connected = audio::connect_pulse_hardware("meeting detection test", table);
  ASSERT_TRUE(connected) << connected.error();
  auto hardware = *connected;
  auto clock = rt::system_clock();

  {
    auto listener = create_mic_listener(hardware, clock);
    EXPECT_EQ(listener.receiver.recv_until(clock->now() + 1s).value, false);
    const auto listeners = hardware->registered_listeners();
    EXPECT_EQ(listeners, 3u);  // "mic" and the two system listeners

    const pid_t child = spawn_logged({"parecord", "-d", "mic", "--raw", "/dev/null"}, g_daemon.dir() / "child.log");
    ASSERT_GT(child, 0);
    // Lives outside the lambda so that a 50 ms window ending without a value leaves the last
    // reading alone. The polling stops at the first true.
    bool active = false;
    EXPECT_TRUE(eventually([&] {
      auto got = listener.receiver.recv_until(clock->now() + 50ms);
      if (got.outcome == ActivityReceiver::Outcome::Value) active = got.value;
      return active;
    }));
    std::vector<ProcessInfo> holders;
    // A failed listing and an empty one are both treated as "not yet" and tried again.
    EXPECT_TRUE(eventually([&] {
      auto listed = processes_using_input(*hardware);
      if (listed) holders = *listed;
      return !holders.empty();
    }));
    ASSERT_FALSE(holders.empty());
    EXPECT_EQ(holders[0].pid, child);
    EXPECT_EQ(holders[0].bundle_id, "us.zoom.xos");

    // A second source plugged in mid-run gets its listener.
    ASSERT_TRUE(run_command("pactl load-module module-null-source source_name=mic2"));
    // Counted from the number noted earlier: 3 listeners before, 4 once mic2 has its own. Polled,
    // since the new source is noticed some time after pactl returns.
    EXPECT_TRUE(eventually([&] { return hardware->registered_listeners() == listeners + 1; }));
    stop_child(child);
  }
  // The listener went out of scope with the block above, while the hardware is still held here;
  // its registrations must fall back to zero, those for mic2 included.
  EXPECT_TRUE(eventually([&] { return hardware->registered_listeners() == 0; }));
}

TEST(PulseMeetingDetection, TheDetectorSendsStartedAndStopped) {
  auto table = std::make_shared<pt::LinuxProcessTable>();
  table->add_row({"pacat", "us.zoom.xos"});
  table->add_row({"parecord", "us.zoom.xos"});
  auto hardware = *audio::connect_pulse_hardware("meeting detection test", table);
  DetectorPlatform platform;
  platform.hardware = hardware;
  platform.processes = table;
  platform.clock = rt::system_clock();
  platform.own_pid = static_cast<std::int32_t>(::getpid());
  auto [tx, rx] = rt::mpsc::unbounded_channel<MicActivityEvent>();
  auto detector = std::make_shared<MacosMeetingDetector>(platform, std::move(tx));
  auto stop_flag = services::background::make_stop_flag();
  // The lambda holds its own reference to the detector for as long as the thread runs. The second
  // flag is made in place and kept by nobody here, so this test asks for the end through stop_flag
  // only.
  std::thread thread([detector, stop_flag]() mutable { detector->run(stop_flag, services::background::make_stop_flag()); });

  // (A child that starts within the baseline is announced by the first resync.)
  std::this_thread::sleep_for(900ms);
  const pid_t child = spawn_logged({"parecord", "-d", "mic", "--raw", "/dev/null"}, g_daemon.dir() / "child.log");
  ASSERT_GT(child, 0);
  // Gives nullopt on a timeout, so a missing event fails the ASSERT_TRUE that follows instead of
  // hanging the test.
  auto next = [&]() -> std::optional<MicActivityEvent> {
    auto got = rx.blocking_recv_timeout(palvren::testing::scaled_deadline(20s));
    if (!got) return std::nullopt;
    return *got;
  };
  // Takes the very first event: anything sent ahead of Started would fail the checks below.
  auto started = next();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, MicActivityEvent::Kind::Started);
  EXPECT_EQ(started->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(started->app, meeting_detection::TrackedApplications::Zoom);
  stop_child(child);
  auto stopped = next();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, MicActivityEvent::Kind::Stopped);
  EXPECT_EQ(stopped->pid, static_cast<std::uint32_t>(child));
  // The flag is set before the wake so that the woken thread already finds it true. The join comes
  // before the listener count, which can then be read once, without polling.
  stop_flag->store(true);
  detector->wake();
  thread.join();
  EXPECT_EQ(hardware->registered_listeners(), 0u);
}

}  // namespace
}  // namespace palvren::meeting_detector
