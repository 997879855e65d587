// The simulated device layer: the device list with its change events, and
// capture that stops when its device is unplugged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio_devices/simulated.hpp"
#include "support/temp_home.hpp"
#include "support/test_switches.hpp"

namespace palvren::platform::audio_devices {
namespace {

TEST(SimulatedDevices, ReportsPluggingUnpluggingAndTheDefault) {
  SimulatedAudioDevices devices;
  std::vector<DeviceChange> changes;
  // The layer has to notify at a point where its own methods can be called again, since this
  // listener reads the device list from inside the callback.
  devices.subscribe([&](const DeviceChange& c) {
    changes.push_back(c);
    (void)devices.input_devices();  // listeners may call back in
  });
  // The final true makes the device the default, so this one call yields two events, Added and
  // then DefaultInputChanged. "b" is added without it and yields Added alone.
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::silence(), true);
  devices.add_device({"b", "B", DeviceType::External}, SimulatedSignal::silence());
  devices.set_default_input("b");
  // Removing the default promotes no other device: "a" is still listed, yet there is no default.
  // The event tells this as an empty id, default_input_id() as nullopt.
  devices.remove_device("b");
  EXPECT_EQ(changes, (std::vector<DeviceChange>{{DeviceChangeKind::Added, "a"},
                                                {DeviceChangeKind::DefaultInputChanged, "a"},
                                                {DeviceChangeKind::Added, "b"},
                                                {DeviceChangeKind::DefaultInputChanged, "b"},
                                                {DeviceChangeKind::Removed, "b"},
                                                {DeviceChangeKind::DefaultInputChanged, ""}}));
  EXPECT_EQ(devices.input_devices(), (std::vector<InputDevice>{{"a", "A", DeviceType::Microphone}}));
  EXPECT_EQ(devices.default_input_id(), std::nullopt);
}

TEST(SimulatedDevices, InputDeviceListingCountsEveryInput) {
  SimulatedAudioDevices devices;
  EXPECT_EQ(list_input_devices(devices), std::vector<std::uint32_t>{});
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::silence());
  devices.add_device({"b", "B", DeviceType::External}, SimulatedSignal::silence());
  EXPECT_EQ(list_input_devices(devices), (std::vector<std::uint32_t>{1, 2}));
}

TEST(SimulatedDevices, CaptureDeliversUntilUnpluggedAndCountsItsSession) {
  SimulatedAudioDevices devices;
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::sine(1000, 0.5f, 16000, 1), true);
  std::vector<std::size_t> sizes;
  // Without a device id the default input is opened, here "A". The callback writes to sizes, which
  // is declared before session and so is destroyed after it.
  auto session = devices.open_capture(std::nullopt, {}, [&](const media::SampleBuffer& b) {
    sizes.push_back(b.data->data_length());
    EXPECT_EQ(b.format->stream->sample_rate, 16000.0);
  });
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->device_name(), "A");
  EXPECT_EQ(devices.live_objects(), 1u);
  // The count is in frames of a 48 kHz clock, not of the device's 16 kHz: 960 are 20 ms, or 320
  // device frames. A buffer of 160 mono float frames at 4 bytes each gives the 640 below.
  devices.pull(960);  // two 10 ms buffers of 160 frames
  EXPECT_EQ(sizes, (std::vector<std::size_t>{640, 640}));
  devices.remove_device("a");
  // The session outlives its device but is delivered nothing more, so the count stays at the two
  // buffers from before.
  devices.pull(960);
  EXPECT_EQ(sizes.size(), 2u);
  session->reset();
  EXPECT_EQ(devices.live_objects(), 0u);
  // The lookup goes by id, and with "a" removed the error names FindDevice as the step that
  // failed.
  EXPECT_EQ(devices.open_capture(std::string("a"), {}, nullptr).error().step, CaptureStep::FindDevice);
}

// A capture opened later hears what the device plays by then, not the
// signal's beginning: every device keeps to the layer's clock.
TEST(SimulatedDevices, ACaptureOpenedLaterStartsWhereTheSignalIsByThen) {
  SimulatedAudioDevices devices;
  // At 7.3 Hz the signal passes through 0.73 of a cycle in the 4800 frames (0.1 s) pulled before
  // the second capture opens. A capture that began at the signal's start would therefore get other
  // samples; a whole number of cycles would hide that.
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::sine(7.3, 0.5f), true);
  std::vector<float> first, second;
  auto append_to = [](std::vector<float>& out) {
    return [&out](const media::SampleBuffer& b) {
      const auto& bytes = b.data->segments().front();
      const auto* values = reinterpret_cast<const float*>(bytes.data());
      // assign replaces what out held, so each vector ends up with the latest buffer alone. The
      // lambda keeps a reference to out, which must outlive the session using it.
      out.assign(values, values + bytes.size() / sizeof(float));
    };
  };
  auto early = devices.open_capture(std::nullopt, {}, append_to(first));
  ASSERT_TRUE(early);
  devices.pull(4800);
  auto late = devices.open_capture(std::nullopt, {}, append_to(second));
  ASSERT_TRUE(late);
  devices.pull(480);
  // Two empty vectors would also compare equal, so the size is checked first.
  ASSERT_EQ(first.size(), 480u);
  EXPECT_EQ(second, first);
}

TEST(SimulatedDevices, RealTimePacingDeliversOnItsOwnThread) {
  SimulatedAudioDevices devices(Pacing::RealTime);
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::silence(), true);
  // Atomic, because the callback runs on the delivery thread while the test reads the count.
  std::atomic<int> buffers{0};
  auto session = devices.open_capture(std::nullopt, {}, [&](const media::SampleBuffer&) { ++buffers; });
  ASSERT_TRUE(session);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (buffers < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(buffers.load(), 3);
  session->reset();
  // The count is taken after the reset. The 30 ms that follow would fit about three more 10 ms
  // buffers if delivery were still running.
  const int after = buffers;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(buffers.load(), after);
}

}  // namespace
}  // namespace palvren::platform::audio_devices

namespace palvren::platform::audio_devices {
namespace {

// A 48-kHz 16-bit WAV of `frames` frames of `value` with `channels`.
void write_wav(const std::filesystem::path& path, std::uint16_t channels, std::uint32_t frames, std::int16_t value) {
  std::ofstream out(path, std::ios::binary);
  // Integers go out in the machine's own byte order, which matches the WAV format on a
  // little-endian host.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = frames * channels * 2;
  out.write("RIFF", 4);
  // The RIFF size covers what follows it: 4 bytes of "WAVE", 24 of format chunk and 8 of data
  // header make 36. For 4800 mono frames, data is 9600 and the field 9636.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(48000);
  u32(48000 * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  for (std::uint32_t i = 0; i < frames * channels; ++i) u16(static_cast<std::uint16_t>(value));
}

TEST(SimulatedDevices, AScenarioFileNamesTheMicrophonesAndTheSystemAudio) {
  palvren::testing::TempHome home;
  const auto folder = home.path() / "machine";
  std::filesystem::create_directories(folder);
  write_wav(folder / "mic.wav", 1, 4800, 1000);
  write_wav(folder / "system.wav", 2, 4800, 2000);
  {
    // The block closes the stream, so the file is complete on disk before from_environment() reads
    // it.
    std::ofstream scenario(folder / "scenario.json");
    scenario << R"({"devices": [{"name": "Built-in Microphone", "audio_file": "mic.wav", "default": true},
                              {"name": "No Audio"}, {"name": "Broken", "audio_file": "missing.wav"}],
                   "system_audio_file": "system.wav"})";
  }
  palvren::testing::EnvVar scenario("PALVREN_SIMULATED_SCENARIO", (folder / "scenario.json").string());
  palvren::testing::EnvVar mic("PALVREN_SIMULATED_MIC_WAV", std::nullopt);
  auto devices = SimulatedAudioDevices::from_environment();
  // Only the device with audio that plays is a microphone.
  ASSERT_EQ(devices->input_devices().size(), 1U);
  EXPECT_EQ(devices->input_devices().front().name, "Built-in Microphone");
  EXPECT_EQ(devices->default_input_id(), devices->input_devices().front().unique_id);

  // Without device audio the file is left to the other backends.
  {
    // Opening truncates the earlier scenario, and the variable still points to this path. The name
    // in the file differs from the fallback's, so the last check shows which source was used.
    std::ofstream other(folder / "scenario.json");
    other << R"({"devices": [{"name": "Built-in Microphone"}]})";
  }
  auto fallback = SimulatedAudioDevices::from_environment();
  ASSERT_EQ(fallback->input_devices().size(), 1U);
  EXPECT_EQ(fallback->input_devices().front().name, "Simulated Microphone");
}

// The latencies the devices report: set from the environment (test builds),
// changed by the test; the output's change is an event, and a running
// session answers with its microphone's latency now.
TEST(SimulatedDevices, ReportTheLatenciesTheyAreGiven) {
  PALVREN_SKIP_WITHOUT_TEST_SWITCHES();
  palvren::testing::EnvVar scenario("PALVREN_SIMULATED_SCENARIO", std::nullopt);
  palvren::testing::EnvVar output(kSimulatedOutputLatencyVariable, "180");
  palvren::testing::EnvVar input(kSimulatedInputLatencyVariable, "20");
  auto devices = SimulatedAudioDevices::from_environment();
  EXPECT_EQ(devices->output_latency_ms(), 180u);
  auto session = devices->open_capture(std::nullopt, {}, [](const media::SampleBuffer&) {});
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->latency_ms(), 20u);

  std::vector<DeviceChange> changes;
  devices->subscribe([&](const DeviceChange& c) { changes.push_back(c); });
  // "sim-mic" is the microphone the session opened as the default. Its new latency shows in the
  // open session but raises no event: the list below holds the output's change alone.
  devices->set_input_latency_ms("sim-mic", 45);
  EXPECT_EQ((*session)->latency_ms(), 45u);
  devices->set_output_latency_ms(180);  // unchanged: no event
  devices->set_output_latency_ms(90);
  EXPECT_EQ(devices->output_latency_ms(), 90u);
  EXPECT_EQ(changes, (std::vector<DeviceChange>{{DeviceChangeKind::OutputChanged, ""}}));
  session->reset();

  // A value that is not a number counts as 0, just like the unset variable below.
  palvren::testing::EnvVar nonsense(kSimulatedOutputLatencyVariable, "soon");
  palvren::testing::EnvVar unset(kSimulatedInputLatencyVariable, std::nullopt);
  auto plain = SimulatedAudioDevices::from_environment();
  EXPECT_EQ(plain->output_latency_ms(), 0u);
  auto other = plain->open_capture(std::nullopt, {}, [](const media::SampleBuffer&) {});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->latency_ms(), 0u);
}

}  // namespace
}  // namespace palvren::platform::audio_devices
