#pragma once
// The real platform recorder for a RecordingApp, over a device layer the
// test drives (simulated, or a private PulseAudio server): every capture
// permission granted, the system-audio tap supported.
//
//   testing::RecordingApp app({.platform = testing::recorder_over(layer, home.path())});

#include <filesystem>
#include <memory>
#include <optional>

#include "audio/macos/recorder.hpp"
#include "platform/audio_devices/audio_devices.hpp"
#include "platform/capture_permissions/capture_permissions.hpp"
#include "recording/platform_recorder.hpp"
#include "shell/app.hpp"

namespace palvren::testing {

// Capture files go to `capture_folder` (none: the application's data
// folder); `made`, when given, receives the recorder.
inline std::function<std::shared_ptr<recording::PlatformRecorder>(shell::App)> recorder_over(
    std::shared_ptr<platform::audio_devices::AudioDevices> layer,
    std::optional<std::filesystem::path> capture_folder = std::nullopt,
    std::shared_ptr<audio::macos::MacosPlatformRecorder>* made = nullptr) {
  namespace perms = platform::capture_permissions;
  perms::SimulatedCapturePermissions::Script script;
  script.microphone_status = perms::kAuthorized;
  script.audio_capture_status = 0;
  auto permissions = std::make_shared<perms::SimulatedCapturePermissions>(script);
  return [layer = std::move(layer), capture_folder = std::move(capture_folder), permissions,
          made](shell::App handle) -> std::shared_ptr<recording::PlatformRecorder> {
    audio::macos::MacosPlatformRecorder::Options options;
    options.capture_folder = capture_folder;
    options.devices = layer;
    options.permissions.permissions = permissions;
    options.permissions.audio_tap_supported = [] { return true; };
    auto recorder = audio::macos::MacosPlatformRecorder::create(handle, std::move(options));
    if (made != nullptr) *made = recorder;
    return recorder;
  };
}

}  // namespace palvren::testing
