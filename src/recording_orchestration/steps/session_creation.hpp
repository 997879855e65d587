#pragma once
// The SessionCreation step: gives the recording its backend session before
// the capture starts (offline when the backend cannot make one, the end of
// the flow when the workspace policy refuses recordings).

#include <functional>
#include <memory>

#include "recording_orchestration/recording_step.hpp"
#include "services/session_identity/session_identity.hpp"
#include "shell/app.hpp"

namespace palvren::recording::steps::session_creation {

using orchestration::AbortDisposition;
using orchestration::RecordingState;
using orchestration::RecordingStepKey;
using orchestration::StepOutcome;
using services::session_identity::ManageSessionCreation;

class SessionCreationStep final : public orchestration::ManageRecordingStep {
 public:
  using PolicyBlocked = std::function<void()>;

  explicit SessionCreationStep(std::shared_ptr<ManageSessionCreation> sessions)
      : sessions_(std::move(sessions)), on_policy_block_([] {}) {}
  // Over the registered SessionIdentity (fatal without one); a policy
  // refusal emits "recording-blocked-by-policy".
  static tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> setup(const shell::App& app);
  void set_policy_block_callback(PolicyBlocked callback) { on_policy_block_ = std::move(callback); }

  RecordingStepKey get_step_key() const override { return RecordingStepKey::SessionCreation; }
  rt::Task<bool> should_skip_step(const RecordingState& state) override;
  bool requires_start_after_recovery() const override { return false; }
  rt::Task<StepOutcome> start(RecordingState state) override;
  // Only a session the backend does not know (404) or has ended aborts; a
  // backend that cannot be reached leaves the session as it is.
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override;
  // Deletes the backend session only when the recording is discarded.
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override;

 private:
  std::shared_ptr<ManageSessionCreation> sessions_;
  PolicyBlocked on_policy_block_;
};

}  // namespace palvren::recording::steps::session_creation
