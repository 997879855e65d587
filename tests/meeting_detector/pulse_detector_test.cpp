// Meeting detection against a real PulseAudio daemon that this program
// starts in a private runtime folder (one null source "mic") and stops by
// pid: a recording child makes the microphone run, is listed as a holder,
// and is announced as Zoom through a test row of the executable table.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "meeting_detector/detector.hpp"
#include "platform/audio_devices/pulse_hardware.hpp"
#include "platform/process_table/process_table.hpp"
#include "runtime/channel.hpp"
#include "support/deadline.hpp"

extern char** environ;

namespace palvren::meeting_detector {
namespace {

using namespace std::chrono_literals;
namespace audio = platform::audio_devices;
namespace pt = platform::process_table;

std::filesystem::path g_dir;
pid_t g_daemon = 0;

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

bool run_ok(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class PulseDaemon : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = std::getenv("PALVREN_TEST_TMP");
    const std::filesystem::path root = base != nullptr ? base : "/tmp";
    std::filesystem::create_directories(root);
    std::string templ = (root / "pulse-md-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    g_dir = templ;
    ::setenv("XDG_RUNTIME_DIR", g_dir.c_str(), 1);
    ::setenv("HOME", g_dir.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (g_dir / "pulse" / "native").string()).c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("PULSE_SOURCE");
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(60s);
    for (;;) {
      g_daemon = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                        "--load=module-native-protocol-unix", "--load=module-null-source source_name=mic"},
                       g_dir / "daemon.log");
      ASSERT_GT(g_daemon, 0);
      bool exited = false;
      while (!run_ok("pactl info")) {
        int status = 0;
        if (::waitpid(g_daemon, &status, WNOHANG) == g_daemon) {
          exited = true;
          g_daemon = 0;
          break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the PulseAudio daemon did not answer";
        ::usleep(50000);
      }
      if (!exited) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the PulseAudio daemon keeps exiting";
    }
  }
  void TearDown() override {
    stop(g_daemon);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseDaemon);

template <class F>
bool eventually(F condition) {
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(20s);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(PulseMeetingDetection, ARecordingChildIsAnnouncedAndReleased) {
  auto table = std::make_shared<pt::LinuxProcessTable>();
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

    const pid_t child = spawn({"parecord", "-d", "mic", "--raw", "/dev/null"}, g_dir / "child.log");
    ASSERT_GT(child, 0);
    bool active = false;
    EXPECT_TRUE(eventually([&] {
      auto got = listener.receiver.recv_until(clock->now() + 50ms);
      if (got.outcome == ActivityReceiver::Outcome::Value) active = got.value;
      return active;
    }));
    std::vector<ProcessInfo> holders;
    EXPECT_TRUE(eventually([&] {
      auto listed = processes_using_input(*hardware);
      if (listed) holders = *listed;
      return !holders.empty();
    }));
    ASSERT_FALSE(holders.empty());
    EXPECT_EQ(holders[0].pid, child);
    EXPECT_EQ(holders[0].bundle_id, "us.zoom.xos");

    // A second source plugged in mid-run gets its listener.
    ASSERT_TRUE(run_ok("pactl load-module module-null-source source_name=mic2"));
    EXPECT_TRUE(eventually([&] { return hardware->registered_listeners() == listeners + 1; }));
    stop(child);
  }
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
  std::thread thread([detector, stop_flag]() mutable { detector->run(stop_flag, services::background::make_stop_flag()); });

  // (A child that starts within the baseline is announced by the first resync.)
  std::this_thread::sleep_for(900ms);
  const pid_t child = spawn({"parecord", "-d", "mic", "--raw", "/dev/null"}, g_dir / "child.log");
  ASSERT_GT(child, 0);
  auto next = [&]() -> std::optional<MicActivityEvent> {
    auto got = rx.blocking_recv_timeout(palvren::testing::scaled_deadline(20s));
    if (!got) return std::nullopt;
    return *got;
  };
  auto started = next();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->kind, MicActivityEvent::Kind::Started);
  EXPECT_EQ(started->pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(started->app, meeting_detection::TrackedApplications::Zoom);
  stop(child);
  auto stopped = next();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, MicActivityEvent::Kind::Stopped);
  EXPECT_EQ(stopped->pid, static_cast<std::uint32_t>(child));
  stop_flag->store(true);
  thread.join();
  EXPECT_EQ(hardware->registered_listeners(), 0u);
}

}  // namespace
}  // namespace palvren::meeting_detector
