#pragma once
// The Recording step: waits while the capture runs until a stop or abort
// decision arrives (web interface, wake, sign-out) or the audio pipeline
// ends or fails.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "audio/types.hpp"
#include "recording_orchestration/recording_step.hpp"
#include "recording_orchestration/steps/pending_slot.hpp"
#include "runtime/channel.hpp"
#include "shell/app.hpp"

namespace palvren::recording {
class RecordingService;
}

namespace palvren::recording::steps::currently_recording {

using orchestration::AbortDisposition;
using orchestration::RecordingState;
using orchestration::RecordingStepKey;
using orchestration::StepOutcome;

inline constexpr const char* kUserAbortReason = "user aborted recording";
inline constexpr const char* kNoPendingOutcome = "no pending recording outcome";

namespace decision {
struct Stop {
  std::optional<std::string> source;
};
struct Abort {
  std::string reason;
};
}  // namespace decision
using Decision = std::variant<decision::Stop, decision::Abort>;

// How a wait for the recording's outcome ended with a failure: the text,
// and whether it was the user's decision to abort (whose clean-up discards
// the recording).
struct OutcomeError {
  std::string message;
  bool user_aborted = false;
};

class ManageCurrentlyRecording {
 public:
  virtual ~ManageCurrentlyRecording() = default;
  virtual rt::Task<tl::expected<void, OutcomeError>> await_recording_outcome() = 0;
};

class CurrentlyRecordingManager final : public ManageCurrentlyRecording {
 public:
  explicit CurrentlyRecordingManager(std::shared_ptr<RecordingService> recording_service)
      : recording_service_(std::move(recording_service)) {}

  rt::Task<tl::expected<void, OutcomeError>> await_recording_outcome() override;
  // Hands a stop to the waiting step; "no pending recording outcome" when
  // no step waits.
  tl::expected<void, std::string> signal_stop(std::optional<std::string> source);
  // Hands the abort decision ("user aborted recording") to the waiting step.
  tl::expected<void, std::string> signal_abort();
  // Whether a step waits for its outcome now.
  bool has_pending() const;

 private:
  std::shared_ptr<RecordingService> recording_service_;
  std::shared_ptr<PendingSlot<Decision>> pending_ = std::make_shared<PendingSlot<Decision>>();
};

// The failure text of a pipeline event that ends a recording, or none.
std::optional<std::string> describe_pipeline_failure(const audio::PipelineEvent& event);

class CurrentlyRecordingStep final : public orchestration::ManageRecordingStep {
 public:
  explicit CurrentlyRecordingStep(std::shared_ptr<ManageCurrentlyRecording> manager) : manager_(std::move(manager)) {}
  // Registers the CurrentlyRecordingManager over the registered
  // RecordingManager; fatal without one.
  static tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> setup(const shell::App& app);

  RecordingStepKey get_step_key() const override { return RecordingStepKey::Recording; }
  rt::Task<bool> should_skip_step(const RecordingState& state) override;
  bool requires_start_after_recovery() const override { return true; }
  rt::Task<StepOutcome> start(RecordingState state) override;
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override;
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override;

 private:
  std::shared_ptr<ManageCurrentlyRecording> manager_;
};

}  // namespace palvren::recording::steps::currently_recording
