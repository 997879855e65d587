#pragma once
// The SessionCreation step: gives the recording its backend session before
// the capture starts (offline when the backend cannot make one, the end of
// the flow when the workspace policy refuses recordings).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  // The id of the account signed in now, if known.
  using CurrentAccount = std::function<std::optional<std::string>()>;
  // Keeps a session deletion that could not be sent for the session's
  // account (none when it is not known).
  using KeepDeletion = std::function<void(const std::string& session_id, std::optional<std::string> account)>;

  explicit SessionCreationStep(std::shared_ptr<ManageSessionCreation> sessions)
      : sessions_(std::move(sessions)), on_policy_block_([] {}) {}
  // Over the registered SessionIdentity (fatal without one); a policy
  // refusal emits "recording-blocked-by-policy". A session deletion that
  // fails goes to the upload queue's pending session deletions, bound to the
  // account that was signed in when the session was made or restored.
  static tl::expected<std::shared_ptr<orchestration::ManageRecordingStep>, std::string> setup(const shell::App& app);
  void set_policy_block_callback(PolicyBlocked callback) { on_policy_block_ = std::move(callback); }
  void set_deletion_keeper(CurrentAccount current_account, KeepDeletion keep) {
    current_account_ = std::move(current_account);
    keep_deletion_ = std::move(keep);
  }
  // The current sign-in's id, if any: a session made under one sign-in is
  // never deleted with another one's token (its deletion is kept instead).
  void set_sign_in_reader(CurrentAccount current_sign_in) { current_sign_in_ = std::move(current_sign_in); }

  RecordingStepKey get_step_key() const override { return RecordingStepKey::SessionCreation; }
  rt::Task<bool> should_skip_step(const RecordingState& state) override;
  bool requires_start_after_recovery() const override { return false; }
  rt::Task<StepOutcome> start(RecordingState state) override;
  // Only a session the backend does not know (404) or has ended aborts; a
  // backend that cannot be reached leaves the session as it is.
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override;
  // Deletes the backend session only when the recording is discarded. A
  // deletion that fails (after the user's own sign-out it goes out without
  // a token) is handed to the deletion keeper, when there is one.
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override;

 private:
  // The account and the sign-in a session was made or restored under.
  struct Made {
    std::optional<std::string> account;
    std::optional<std::string> sign_in;
  };
  std::optional<std::string> sign_in_now() const { return current_sign_in_ ? current_sign_in_() : std::nullopt; }
  void note_account(const std::string& session_id, std::optional<std::string> sign_in);
  std::optional<Made> take_account(const std::string& session_id);

  std::shared_ptr<ManageSessionCreation> sessions_;
  PolicyBlocked on_policy_block_;
  CurrentAccount current_account_;
  CurrentAccount current_sign_in_;
  KeepDeletion keep_deletion_;
  std::mutex accounts_mutex_;
  // Session id -> the account signed in when it was made or restored (this
  // run's sessions).
  std::map<std::string, Made> accounts_;
};

}  // namespace palvren::recording::steps::session_creation
