#pragma once
// The capture platform as the recording manager drives it. Every operation
// is asynchronous; the macOS recorder (over the simulated device layer in
// this build) implements it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "audio/pipeline.hpp"
#include "audio/types.hpp"
#include "recording/records.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "upload_queue/upload_queue.hpp"

namespace palvren::recording {

// What a finished capture left: its file and its description.
struct StoppedCapture {
  std::filesystem::path path;
  upload_queue::RecordingMetadata metadata;
  bool operator==(const StoppedCapture&) const = default;
};

// The two granted flags of a permission check.
struct CapturePermissions {
  bool microphone_granted = false;
  bool system_audio_granted = false;
  bool operator==(const CapturePermissions&) const = default;
};

class PlatformRecorder {
 public:
  virtual ~PlatformRecorder() = default;

  // 1. The path of the capture file that now records.
  virtual rt::Task<tl::expected<std::filesystem::path, RecordingError>> start_platform_recording(
      StartRecordingParams params) = 0;
  // 2. NotRecording when no capture is active or no path is held.
  virtual rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_platform_recording() = 0;
  // 3.
  virtual rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> list_audio_inputs() = 0;
  // 4. Absent: the system default.
  virtual rt::Task<tl::expected<void, RecordingError>> set_audio_input_device(std::optional<std::string> device_id) = 0;
  // 5.
  virtual rt::Task<tl::expected<CapturePermissions, RecordingError>> check_permissions(bool probe_microphone,
                                                                                      bool probe_system_audio) = 0;
  // 6., 7.
  virtual rt::Task<tl::expected<PermissionRequestOutcome, RecordingError>> request_microphone_permission() = 0;
  virtual rt::Task<tl::expected<PermissionRequestOutcome, RecordingError>> request_system_audio_permission() = 0;
  // 8. The live pipeline of the running capture.
  virtual rt::Task<tl::expected<void, RecordingError>> start_live_transcription(std::optional<std::string> session_id,
                                                                                shell::App app) = 0;
  // 9. Cannot fail.
  virtual rt::Task<void> stop_live_transcription(std::optional<std::string> session_id) = 0;
  // 10. Nothing when no pipeline runs.
  virtual rt::Task<std::optional<audio::EventReceiver>> subscribe_pipeline_events() = 0;
  // 11.
  virtual rt::Task<std::optional<audio::AudioPipelineStats>> pipeline_stats() = 0;

  // The microphone the running capture records from now, as the microphone
  // list names it (marked selected); nothing when none records or it is not
  // known.
  virtual rt::Task<std::optional<AudioDevice>> recording_microphone() { co_return std::nullopt; }

  // Whether its devices are simulated ones (no sound server): nothing a
  // person says is recorded then.
  virtual bool records_simulated_devices() const { return false; }
};

}  // namespace palvren::recording
