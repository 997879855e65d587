#include <gtest/gtest.h>

#include <thread>

#include "audio/macos/recorder.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "platform/capture_permissions/capture_permissions.hpp"
#include "recording/recording_fixture.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::recording {
namespace {

namespace devices = platform::audio_devices;
namespace perms = platform::capture_permissions;
using namespace capture_state;

// Start, stop and save over the real platform recorder and the simulated
// device layer: the m4a is written by the live pipeline and queued.
TEST(RecordingOverSimulatedDevices, StartStopSaveWritesAndQueuesTheFile) {
  auto layer = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::Pulled);
  layer->add_device({"mic-a", "Mic A", devices::DeviceType::Microphone}, devices::SimulatedSignal::sine(440, 0.5f), true);
  layer->set_system_signal(devices::SimulatedSignal::sine(1000, 0.5f, 48000, 2));
  perms::SimulatedCapturePermissions::Script script;
  script.microphone_status = perms::kAuthorized;
  script.audio_capture_status = 0;
  auto permissions = std::make_shared<perms::SimulatedCapturePermissions>(script);
  testing::RecordingApp app({.platform = [&](shell::App handle) -> std::shared_ptr<PlatformRecorder> {
    audio::macos::MacosPlatformRecorder::Options options;
    options.devices = layer;
    options.permissions.permissions = permissions;
    options.permissions.audio_tap_supported = [] { return true; };
    return audio::macos::MacosPlatformRecorder::create(handle, std::move(options));
  }});
  auto started = app.start();
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(app.power().active().size(), 1u);
  for (int i = 0; i < 300; ++i) {
    layer->pull(480);
    app.runtime().poll();
  }
  // Let the processor and the writer thread take what was delivered.
  for (int i = 0; i < 200; ++i) {
    app.runtime().poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto stopped = app.run(app.manager().stop_recording(true, std::nullopt));
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(app.power().active().size(), 0u);
  ASSERT_TRUE(app.run(app.manager().save_recording("Sim.m4a")));
  EXPECT_EQ(app.published_names(), (std::vector<std::string>{"Recording", "Stopping", "Stopped", "Idle"}));
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(stopped->path, ec), 0u) << stopped->path;
  auto items = app.queue().get_all_items();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(std::get<upload_queue::Segmented>(items->front().source).paths,
            std::vector<std::string>{stopped->path.native()});
  EXPECT_EQ(items->front().metadata.start_time, "2025-03-05T14:07:09.123000+00:00");
  EXPECT_EQ(items->front().metadata.final_filename, "Sim.m4a");
}

}  // namespace
}  // namespace palvren::recording
