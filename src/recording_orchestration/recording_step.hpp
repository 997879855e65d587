#pragma once
// The contract every step of a recording flow implements.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "recording_orchestration/recording_state.hpp"
#include "runtime/task.hpp"

namespace palvren::recording::orchestration {

// What the clean-up after an abort does with what was recorded. Discard
// only when the user asked for it (the abort decision from the web
// interface or on sign-out) or when nothing could start; everything else
// keeps the audio and the backend session, so that the recording is still
// saved.
enum class AbortDisposition { Keep, Discard };
std::string_view disposition_name(AbortDisposition disposition);

struct StepOutcome {
  enum class Kind { Continue, Abort };
  Kind kind = Kind::Continue;
  RecordingState state;
  std::string reason;  // Abort only
  AbortDisposition disposition = AbortDisposition::Keep;  // Abort only

  static StepOutcome continue_with(RecordingState state) { return StepOutcome{Kind::Continue, std::move(state), {}}; }
  static StepOutcome abort(RecordingState state, std::string reason,
                           AbortDisposition disposition = AbortDisposition::Keep) {
    return StepOutcome{Kind::Abort, std::move(state), std::move(reason), disposition};
  }
  bool is_continue() const { return kind == Kind::Continue; }
  bool is_abort() const { return kind == Kind::Abort; }
};

class ManageRecordingStep {
 public:
  virtual ~ManageRecordingStep() = default;
  virtual RecordingStepKey get_step_key() const = 0;
  // True: the flow passes over the step (no snapshot, event or backup).
  virtual rt::Task<bool> should_skip_step(const RecordingState& state) = 0;
  // True: a flow restored at this step resumes by running it again.
  virtual bool requires_start_after_recovery() const = 0;
  virtual rt::Task<StepOutcome> start(RecordingState state) = 0;
  // Brings the step's effects back after a restart.
  virtual rt::Task<StepOutcome> attempt_recovery(RecordingState state) = 0;
  // Undoes what the step did, as `disposition` says; the result is only
  // logged.
  virtual rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                                     AbortDisposition disposition) = 0;
};

}  // namespace palvren::recording::orchestration
