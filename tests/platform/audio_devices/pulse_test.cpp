// The PulseAudio backend and the capture producers against a real daemon:
// this program starts its own server in a private runtime folder, with two
// null sinks ("speakers", the default, and "mic_feed") and a remapped source
// "testmic" over mic_feed's monitor, and stops it by pid at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <unistd.h>

#include "audio/macos/microphone.hpp"
#include "audio/macos/system_audio_tap.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "runtime/runtime.hpp"
#include "support/deadline.hpp"
#include "support/pulse_daemon.hpp"

namespace palvren::platform::audio_devices {
namespace {

using palvren::testing::run_command;
using palvren::testing::spawn_logged;
using palvren::testing::stop_child;

std::filesystem::path g_dir;
palvren::testing::PulseDaemon g_daemon;
std::vector<pid_t> g_players;
std::string g_remap_module;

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

class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(g_daemon.start("pulse"));
    g_dir = g_daemon.dir();
    ASSERT_TRUE(run_command("pactl load-module module-null-sink sink_name=speakers"));
    ASSERT_TRUE(run_command("pactl load-module module-null-sink sink_name=mic_feed"));
    ASSERT_TRUE(run_command("pactl set-default-sink speakers"));
    auto remap = run_command("pactl load-module module-remap-source source_name=testmic master=mic_feed.monitor");
    ASSERT_TRUE(remap);
    g_remap_module = std::string(remap->substr(0, remap->find_first_of("\r\n")));
    write_tone_wav(g_dir / "440.wav", 440, 120);
    write_tone_wav(g_dir / "1000.wav", 1000, 120);
    g_players.push_back(spawn_logged({"paplay", "-d", "mic_feed", (g_dir / "440.wav").string()}, g_dir / "play.log"));
    g_players.push_back(spawn_logged({"paplay", "-d", "speakers", (g_dir / "1000.wav").string()}, g_dir / "play.log"));
  }
  void TearDown() override {
    for (pid_t p : g_players) stop_child(p);
    g_daemon.stop();
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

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
  // Every capture time rising, on the host's monotonic clock (the clock
  // both producers stamp capture times on) and before the packet arrived.
  bool captured_on_the_host_clock = true;
};

std::uint64_t host_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Runs `producer` until a second of audio arrived; `while_running` is
// called then, before the producer stops.
Heard listen(audio::AudioProducer& producer, const std::function<void()>& while_running = nullptr) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "pulse-test"});
  auto [tx, rx] = rt::mpsc::channel<audio::AudioPacket>(audio::kPacketChannelCapacity);
  auto started = runtime.block_on(producer.start(std::move(tx)));
  if (!started) throw std::runtime_error(started.error().display());
  Heard heard;
  std::uint64_t last = 0;
  std::uint64_t last_capture = host_now_ns() - 2'000'000'000ULL;  // (a first buffer may reach back)
  const bool enough = eventually([&] {
    while (auto p = rx.try_recv()) {
      heard.channels = p->channels;
      heard.rate = p->sample_rate;
      if (p->timestamp_ns <= last) heard.rising = false;
      last = p->timestamp_ns;
      // (No buffer is stamped as captured after it was read, however much
      // had queued before the first read. The wall clock is decades away.)
      if (p->capture_time_ns <= last_capture || p->capture_time_ns > host_now_ns()) {
        heard.captured_on_the_host_clock = false;
      }
      last_capture = p->capture_time_ns;
      heard.samples.insert(heard.samples.end(), p->samples.begin(), p->samples.end());
    }
    return heard.channels > 0 && heard.samples.size() >= 48000 * heard.channels;
  });
  if (enough && while_running) while_running();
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
  EXPECT_TRUE(heard.captured_on_the_host_clock);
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
  EXPECT_TRUE(heard.captured_on_the_host_clock);
  EXPECT_GT(tone_ratio(heard.samples, 2, 0, 1000), 0.5);
  EXPECT_LT(tone_ratio(heard.samples, 2, 0, 440), 0.05);
  EXPECT_EQ(devices->live_objects(), 0u);
}

// The echo path's latencies from the daemon: the microphone's record stream
// and the sink whose monitor the system audio records (the default sink,
// "speakers", before a tap runs); a new default sink is reported as an
// output change.
TEST(PulseDevices, ReportsTheMicrophoneAndOutputLatencies) {
  auto devices = connect();
  std::mutex mutex;
  std::vector<DeviceChange> changes;
  devices->subscribe([&](const DeviceChange& c) {
    std::lock_guard lock(mutex);
    changes.push_back(c);
  });
  const std::uint32_t before_tap = devices->output_latency_ms();
  EXPECT_GT(before_tap, 0u);
  EXPECT_LT(before_tap, 5000u);

  // A source that buffers as a capture device does (the remapped monitor
  // of a null sink hands its audio over at once).
  auto source = run_command("pactl load-module module-null-source source_name=latent_mic");
  ASSERT_TRUE(source);
  const std::string source_module(source->substr(0, source->find_first_of("\r\n")));
  ASSERT_TRUE(eventually([&] {
    const auto inputs = devices->input_devices();
    return std::any_of(inputs.begin(), inputs.end(), [](const InputDevice& d) { return d.unique_id == "latent_mic"; });
  }));
  audio::macos::MacMicrophoneProducer mic(std::string("latent_mic"), devices);
  EXPECT_EQ(mic.latency_ms(), 0u);  // no session yet
  // What waits in the source's block varies with the moment of asking:
  // the most of a few readings.
  std::uint32_t input = 0;
  listen(mic, [&] {
    for (int i = 0; i < 5; ++i, ::usleep(7000)) input = std::max(input, mic.latency_ms());
  });
  ASSERT_TRUE(run_command("pactl unload-module " + source_module));
  audio::macos::MacSystemAudioTapProducer tap(devices);
  // Read again and again (as every microphone swap reads it), the same sink
  // answers as it did: what waits in its buffer at the moment of asking
  // does not move the echo canceller's delay.
  std::vector<std::uint32_t> readings;
  listen(tap, [&] {
    for (int i = 0; i < 12; ++i, ::usleep(3000)) readings.push_back(devices->output_latency_ms());
  });
  const std::uint32_t output = readings.front();
  std::printf("pulse latencies: microphone %u ms, output %u ms (before the tap %u ms), %zu readings of %zu the same\n",
              input, output, before_tap, static_cast<std::size_t>(std::count(readings.begin(), readings.end(), output)),
              readings.size());
  EXPECT_EQ(static_cast<std::size_t>(std::count(readings.begin(), readings.end(), output)), readings.size());
  EXPECT_GT(input, 0u);
  EXPECT_LT(input, 5000u);
  EXPECT_GT(output, 0u);
  EXPECT_LT(output, 5000u);

  ASSERT_TRUE(run_command("pactl set-default-sink mic_feed"));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return std::find(changes.begin(), changes.end(), DeviceChange{DeviceChangeKind::OutputChanged, "mic_feed"}) !=
           changes.end();
  }));
  ASSERT_TRUE(run_command("pactl set-default-sink speakers"));
}

TEST(PulseDevices, OurCaptureStreamShowsThisProcess) {
  auto devices = connect();
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .name = "pulse-test"});
  auto [tx, rx] = rt::mpsc::channel<audio::AudioPacket>(audio::kPacketChannelCapacity);
  audio::macos::MacMicrophoneProducer mic(std::string("testmic"), devices);
  ASSERT_TRUE(runtime.block_on(mic.start(std::move(tx))));
  auto outputs = run_command("pactl list source-outputs");
  ASSERT_TRUE(outputs);
  EXPECT_NE(outputs->find("application.process.id = \"" + std::to_string(::getpid()) + "\""), std::string::npos);
  EXPECT_NE(outputs->find("application.name = \"Palvren\""), std::string::npos);
  ASSERT_TRUE(runtime.block_on(mic.stop()));
}

// Backends connected while another client keeps changing a source (its
// events arrive during each backend's first read of the server) go on
// reporting changes afterwards: a source loaded later, and the default input
// moving to it.
TEST(PulseDevices, ConnectingDuringSourceEventsKeepsReportingChanges) {
  auto toggled = run_command("pactl load-module module-null-source source_name=toggled");
  ASSERT_TRUE(toggled);
  const std::string toggled_module(toggled->substr(0, toggled->find_first_of("\r\n")));
  const pid_t toggler = spawn_logged(
      {"sh", "-c", "while :; do pactl suspend-source toggled 1; pactl suspend-source toggled 0; done"},
      g_dir / "toggle.log");
  ASSERT_GT(toggler, 0);
  auto initial_default = run_command("pactl get-default-source");
  ASSERT_TRUE(initial_default);
  const std::string initial(initial_default->substr(0, initial_default->find_first_of("\r\n")));
  struct Watched {
    std::shared_ptr<AudioDevices> devices;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<DeviceChange>> changes = std::make_shared<std::vector<DeviceChange>>();
  };
  // Several connections: each first read is one more chance for an event
  // to land inside it.
  std::vector<Watched> watched(50);
  for (auto& w : watched) {
    w.devices = connect();
    w.devices->subscribe([mutex = w.mutex, changes = w.changes](const DeviceChange& c) {
      std::lock_guard lock(*mutex);
      changes->push_back(c);
    });
  }
  stop_child(toggler);

  auto late = run_command("pactl load-module module-null-source source_name=late_mic");
  ASSERT_TRUE(late);
  const std::string late_module(late->substr(0, late->find_first_of("\r\n")));
  ASSERT_TRUE(run_command("pactl set-default-source late_mic"));
  const DeviceChange wanted[] = {{DeviceChangeKind::Added, "late_mic"},
                                 {DeviceChangeKind::DefaultInputChanged, "late_mic"}};
  auto reported = [&](const Watched& w, const DeviceChange& change) {
    std::lock_guard lock(*w.mutex);
    return std::find(w.changes->begin(), w.changes->end(), change) != w.changes->end();
  };
  (void)eventually([&] {
    return std::all_of(watched.begin(), watched.end(), [&](const Watched& w) {
      return std::all_of(std::begin(wanted), std::end(wanted), [&](const DeviceChange& c) { return reported(w, c); });
    });
  });
  for (std::size_t i = 0; i < watched.size(); ++i) {
    for (const DeviceChange& change : wanted) {
      EXPECT_TRUE(reported(watched[i], change)) << "connection " << i << ", change " << static_cast<int>(change.kind);
    }
    EXPECT_EQ(watched[i].devices->default_input_id(), std::optional<std::string>("late_mic")) << "connection " << i;
  }
  watched.clear();
  ASSERT_TRUE(run_command("pactl set-default-source " + initial));
  ASSERT_TRUE(run_command("pactl unload-module " + late_module));
  ASSERT_TRUE(run_command("pactl unload-module " + toggled_module));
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
  ASSERT_TRUE(run_command("pactl set-default-source mic_feed.monitor"));
  EXPECT_TRUE(seen({DeviceChangeKind::DefaultInputChanged, "mic_feed.monitor"}));
  EXPECT_EQ(devices->default_input_id(), std::nullopt);  // a monitor is no input
  ASSERT_TRUE(run_command("pactl set-default-source testmic"));
  EXPECT_TRUE(seen({DeviceChangeKind::DefaultInputChanged, "testmic"}));
  EXPECT_EQ(devices->default_input_id(), std::optional<std::string>("testmic"));
  ASSERT_TRUE(run_command("pactl unload-module " + g_remap_module));
  EXPECT_TRUE(seen({DeviceChangeKind::Removed, "testmic"}));
  for (const auto& d : devices->input_devices()) EXPECT_NE(d.unique_id, "testmic");
}

}  // namespace
}  // namespace palvren::platform::audio_devices
