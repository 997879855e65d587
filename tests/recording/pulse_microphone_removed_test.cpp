// A recording over the PulseAudio backend whose microphone goes away: this
// program starts its own server in a private runtime folder with two
// microphones ("testmic" playing 440 Hz and "othermic" playing 660 Hz, each a
// remapped source over a null sink's monitor) and a default output
// ("speakers", 1 kHz), and stops it by pid at the end. The server moves the
// recording's stream to the other microphone when the first one's module is
// unloaded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio/macos/m4a_fixtures.hpp"
#include "audio/macos/recorder.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "platform/capture_permissions/capture_permissions.hpp"
#include "recording/recorder_over_devices.hpp"
#include "recording/recording_fixture.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_home.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording {
namespace {

namespace devices = platform::audio_devices;
using palvren::testing::run_command;
using palvren::testing::spawn_logged;
using palvren::testing::stop_child;

std::filesystem::path g_dir;
palvren::testing::PulseDaemon g_daemon;
std::vector<pid_t> g_players;
std::string g_testmic_module;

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

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(g_daemon.start("pulse-rec"));
    g_dir = g_daemon.dir();
    for (const char* sink : {"speakers", "mic_feed", "other_feed"}) {
      ASSERT_TRUE(run_command(std::string("pactl load-module module-null-sink sink_name=") + sink));
    }
    ASSERT_TRUE(run_command("pactl set-default-sink speakers"));
    auto testmic = run_command(
        "pactl load-module module-remap-source source_name=testmic master=mic_feed.monitor "
        "source_properties=device.description=TestMic");
    ASSERT_TRUE(testmic);
    g_testmic_module = first_line(*testmic);
    ASSERT_TRUE(run_command(
        "pactl load-module module-remap-source source_name=othermic master=other_feed.monitor "
        "source_properties=device.description=OtherMic"));
    ASSERT_TRUE(run_command("pactl set-default-source testmic"));
    write_tone_wav(g_dir / "440.wav", 440, 120);
    write_tone_wav(g_dir / "660.wav", 660, 120);
    write_tone_wav(g_dir / "1000.wav", 1000, 120);
    g_players.push_back(spawn_logged({"paplay", "-d", "mic_feed", (g_dir / "440.wav").string()}, g_dir / "play.log"));
    g_players.push_back(spawn_logged({"paplay", "-d", "other_feed", (g_dir / "660.wav").string()}, g_dir / "play.log"));
    g_players.push_back(spawn_logged({"paplay", "-d", "speakers", (g_dir / "1000.wav").string()}, g_dir / "play.log"));
  }
  void TearDown() override {
    for (pid_t p : g_players) stop_child(p);
    g_daemon.stop();
  }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

TEST(PulseRecording, AMicrophoneWhoseSourceIsUnloadedHandsTheRecordingToTheOther) {
  auto connected = devices::connect_pulse("Palvren");
  ASSERT_TRUE(connected) << connected.error();
  std::shared_ptr<devices::AudioDevices> layer = *connected;
  std::shared_ptr<audio::macos::MacosPlatformRecorder> recorder;
  palvren::testing::TempHome home;
  testing::RecordingApp app(
      {.home = home.path(), .platform = palvren::testing::recorder_over(layer, home.path(), &recorder)});
  // The runtime is driven here until `done` holds (real time: the server
  // delivers audio at its own pace).
  auto until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(std::chrono::seconds(60));
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      app.runtime().poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  auto frames = [&] {
    auto stats = app.run(recorder->pipeline_stats());
    return stats ? stats->frames_processed : 0;
  };

  // Started on the runtime without moving its clock: the microphone's open
  // limit is on that clock, and the device opens on a thread.
  auto start = app.runtime().spawn(app.manager().start_recording(app.params(), std::nullopt));
  ASSERT_TRUE(until([&] { return start.is_finished(); }));
  ASSERT_TRUE(layer->input_devices().size() == 2u);
  ASSERT_EQ(app.events().events("recording-state-changed").size(), 1u);
  EXPECT_EQ(app.events().events("recording-state-changed")[0].payload["Recording"]["params"]["microphone"]["id"],
            "testmic");
  ASSERT_TRUE(until([&] { return frames() >= 800; }));  // 8 s: past the drift controller's warm-up

  const std::size_t mark = app.logs().lines().size();
  ASSERT_TRUE(run_command("pactl set-default-source othermic"));
  ASSERT_TRUE(run_command("pactl unload-module " + g_testmic_module));
  ASSERT_TRUE(until([&] { return app.events().events("recording-state-changed").size() >= 2; }));
  const std::uint64_t swapped_at = frames();
  ASSERT_TRUE(until([&] { return frames() >= swapped_at + 800; }));

  // The page is told which microphone records now.
  const auto events = app.events().events("recording-state-changed");
  ASSERT_EQ(events.size(), 2u);
  const auto& microphone = events[1].payload["Recording"]["params"]["microphone"];
  EXPECT_EQ(microphone["id"], "othermic");
  EXPECT_EQ(microphone["name"], "OtherMic");
  EXPECT_EQ(microphone["isSelected"], true);

  // One drift reset, at the new device; corrections stay on.
  const auto lines = app.logs().lines();
  auto after = [&](std::string_view text) {
    return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(after("[MacRecorder] Microphone \"TestMic\" (testmic) was removed; recording continues with \"OtherMic\" "
                  "(othermic)"),
            1)
      << app.logs().all();
  EXPECT_EQ(after("[Processor] Drift baselines set: "), 1) << app.logs().all();
  EXPECT_EQ(after("disabling corrections"), 0) << app.logs().all();

  auto stopped = app.run(app.manager().stop_recording(false, std::nullopt));
  ASSERT_TRUE(stopped) << stopped.error().display();

  // The file holds the other microphone's tone after the swap.
  auto pcm = platform::media::read_audio_file(stopped->path);
  ASSERT_TRUE(pcm) << pcm.error();
  const auto total = static_cast<std::size_t>(audio::macos::testing::frames_of(*pcm));
  ASSERT_GT(total, 48000u * 12);
  const std::size_t from = total - 48000 * 5, to = total - 48000;
  auto power = [&](double hz) {
    return audio::macos::testing::tone_power(*pcm, 0, hz, from, to) + audio::macos::testing::tone_power(*pcm, 1, hz, from, to);
  };
  EXPECT_GT(power(660), 100 * power(300));
  EXPECT_GT(power(1000), 100 * power(300));
  EXPECT_LT(power(440), power(660) / 100);
}

}  // namespace
}  // namespace palvren::recording
