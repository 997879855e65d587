#pragma once
// The recording flow: one flow at a time through the five steps, a snapshot
// of the running flow for the web interface, a backup before each step, the
// clean-up after an abort and the one recovery attempt at start-up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "recording_orchestration/backup.hpp"
#include "recording_orchestration/recording_state.hpp"
#include "recording_orchestration/recording_step.hpp"
#include "runtime/task.hpp"

namespace palvren::rt {
class Runtime;
}

namespace palvren::recording::orchestration {

// Why a flow could not run (or ended early with an error).
struct StartRecordingOrchestrationError {
  enum class Kind { AlreadyRecording, InvalidInitialState, Internal };
  Kind kind = Kind::Internal;
  std::string message;  // Internal: the error; InvalidInitialState: the builder error's debug form

  static StartRecordingOrchestrationError already_recording() { return {Kind::AlreadyRecording, {}}; }
  static StartRecordingOrchestrationError invalid_initial_state(const RecordingStateBuilderError& e) {
    return {Kind::InvalidInitialState, e.debug()};
  }
  static StartRecordingOrchestrationError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  // "AlreadyRecording", "InvalidInitialState(...)", "Internal(\"...\")".
  std::string debug() const;
  bool operator==(const StartRecordingOrchestrationError&) const = default;
};

struct RecordingFlowOutcome {
  enum class Kind { Completed, Aborted };
  Kind kind = Kind::Completed;
  // Aborted: the aborting step, the state it returned and what its
  // clean-up is to do with the recording.
  RecordingStepKey step = RecordingStepKey::RequestPermissions;
  RecordingState state;
  AbortDisposition disposition = AbortDisposition::Keep;

  static RecordingFlowOutcome completed() { return {}; }
  static RecordingFlowOutcome aborted(RecordingStepKey step, RecordingState state, AbortDisposition disposition) {
    return {Kind::Aborted, step, std::move(state), disposition};
  }
  bool is_completed() const { return kind == Kind::Completed; }
};

using StartResult = tl::expected<RecordingFlowOutcome, StartRecordingOrchestrationError>;
// The step last entered by the running flow and the state it was given.
using CurrentRecording = std::pair<RecordingStepKey, RecordingState>;

// The right to run the one flow: holds the flow-active flag from the moment
// it is taken until it is handed to a flow or dropped. Move-only.
class FlowClaim {
 public:
  FlowClaim() = default;
  explicit FlowClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  FlowClaim(FlowClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  FlowClaim& operator=(FlowClaim&& other) noexcept;
  FlowClaim(const FlowClaim&) = delete;
  FlowClaim& operator=(const FlowClaim&) = delete;
  ~FlowClaim() { release(); }

  bool held() const { return flag_ != nullptr; }
  // Clears the flag now.
  void release();
  // Gives up the claim without clearing the flag (the process is ending).
  void forget() { flag_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct RecoveryOutcome {
  // NotResumed: the backup was another account's or too old to record on
  // (resume_refusal); its segments were queued and nothing was started.
  // Ownerless: the backup names no owner and the context keeps such a one
  // (RecoveryContext::keep_ownerless); Resumable: the context's user may
  // take it up and the context keeps such a one (keep_resumable). Nothing
  // was touched in either.
  enum class Kind { Restored, Aborted, NoBackup, MaxAttemptsReached, FlowActive, NotResumed, Ownerless, Resumable };
  Kind kind = Kind::NoBackup;
  // Restored: the state every step recovered and the step the flow resumes
  // at (none: nothing left to run). The claim keeps the flow flag until the
  // resumed flow takes it over.
  RecordingState state;
  std::optional<RecordingStepKey> resume_step;
  std::shared_ptr<FlowClaim> claim;
};

class OrchestrateRecordingFlow {
 public:
  virtual ~OrchestrateRecordingFlow() = default;
  // Runs a flow from `first_step` (none: the first step) with `initial`
  // (none: a default state). AlreadyRecording when a flow runs.
  virtual rt::Task<StartResult> start(std::optional<RecordingState> initial,
                                      std::optional<RecordingStepKey> first_step) = 0;
  // The clean-up of a flow that ended Aborted at `step`: every step from it
  // back to the first, newest first. A flow whose recording is kept left
  // its backup (as a recording being saved) for this clean-up, which
  // deletes it at the end.
  virtual rt::Task<void> cleanup_after_abort(RecordingStepKey step, RecordingState state,
                                             AbortDisposition disposition) = 0;
  // The one recovery attempt, for the user and at the time `context` names:
  // a backup that resume_refusal refuses for it has its segments queued for
  // the backup's own account and restarts nothing.
  virtual rt::Task<tl::expected<RecoveryOutcome, std::string>> attempt_recovery(RecoveryContext context) = 0;
  // Runs the flow that a recovery restored, under the claim the recovery
  // took (so no other flow can start in between).
  virtual rt::Task<StartResult> resume_recovered(std::shared_ptr<FlowClaim> claim, RecordingState state,
                                                 RecordingStepKey first_step) = 0;
  virtual std::optional<CurrentRecording> get_current_state() const = 0;
  virtual bool is_currently_recording() const = 0;
  virtual bool is_recording_flow_active() const = 0;
  // A clean-up after an abort runs (and may still be saving its recording).
  virtual bool is_abort_cleanup_running() const { return false; }
  // Whose the running flow's recording is: the sign-in it started under,
  // taken once at its start (a resumed flow's is its backup's). None while
  // no flow runs.
  virtual std::optional<auth::RecordOwner> flow_owner() const { return std::nullopt; }
  // Ends the running flow before it records (`reason` is logged): it aborts
  // before its next step and keeps nothing that it started; a capture that
  // starts meanwhile is stopped as the flow reaches Recording. False when
  // no flow runs or its capture already records (then it is the Recording
  // step's stop that ends it).
  virtual bool cancel_starting_flow(std::string /*reason*/) { return false; }
  // The application is exiting: the running flow is cancelled as above
  // unless it records already, and no later flow starts a capture.
  virtual void exit_pending() {}
};

// Hands the segments of a recording that no flow will finish to the upload
// queue (through the recording manager's hand-off of orphaned recordings).
class QueueOrphanedSegments {
 public:
  virtual ~QueueOrphanedSegments() = default;
  // For `owner` (the backup's; none only for a backup that predates
  // owners: then the current sign-in's).
  virtual rt::Task<tl::expected<void, std::string>> queue_segments(RecordingState state, std::string reason,
                                                                   std::optional<auth::RecordOwner> owner) = 0;
  // Whether the recording of `state` had been stopped and not yet saved
  // when the process ended (the recording manager still holds it Stopped).
  virtual rt::Task<bool> holds_stopped_recording(RecordingState state) = 0;
};

class RecordingOrchestrator final : public OrchestrateRecordingFlow,
                                    public std::enable_shared_from_this<RecordingOrchestrator> {
 public:
  using OnChange = std::function<void()>;

  // `runtime`: the runtime the flows run on; once it is shut down (the
  // application is ending) a flow that is torn down leaves its backup in
  // place, as after a crash. `orphans` may be null (recovered segments
  // then stay on disk).
  // `account`: the sign-in a flow that starts now belongs to (none: the
  // flows name no owner of their own, the backup service takes it). A
  // flow whose sign-in ends or is replaced before it records is cancelled.
  static std::shared_ptr<RecordingOrchestrator> create(std::vector<std::shared_ptr<ManageRecordingStep>> steps,
                                                       std::shared_ptr<ManageRecordingStateBackup> backup_service,
                                                       OnChange on_change, rt::Runtime* runtime = nullptr,
                                                       std::shared_ptr<QueueOrphanedSegments> orphans = nullptr,
                                                       CurrentAccount account = {});

  rt::Task<StartResult> start(std::optional<RecordingState> initial,
                              std::optional<RecordingStepKey> first_step) override;
  rt::Task<void> cleanup_after_abort(RecordingStepKey step, RecordingState state,
                                     AbortDisposition disposition) override;
  rt::Task<tl::expected<RecoveryOutcome, std::string>> attempt_recovery(RecoveryContext context) override;
  rt::Task<StartResult> resume_recovered(std::shared_ptr<FlowClaim> claim, RecordingState state,
                                         RecordingStepKey first_step) override;
  std::optional<CurrentRecording> get_current_state() const override;
  bool is_currently_recording() const override;
  bool is_recording_flow_active() const override;
  bool is_abort_cleanup_running() const override;
  std::optional<auth::RecordOwner> flow_owner() const override;
  bool cancel_starting_flow(std::string reason) override;
  void exit_pending() override;
  // Runs after each cancel of a flow: wakes a step that waits for the user
  // (the permissions decision), so that the flow ends now.
  void set_cancel_hook(std::function<void()> hook);
  // Why the running flow may not start its capture now (cancelled, the
  // application exiting, its sign-in gone or replaced), or none.
  std::optional<std::string> capture_refusal() const;

  const std::vector<std::shared_ptr<ManageRecordingStep>>& steps() const { return steps_; }
  // How many flow starts have been accepted so far.
  std::uint64_t flows_started() const;

  struct Shared;

 private:
  RecordingOrchestrator(std::vector<std::shared_ptr<ManageRecordingStep>> steps, std::shared_ptr<Shared> shared,
                        std::shared_ptr<QueueOrphanedSegments> orphans);
  static rt::Task<StartResult> run_flow(std::shared_ptr<RecordingOrchestrator> self, std::shared_ptr<FlowClaim> claim,
                                        std::optional<RecordingState> initial,
                                        std::optional<RecordingStepKey> first_step,
                                        std::optional<auth::RecordOwner> owner);
  // Before a flow's first backup: a backup of another recording is not
  // overwritten until the segments it names are queued (an unreadable one
  // is set aside). An error when they could not be queued.
  static rt::Task<tl::expected<void, std::string>> keep_superseded_backup(std::shared_ptr<RecordingOrchestrator> self,
                                                                          RecordingState working);
  static rt::Task<tl::expected<RecoveryOutcome, std::string>> run_recovery(std::shared_ptr<RecordingOrchestrator> self,
                                                                          std::shared_ptr<FlowClaim> claim,
                                                                          RecoveryContext context);
  // Index of the step with `key`, or none.
  std::optional<std::size_t> find_steps_from(RecordingStepKey key) const;

  std::vector<std::shared_ptr<ManageRecordingStep>> steps_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<QueueOrphanedSegments> orphans_;
};

// "Step '{key}' not found in registered steps".
std::string step_not_found(RecordingStepKey key);

}  // namespace palvren::recording::orchestration
