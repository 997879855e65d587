#pragma once
// The StartRecording step and its manager: starts the capture (or, after a
// restart, a new segment of it), names the capture files, and stops the
// capture again when the flow aborts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "recording_orchestration/recording_step.hpp"
#include "shell/app.hpp"

namespace palvren::mixpanel {
class MixpanelService;
}
namespace palvren::recording {
class RecordingService;
}
namespace palvren::services {
class FrameUploader;
}

namespace palvren::recording::steps::starting_recording {

using orchestration::AbortDisposition;
using orchestration::RecordingState;
using orchestration::RecordingStepKey;
using orchestration::StepOutcome;

struct StartedRecording {
  AudioDevice microphone;
  std::filesystem::path recording_filepath;
  std::int64_t started_at_unix_ms = 0;
};

class ManageStartingRecording {
 public:
  virtual ~ManageStartingRecording() = default;
  virtual rt::Task<tl::expected<StartedRecording, std::string>> start_recording(const RecordingState& state) = 0;
  virtual rt::Task<tl::expected<StartedRecording, std::string>> recover_recording(const RecordingState& state) = 0;
  // Stops the capture when it is one of `state`'s segments (never another
  // flow's capture) and deletes its file, and the frames filed for it that
  // can never be uploaded.
  virtual rt::Task<tl::expected<void, std::string>> abort_capture(const RecordingState& state) = 0;
  // Stops the capture when it is one of `state`'s segments and hands the
  // stopped recording to the upload queue under `name`.
  virtual rt::Task<tl::expected<void, std::string>> keep_capture(const RecordingState& state, std::string name) = 0;
  virtual rt::Task<tl::expected<void, std::string>> delete_recording_file(std::filesystem::path path) = 0;
};

class StartingRecordingManager final : public ManageStartingRecording {
 public:
  StartingRecordingManager(std::filesystem::path base_dir, std::shared_ptr<RecordingService> recording_service,
                           std::shared_ptr<services::FrameUploader> frames = nullptr)
      : base_dir_(std::move(base_dir)), recording_service_(std::move(recording_service)), frames_(std::move(frames)) {}
  // The base folder is the application data folder; the frame uploader is
  // the registered one, if any.
  static std::shared_ptr<StartingRecordingManager> create(const shell::App& app,
                                                          std::shared_ptr<RecordingService> recording_service);

  rt::Task<tl::expected<StartedRecording, std::string>> start_recording(const RecordingState& state) override;
  rt::Task<tl::expected<StartedRecording, std::string>> recover_recording(const RecordingState& state) override;
  rt::Task<tl::expected<void, std::string>> abort_capture(const RecordingState& state) override;
  rt::Task<tl::expected<void, std::string>> keep_capture(const RecordingState& state, std::string name) override;
  rt::Task<tl::expected<void, std::string>> delete_recording_file(std::filesystem::path path) override;

  // What the running flow says of a capture it starts: whose it is, and
  // why it may not start one now (none: it may).
  struct FlowGate {
    std::function<std::optional<auth::RecordOwner>()> owner;
    std::function<std::optional<std::string>()> refusal;
  };
  void set_flow_gate(FlowGate gate) { gate_ = std::move(gate); }

  const std::filesystem::path& base_dir() const { return base_dir_; }
  // A path in the base folder for a new capture of `state` that no file
  // has yet: "<name>.m4a", else "<name> (2).m4a", ...
  std::filesystem::path new_capture_path(const RecordingState& state,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

 private:
  rt::Task<tl::expected<StartedRecording, std::string>> invoke_start(StartRecordingParams params,
                                                                     std::optional<std::string> session_id);
  rt::Task<tl::expected<AudioDevice, std::string>> resolve_recovery_device(const RecordingState& state);
  // What stop_own_capture() stopped: the file and the ids its frames were
  // filed under.
  struct OwnCapture {
    std::filesystem::path path;
    std::optional<std::string> session_id;
    std::optional<std::string> offline_id;
  };
  // Stops the capture when its file is one of `state`'s; the stopped
  // capture, or none when nothing of `state` was running.
  rt::Task<tl::expected<std::optional<OwnCapture>, std::string>> stop_own_capture(const RecordingState& state,
                                                                                  std::string_view reset_failure);

  std::filesystem::path base_dir_;
  std::shared_ptr<RecordingService> recording_service_;
  std::shared_ptr<services::FrameUploader> frames_;
  FlowGate gate_;
};

// "<title or recording>_<UTC time %b_%d_%Y_%H_%M_%S_%3f>", sanitised as a
// whole; no extension.
std::string build_filename(const RecordingState& state,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "zoom", "meet", "teams", "webex" or "other" for a meeting.
std::string vc_platform(const apis::UserEventGroup& event);
nlohmann::ordered_json build_start_recording_properties(const RecordingState& state);

class StartingRecordingStep final : public orchestration::ManageRecordingStep {
 public:
  StartingRecordingStep(std::shared_ptr<ManageStartingRecording> manager,
                        std::shared_ptr<mixpanel::MixpanelService> mixpanel)
      : manager_(std::move(manager)), mixpanel_(std::move(mixpanel)) {}
  static tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> setup(const shell::App& app);

  RecordingStepKey get_step_key() const override { return RecordingStepKey::StartRecording; }
  rt::Task<bool> should_skip_step(const RecordingState& state) override;
  bool requires_start_after_recovery() const override { return false; }
  rt::Task<StepOutcome> start(RecordingState state) override;
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override;
  // Discard: stop and delete every segment. Keep: stop the capture and hand
  // it to the upload queue, deleting nothing.
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override;

 private:
  std::shared_ptr<ManageStartingRecording> manager_;
  std::shared_ptr<mixpanel::MixpanelService> mixpanel_;
};

}  // namespace palvren::recording::steps::starting_recording
