// The PulseAudio backend and the capture producers against a real daemon:
// this program starts its own server in a private runtime folder, with two
// null sinks ("speakers", the default, and "mic_feed") and a remapped source
// "testmic" over mic_feed's monitor, and stops it by pid at the end.

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio/macos/microphone.hpp"
#include "audio/macos/system_audio_tap.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "runtime/runtime.hpp"
#include "support/deadline.hpp"

extern char** environ;

namespace palvren::platform::audio_devices {
namespace {

std::filesystem::path g_dir;
pid_t g_daemon = 0;
std::vector<pid_t> g_players;
std::string g_remap_module;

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

// Runs a command to its end; its output, or nullopt when it failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

void write_tone_wav(const std::filesystem::path& path, double hz, int seconds) {
  const std::uint32_t rate = 48000;
  const std::uint32_t frames = rate * seconds;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * i / rate));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
}

class PulseDaemon : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* base = std::getenv("PALVREN_TEST_TMP");
    std::filesystem::create_directories(base != nullptr ? base : "/tmp");
    std::string templ = (std::filesystem::path(base != nullptr ? base : "/tmp") / "pulse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    g_dir = templ;
    ::setenv("XDG_RUNTIME_DIR", g_dir.c_str(), 1);
    ::setenv("HOME", g_dir.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (g_dir / "pulse" / "native").string()).c_str(), 1);
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");
    g_daemon = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--load=module-native-protocol-unix"},
                     g_dir / "daemon.log");
    ASSERT_GT(g_daemon, 0);
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(30));
    while (!run("pactl info")) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the PulseAudio daemon did not answer";
      ::usleep(50000);
    }
    ASSERT_TRUE(run("pactl load-module module-null-sink sink_name=speakers"));
    ASSERT_TRUE(run("pactl load-module module-null-sink sink_name=mic_feed"));
    ASSERT_TRUE(run("pactl set-default-sink speakers"));
    auto remap = run("pactl load-module module-remap-source source_name=testmic master=mic_feed.monitor");
    ASSERT_TRUE(remap);
    g_remap_module = std::string(remap->substr(0, remap->find_first_of("\r\n")));
    write_tone_wav(g_dir / "440.wav", 440, 120);
    write_tone_wav(g_dir / "1000.wav", 1000, 120);
    g_players.push_back(spawn({"paplay", "-d", "mic_feed", (g_dir / "440.wav").string()}, g_dir / "play.log"));
    g_players.push_back(spawn({"paplay", "-d", "speakers", (g_dir / "1000.wav").string()}, g_dir / "play.log"));
  }
  void TearDown() override {
    for (pid_t p : g_players) stop(p);
    stop(g_daemon);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseDaemon);

std::shared_ptr<AudioDevices> connect() {
  auto devices = connect_pulse("Palvren");
  if (!devices) throw std::runtime_error(devices.error());
  return *devices;
}

// Power at `hz` relative to the signal's energy (Goertzel over one channel).
double tone_ratio(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t channel, double hz) {
  const std::size_t n = samples.size() / channels;
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = samples[i * channels + channel];
    energy += x * x;
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n) * 2;
  return energy > 0 ? power / (energy / n) : 0.0;
}

template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(5000);
  }
  return true;
}

struct Heard {
  std::vector<float> samples;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  bool rising = true;
};

// Runs `producer` until a second of audio arrived.
Heard listen(audio::AudioProducer& producer) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "pulse-test"});
  auto [tx, rx] = rt::mpsc::channel<audio::AudioPacket>(audio::kPacketChannelCapacity);
  auto started = runtime.block_on(producer.start(std::move(tx)));
  if (!started) throw std::runtime_error(started.error().display());
  Heard heard;
  std::uint64_t last = 0;
  const bool enough = eventually([&] {
    while (auto p = rx.try_recv()) {
      heard.channels = p->channels;
      heard.rate = p->sample_rate;
      if (p->timestamp_ns <= last) heard.rising = false;
      last = p->timestamp_ns;
      heard.samples.insert(heard.samples.end(), p->samples.begin(), p->samples.end());
    }
    return heard.channels > 0 && heard.samples.size() >= 48000 * heard.channels;
  });
  (void)runtime.block_on(producer.stop());
  if (!enough) throw std::runtime_error("not a second of audio");
  // The first packets may hold the stream's start-up silence: use the last second.
  heard.samples.erase(heard.samples.begin(), heard.samples.end() - 48000 * heard.channels);
  return heard;
}

TEST(PulseDevices, ListsSourcesWithoutMonitors) {
  auto devices = connect();
  EXPECT_EQ(devices->backend_name(), "pulse");
  const auto inputs = devices->input_devices();
  bool testmic = false;
  for (const auto& d : inputs) {
    EXPECT_EQ(d.unique_id.find(".monitor"), std::string::npos) << d.unique_id;
    if (d.unique_id == "testmic") testmic = !d.name.empty();
  }
  EXPECT_TRUE(testmic);
}

TEST(PulseDevices, TheMicrophoneProducerHearsItsTone) {
  auto devices = connect();
  audio::macos::MacMicrophoneProducer mic(std::string("testmic"), devices);
  const Heard heard = listen(mic);
  EXPECT_EQ(heard.rate, 48000u);
  EXPECT_EQ(heard.channels, 1u);
  EXPECT_TRUE(heard.rising);
  EXPECT_GT(tone_ratio(heard.samples, 1, 0, 440), 0.5);
  EXPECT_LT(tone_ratio(heard.samples, 1, 0, 1000), 0.05);
  EXPECT_TRUE(eventually([&] { return devices->live_objects() == 0; }));
}

TEST(PulseDevices, TheTapHearsTheDefaultOutput) {
  auto devices = connect();
  audio::macos::MacSystemAudioTapProducer tap(devices);
  const Heard heard = listen(tap);
  EXPECT_EQ(heard.rate, 48000u);
  EXPECT_EQ(heard.channels, 2u);
  EXPECT_TRUE(heard.rising);
  EXPECT_GT(tone_ratio(heard.samples, 2, 0, 1000), 0.5);
  EXPECT_LT(tone_ratio(heard.samples, 2, 0, 440), 0.05);
  EXPECT_EQ(devices->live_objects(), 0u);
}

TEST(PulseDevices, OurCaptureStreamShowsThisProcess) {
  auto devices = connect();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "pulse-test"});
  auto [tx, rx] = rt::mpsc::channel<audio::AudioPacket>(audio::kPacketChannelCapacity);
  audio::macos::MacMicrophoneProducer mic(std::string("testmic"), devices);
  ASSERT_TRUE(runtime.block_on(mic.start(std::move(tx))));
  auto outputs = run("pactl list source-outputs");
  ASSERT_TRUE(outputs);
  EXPECT_NE(outputs->find("application.process.id = \"" + std::to_string(::getpid()) + "\""), std::string::npos);
  EXPECT_NE(outputs->find("application.name = \"Palvren\""), std::string::npos);
  ASSERT_TRUE(runtime.block_on(mic.stop()));
}

TEST(PulseDevices, ReportsDefaultAndRemovalChanges) {
  auto devices = connect();
  std::mutex mutex;
  std::vector<DeviceChange> changes;
  devices->subscribe([&](const DeviceChange& c) {
    std::lock_guard lock(mutex);
    changes.push_back(c);
  });
  auto seen = [&](DeviceChange wanted) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(changes.begin(), changes.end(), wanted) != changes.end();
    });
  };
  ASSERT_TRUE(run("pactl set-default-source mic_feed.monitor"));
  EXPECT_TRUE(seen({DeviceChangeKind::DefaultInputChanged, "mic_feed.monitor"}));
  EXPECT_EQ(devices->default_input_id(), std::nullopt);  // a monitor is no input
  ASSERT_TRUE(run("pactl set-default-source testmic"));
  EXPECT_TRUE(seen({DeviceChangeKind::DefaultInputChanged, "testmic"}));
  EXPECT_EQ(devices->default_input_id(), std::optional<std::string>("testmic"));
  ASSERT_TRUE(run("pactl unload-module " + g_remap_module));
  EXPECT_TRUE(seen({DeviceChangeKind::Removed, "testmic"}));
  for (const auto& d : devices->input_devices()) EXPECT_NE(d.unique_id, "testmic");
}

}  // namespace
}  // namespace palvren::platform::audio_devices
