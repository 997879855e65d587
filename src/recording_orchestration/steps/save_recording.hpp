/*
 * Separates the flow's view of saving from the saving itself. The step depends on a small abstract
 * interface, whose shipped implementation wraps the recording service, and setup ties the two
 * together from what the app has registered. The naming function stands apart from the step, so
 * that other code can give a recording the same form of name.
 */
#pragma once
// The SaveRecording step: names the stopped recording and hands it to the
// upload queue through the recording manager.

#include <chrono>
#include <memory>
#include <string>

#include "recording_orchestration/recording_step.hpp"
#include "shell/app.hpp"

namespace palvren::recording {
// A forward declaration is enough for the shared_ptr below and spares includers the recording
// service's header.
class RecordingService;
}

namespace palvren::recording::steps::save_recording {

using orchestration::AbortDisposition;
using orchestration::RecordingState;
using orchestration::RecordingStepKey;
using orchestration::StepOutcome;

// The one operation the step needs, kept abstract so that the step can run over another
// implementation.
class ManageSaveRecording {
 public:
  virtual ~ManageSaveRecording() = default;
  virtual rt::Task<tl::expected<void, std::string>> save(std::string name) = 0;
};

class SaveRecordingManager final : public ManageSaveRecording {
 public:
  explicit SaveRecordingManager(std::shared_ptr<RecordingService> recording_service)
      : recording_service_(std::move(recording_service)) {}
  // "failed to save recording: {error}".
  rt::Task<tl::expected<void, std::string>> save(std::string name) override;

 private:
  std::shared_ptr<RecordingService> recording_service_;
};

// "<sanitised title or recording>_<local time %b_%d_%Y_%H_%M_%S>".
std::string recording_name(const RecordingState& state,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class SaveRecordingStep final : public orchestration::ManageRecordingStep {
 public:
  explicit SaveRecordingStep(std::shared_ptr<ManageSaveRecording> manager) : manager_(std::move(manager)) {}
  // Needs a registered RecordingManager and returns an error without one.
  static tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> setup(const shell::App& app);

  RecordingStepKey get_step_key() const override { return RecordingStepKey::SaveRecording; }
  rt::Task<bool> should_skip_step(const RecordingState& state) override;
  bool requires_start_after_recovery() const override { return false; }
  // Continues with the state unchanged on success; a failed save ends the flow with the error in
  // the reason.
  rt::Task<StepOutcome> start(RecordingState state) override;
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override;
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override;

 private:
  std::shared_ptr<ManageSaveRecording> manager_;
};

}  // namespace palvren::recording::steps::save_recording
