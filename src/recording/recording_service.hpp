#pragma once
// What the rest of the application calls on the recording manager: the
// recording steps drive it through RecordingService; the notification
// service asks CurrentRecordingProbe whether a recording runs. Both are
// registered in the state registry (as is RecordingManager itself).

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "audio/pipeline.hpp"
#include "recording/platform_recorder.hpp"
#include "recording/records.hpp"
#include "runtime/task.hpp"

namespace palvren::recording {

class RecordingService {
 public:
  virtual ~RecordingService() = default;

  // The new Recording state (its params carry the microphone actually used).
  virtual rt::Task<tl::expected<CaptureState, RecordingError>> start_recording(
      StartRecordingParams params, std::optional<std::string> session_id) = 0;
  // Stopped (Error when the platform stop fails and no file was written).
  virtual rt::Task<tl::expected<StoppedCapture, RecordingError>> stop_recording(
      bool emit_stopping_state, std::optional<std::string> stop_source) = 0;
  // Stopped: hands the recording to the upload queue under `name`, then Idle.
  // Idle: success. Anything else: NoRecordingToSave. A hand-off that queued
  // nothing fails (PlatformError) and keeps the Stopped state.
  virtual rt::Task<tl::expected<void, RecordingError>> save_recording(std::string name) = 0;
  // Back to Idle (a running capture is stopped first); clears the stored
  // stop state; announces the new state.
  virtual rt::Task<tl::expected<void, RecordingError>> reset_recording_state() = 0;
  virtual rt::Task<CaptureState> get_state() = 0;
  // Headed by the system-default entry, the current device selected.
  virtual rt::Task<tl::expected<std::vector<AudioDevice>, RecordingError>> list_audio_inputs() = 0;
  virtual rt::Task<tl::expected<void, RecordingError>> set_audio_input(std::optional<std::string> device_id) = 0;
  // Nothing when no pipeline runs.
  virtual rt::Task<std::optional<audio::EventReceiver>> subscribe_pipeline_events() = 0;
};

class CurrentRecordingProbe {
 public:
  virtual ~CurrentRecordingProbe() = default;
  // True while the capture state is Recording.
  virtual rt::Task<bool> is_currently_recording() = 0;
};

}  // namespace palvren::recording
