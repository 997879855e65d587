// The simulated device layer: the device list with its change events, and
// capture that stops when its device is unplugged.

#include <gtest/gtest.h>

#include "platform/audio_devices/simulated.hpp"

namespace palvren::platform::audio_devices {
namespace {

TEST(SimulatedDevices, ReportsPluggingUnpluggingAndTheDefault) {
  SimulatedAudioDevices devices;
  std::vector<DeviceChange> changes;
  devices.subscribe([&](const DeviceChange& c) {
    changes.push_back(c);
    (void)devices.input_devices();  // listeners may call back in
  });
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::silence(), true);
  devices.add_device({"b", "B", DeviceType::External}, SimulatedSignal::silence());
  devices.set_default_input("b");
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

TEST(SimulatedDevices, CaptureDeliversUntilUnpluggedAndCountsItsSession) {
  SimulatedAudioDevices devices;
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::sine(1000, 0.5f, 16000, 1), true);
  std::vector<std::size_t> sizes;
  auto session = devices.open_capture(std::nullopt, {}, [&](const media::SampleBuffer& b) {
    sizes.push_back(b.data->data_length());
    EXPECT_EQ(b.format->stream->sample_rate, 16000.0);
  });
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->device_name(), "A");
  EXPECT_EQ(devices.live_objects(), 1u);
  devices.pull(960);  // two 10 ms buffers of 160 frames
  EXPECT_EQ(sizes, (std::vector<std::size_t>{640, 640}));
  devices.remove_device("a");
  devices.pull(960);
  EXPECT_EQ(sizes.size(), 2u);
  session->reset();
  EXPECT_EQ(devices.live_objects(), 0u);
  EXPECT_EQ(devices.open_capture(std::string("a"), {}, nullptr).error().step, CaptureStep::FindDevice);
}

TEST(SimulatedDevices, RealTimePacingDeliversOnItsOwnThread) {
  SimulatedAudioDevices devices(Pacing::RealTime);
  devices.add_device({"a", "A", DeviceType::Microphone}, SimulatedSignal::silence(), true);
  std::atomic<int> buffers{0};
  auto session = devices.open_capture(std::nullopt, {}, [&](const media::SampleBuffer&) { ++buffers; });
  ASSERT_TRUE(session);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (buffers < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(buffers.load(), 3);
  session->reset();
  const int after = buffers;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(buffers.load(), after);
}

}  // namespace
}  // namespace palvren::platform::audio_devices
