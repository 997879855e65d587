#include "recording_orchestration/orchestrator.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace palvren::recording::orchestration {

namespace {
constexpr std::string_view kTarget = "palvren_desktop::recording::orchestration::orchestrator";
constexpr std::string_view kRecoveryTarget = "palvren_desktop::recording::orchestration::recovery";

std::string result_debug(const tl::expected<void, std::string>& result) {
  if (result) return "Ok(())";
  return fmt::format("Err(\"{}\")", result.error());
}
// An abort whose clean-up keeps (saves) a recording that has segments.
bool keeps_recording(AbortDisposition disposition, const RecordingState& state) {
  return disposition == AbortDisposition::Keep && !state.recording_file_paths.empty();
}

// The steps that run after the capture has started: a flow that ended
// before one of them would leave that capture running without its owner.
bool capture_runs_during(RecordingStepKey key) {
  return key == RecordingStepKey::Recording || key == RecordingStepKey::SaveRecording;
}

}  // namespace

std::string StartRecordingOrchestrationError::debug() const {
  switch (kind) {
    case Kind::AlreadyRecording: return "AlreadyRecording";
    case Kind::InvalidInitialState: return fmt::format("InvalidInitialState({})", message);
    case Kind::Internal: return fmt::format("Internal(\"{}\")", message);
  }
  return "Internal";
}

std::string step_not_found(RecordingStepKey key) {
  return fmt::format("Step '{}' not found in registered steps", step_key_name(key));
}

std::string_view disposition_name(AbortDisposition disposition) {
  return disposition == AbortDisposition::Discard ? "Discard" : "Keep";
}

FlowClaim& FlowClaim::operator=(FlowClaim&& other) noexcept {
  if (this != &other) {
    release();
    flag_ = std::exchange(other.flag_, nullptr);
  }
  return *this;
}

void FlowClaim::release() {
  if (auto flag = std::exchange(flag_, nullptr)) flag->store(false);
}

struct RecordingOrchestrator::Shared {
  mutable std::mutex mutex;  // guards current, owner, cancelled
  std::optional<CurrentRecording> current;
  // The running flow's owner, and why it is to end before it records.
  std::optional<auth::RecordOwner> owner;
  std::optional<std::string> cancelled;
  std::atomic<bool> exiting{false};
  CurrentAccount account;
  std::function<void()> on_cancel;  // set once, before any flow
  std::shared_ptr<std::atomic<bool>> flow_active = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> flows_started{0};
  std::atomic<int> cleanups_running{0};
  std::shared_ptr<ManageRecordingStateBackup> backup;
  OnChange on_change;
  rt::Runtime* runtime = nullptr;

  // The application is ending: what is torn down now releases nothing, so
  // that the next start finds the backup as after a crash.
  bool ending() const { return runtime != nullptr && runtime->is_shut_down(); }
  void changed() const {
    if (on_change) on_change();
  }
  void set_current(std::optional<CurrentRecording> value) {
    std::lock_guard lock(mutex);
    current = std::move(value);
  }
  // A start or a recovery has taken the flow flag: nothing cancels it yet.
  void claimed() {
    std::lock_guard lock(mutex);
    cancelled.reset();
  }
  void begin_flow(std::optional<auth::RecordOwner> flow_owner) {
    std::lock_guard lock(mutex);
    owner = std::move(flow_owner);
  }
  void end_flow() {
    std::lock_guard lock(mutex);
    current.reset();
    owner.reset();
    cancelled.reset();
  }
  // Why the flow is to end before step `key` rather than run it: it was
  // cancelled, the application exits, or the sign-in it started under is
  // no longer the current one. Only the steps up to the capture's first
  // wait are checked: a recording that runs ends through its stop.
  std::optional<std::string> cancel_before(RecordingStepKey key) const {
    if (key == RecordingStepKey::SaveRecording) return std::nullopt;
    std::optional<auth::RecordOwner> flow_owner;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return cancelled;
      flow_owner = owner;
    }
    if (exiting.load()) return std::string("the application is exiting");
    if (!flow_owner || flow_owner->sign_in.empty() || !account) return std::nullopt;
    const auto now = account();
    if (!now) return std::string("the sign-in the recording started under has ended");
    if (now->sign_in != flow_owner->sign_in) return std::string("another account has signed in");
    return std::nullopt;
  }
};

namespace {

// Held by a running flow from the moment its start is accepted. Its release
// never waits: snapshot cleared, the flow's own backup deleted (not one it
// never wrote over, nor one left for a kept recording's clean-up), flag
// cleared, event.
class StartRecordingGuard {
 public:
  StartRecordingGuard(std::shared_ptr<RecordingOrchestrator::Shared> shared, std::shared_ptr<FlowClaim> claim)
      : shared_(std::move(shared)), claim_(std::move(claim)) {}
  StartRecordingGuard(const StartRecordingGuard&) = delete;
  StartRecordingGuard& operator=(const StartRecordingGuard&) = delete;
  ~StartRecordingGuard() {
    if (shared_->ending()) {
      claim_->forget();
      return;
    }
    shared_->end_flow();
    if (owns_backup_) {
      if (auto removed = shared_->backup->remove(); !removed) {
        log::warn(kTarget, "Failed to delete recording state backup on cleanup: {}", removed.error());
      }
    }
    claim_->release();
    shared_->changed();
  }
  // From the flow's first backup on, the stored backup is this flow's.
  void own_backup() { owns_backup_ = true; }
  // The backup outlives the flow (its abort clean-up deletes it).
  void leave_backup() { owns_backup_ = false; }

 private:
  std::shared_ptr<RecordingOrchestrator::Shared> shared_;
  std::shared_ptr<FlowClaim> claim_;
  bool owns_backup_ = false;
};

// Held while a recovery attempt runs: deletes the backup on every way out
// (unless the application is ending, or a resumed flow takes it over).
class RecoverRecordingGuard {
 public:
  explicit RecoverRecordingGuard(std::shared_ptr<RecordingOrchestrator::Shared> shared) : shared_(std::move(shared)) {}
  // The backup stays: the resumed flow replaces it with its own.
  void dismiss() { dismissed_ = true; }
  RecoverRecordingGuard(const RecoverRecordingGuard&) = delete;
  RecoverRecordingGuard& operator=(const RecoverRecordingGuard&) = delete;
  ~RecoverRecordingGuard() {
    if (shared_->ending() || dismissed_) return;
    if (auto removed = shared_->backup->remove(); !removed) {
      log::warn(kRecoveryTarget, "Failed to delete recording state backup on recovery cleanup: {}", removed.error());
    }
  }

 private:
  std::shared_ptr<RecordingOrchestrator::Shared> shared_;
  bool dismissed_ = false;
};

}  // namespace

std::shared_ptr<RecordingOrchestrator> RecordingOrchestrator::create(
    std::vector<std::shared_ptr<ManageRecordingStep>> steps, std::shared_ptr<ManageRecordingStateBackup> backup_service,
    OnChange on_change, rt::Runtime* runtime, std::shared_ptr<QueueOrphanedSegments> orphans, CurrentAccount account) {
  auto shared = std::make_shared<Shared>();
  shared->account = std::move(account);
  shared->backup = std::move(backup_service);
  shared->on_change = std::move(on_change);
  shared->runtime = runtime;
  return std::shared_ptr<RecordingOrchestrator>(
      new RecordingOrchestrator(std::move(steps), std::move(shared), std::move(orphans)));
}

RecordingOrchestrator::RecordingOrchestrator(std::vector<std::shared_ptr<ManageRecordingStep>> steps,
                                             std::shared_ptr<Shared> shared,
                                             std::shared_ptr<QueueOrphanedSegments> orphans)
    : steps_(std::move(steps)), shared_(std::move(shared)), orphans_(std::move(orphans)) {}

std::optional<std::size_t> RecordingOrchestrator::find_steps_from(RecordingStepKey key) const {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i]->get_step_key() == key) return i;
  }
  return std::nullopt;
}

rt::Task<StartResult> RecordingOrchestrator::start(std::optional<RecordingState> initial,
                                                   std::optional<RecordingStepKey> first_step) {
  bool expected = false;
  if (!shared_->flow_active->compare_exchange_strong(expected, true)) {
    co_return tl::unexpected(StartRecordingOrchestrationError::already_recording());
  }
  shared_->flows_started.fetch_add(1);
  shared_->claimed();
  auto claim = std::make_shared<FlowClaim>(shared_->flow_active);
  // Whose the recording is, taken once: every step hands this owner on,
  // whoever signs in meanwhile.
  std::optional<auth::RecordOwner> owner;
  if (shared_->account) owner = shared_->account().value_or(auth::RecordOwner{});
  co_return co_await run_flow(shared_from_this(), std::move(claim), std::move(initial), first_step, std::move(owner));
}

rt::Task<StartResult> RecordingOrchestrator::resume_recovered(std::shared_ptr<FlowClaim> claim, RecordingState state,
                                                              RecordingStepKey first_step) {
  if (!claim || !claim->held()) {
    // Without the recovery's claim this is an ordinary start.
    co_return co_await start(std::move(state), first_step);
  }
  // The recording goes on for the account it was recorded under.
  std::optional<auth::RecordOwner> owner;
  if (shared_->account) {
    auto record = shared_->backup->get();
    owner = record ? record->owner() : std::nullopt;
    if (!owner) owner = shared_->account().value_or(auth::RecordOwner{});
  }
  co_return co_await run_flow(shared_from_this(), std::move(claim), std::move(state), first_step, std::move(owner));
}

rt::Task<tl::expected<void, std::string>> RecordingOrchestrator::keep_superseded_backup(
    std::shared_ptr<RecordingOrchestrator> self, RecordingState working) {
  auto& backup = *self->shared_->backup;
  if (!backup.exists()) co_return tl::expected<void, std::string>{};
  auto record = backup.get();
  if (!record) {
    log::warn(kTarget, "setting the unreadable recording state backup aside before a new flow");
    co_return backup.set_aside_unreadable();
  }
  const auto& ours = working.recording_file_paths;
  const bool all_ours = std::all_of(record->recording_state.recording_file_paths.begin(),
                                    record->recording_state.recording_file_paths.end(), [&ours](const auto& path) {
                                      return std::find(ours.begin(), ours.end(), path) != ours.end();
                                    });
  if (all_ours) co_return tl::expected<void, std::string>{};
  // The recording the backup names was never recovered (no user yet, or
  // the recovery was skipped): its segments go to the upload queue before
  // this flow writes over the only record of them.
  if (!self->orphans_) co_return tl::expected<void, std::string>{};
  log::warn(kTarget, "queueing the segments of an earlier recording before its backup is replaced (step '{}')",
            step_key_name(record->current_step));
  auto queue = self->orphans_->queue_segments(record->recording_state, "superseded_backup", record->owner());
  auto queued = co_await std::move(queue);
  if (!queued) {
    co_return tl::unexpected(
        fmt::format("the segments of an earlier recording could not be queued: {}", queued.error()));
  }
  co_return tl::expected<void, std::string>{};
}

rt::Task<StartResult> RecordingOrchestrator::run_flow(std::shared_ptr<RecordingOrchestrator> self,
                                                      std::shared_ptr<FlowClaim> claim,
                                                      std::optional<RecordingState> initial,
                                                      std::optional<RecordingStepKey> first_step,
                                                      std::optional<auth::RecordOwner> owner) {
  self->shared_->begin_flow(owner);
  StartRecordingGuard guard(self->shared_, std::move(claim));
  std::size_t begin = 0;
  if (first_step) {
    auto found = self->find_steps_from(*first_step);
    if (!found) co_return tl::unexpected(StartRecordingOrchestrationError::internal(step_not_found(*first_step)));
    begin = *found;
  }
  if (self->steps_.empty()) co_return RecordingFlowOutcome::completed();

  RecordingState working;
  if (initial) {
    working = std::move(*initial);
  } else {
    auto built = RecordingStateBuilder().build();
    if (!built) co_return tl::unexpected(StartRecordingOrchestrationError::invalid_initial_state(built.error()));
    working = std::move(*built);
  }
  // A flow cancelled before it records keeps nothing it started; one that
  // goes on with segments recorded before a restart keeps those.
  const AbortDisposition cancelled_disposition =
      working.recording_file_paths.empty() ? AbortDisposition::Discard : AbortDisposition::Keep;
  self->shared_->backup->begin_flow(owner);

  bool superseded_checked = false;
  for (std::size_t i = begin; i < self->steps_.size(); ++i) {
    const auto step = self->steps_[i];
    const RecordingStepKey key = step->get_step_key();
    const bool skip = co_await step->should_skip_step(working);
    if (skip) {
      log::info(kTarget, "Skipping recording step: {} state: {}", step_key_name(key), to_log_string(working));
      continue;
    }
    if (auto why = self->shared_->cancel_before(key)) {
      log::warn(kTarget, "Recording flow cancelled before step '{}': {}", step_key_name(key), *why);
      if (keeps_recording(cancelled_disposition, working) &&
          self->shared_->backup->save(RecordingStepKey::SaveRecording, working)) {
        guard.leave_backup();
      }
      co_return RecordingFlowOutcome::aborted(key, std::move(working), cancelled_disposition);
    }
    self->shared_->set_current(CurrentRecording{key, working});
    self->shared_->changed();
    if (!superseded_checked) {
      superseded_checked = true;
      auto keep = keep_superseded_backup(self, working);
      if (auto kept = co_await std::move(keep); !kept) {
        co_return tl::unexpected(StartRecordingOrchestrationError::internal(kept.error()));
      }
    }
    guard.own_backup();
    if (auto saved = self->shared_->backup->save(key, working); !saved) {
      // The backup only helps a later start recover from a crash. Once the
      // capture runs, ending the flow for it would leave the microphone on
      // with nobody to stop it and lose what was recorded: the flow goes on
      // without the backup instead. So does a start on a full disk: the
      // capture meets the disk too and tells the pages as of a refused
      // first fragment, while the audio waits in memory for room.
      const bool disk_full = saved.error().find(std::strerror(ENOSPC)) != std::string::npos;
      if (!capture_runs_during(key) && !disk_full) {
        co_return tl::unexpected(StartRecordingOrchestrationError::internal(saved.error()));
      }
      log::warn(kTarget, "failed to save the recording state backup before step '{}', going on without it: {}",
                step_key_name(key), saved.error());
    }
    log::info(kTarget, "Starting recording step: {} state: {}", step_key_name(key), to_log_string(working));
    StepOutcome outcome = co_await step->start(working);
    if (outcome.is_continue()) {
      working = std::move(outcome.state);
      continue;
    }
    log::warn(kTarget, "Recording step '{}' returned abort: {}", step_key_name(key), outcome.reason);
    if (keeps_recording(outcome.disposition, outcome.state)) {
      // The clean-up saves what was recorded after the flow has ended: until
      // it has, a backup names the segments as a recording being saved, so
      // that a kill in between leaves them to the next start's recovery.
      if (auto saved = self->shared_->backup->save(RecordingStepKey::SaveRecording, outcome.state); saved) {
        guard.leave_backup();
      } else {
        log::warn(kTarget, "failed to keep the backup of the aborted recording for its clean-up: {}", saved.error());
      }
    }
    co_return RecordingFlowOutcome::aborted(key, std::move(outcome.state), outcome.disposition);
  }
  co_return RecordingFlowOutcome::completed();
}

rt::Task<void> RecordingOrchestrator::cleanup_after_abort(RecordingStepKey step, RecordingState state,
                                                          AbortDisposition disposition) {
  auto self = shared_from_this();
  // Counted from its first step on: until it has saved (or dropped) its
  // recording, the stopped state is this clean-up's, not the salvage's.
  struct Running {
    std::shared_ptr<Shared> shared;
    explicit Running(std::shared_ptr<Shared> s) : shared(std::move(s)) { shared->cleanups_running.fetch_add(1); }
    ~Running() { shared->cleanups_running.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running(self->shared_);
  auto found = find_steps_from(step);
  if (!found) co_return;
  for (std::size_t i = *found + 1; i-- > 0;) {
    const auto current = self->steps_[i];
    auto result = co_await current->cleanup_on_abort(state, disposition);
    log::debug(kTarget, "Abort cleanup for step '{}': {}", step_key_name(current->get_step_key()),
               result_debug(result));
  }
  if (!keeps_recording(disposition, state) || self->shared_->ending()) co_return;
  // The recording is saved (or held as stopped): the backup the flow left
  // for it goes, unless a newer flow has written its own since.
  auto& backup = *self->shared_->backup;
  auto stored = backup.get();
  if (stored && stored->current_step == RecordingStepKey::SaveRecording &&
      stored->recording_state.recording_file_paths == state.recording_file_paths) {
    if (auto removed = backup.remove(); !removed) {
      log::warn(kTarget, "Failed to delete recording state backup on cleanup: {}", removed.error());
    }
  }
}

std::optional<CurrentRecording> RecordingOrchestrator::get_current_state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->current;
}

bool RecordingOrchestrator::is_currently_recording() const {
  auto current = get_current_state();
  return current && current->first == RecordingStepKey::Recording;
}

bool RecordingOrchestrator::is_recording_flow_active() const { return shared_->flow_active->load(); }

bool RecordingOrchestrator::is_abort_cleanup_running() const { return shared_->cleanups_running.load() > 0; }

std::uint64_t RecordingOrchestrator::flows_started() const { return shared_->flows_started.load(); }

std::optional<auth::RecordOwner> RecordingOrchestrator::flow_owner() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->owner;
}

bool RecordingOrchestrator::cancel_starting_flow(std::string reason) {
  if (!shared_->flow_active->load()) return false;
  bool entered = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->current && capture_runs_during(shared_->current->first)) return false;
    if (!shared_->cancelled) shared_->cancelled = std::move(reason);
    entered = shared_->current.has_value();
  }
  // A kill before the flow has ended leaves nothing of it to take up again
  // (a backup of an earlier recording that the flow has not replaced yet
  // is left as it is).
  if (entered) shared_->backup->mark_ended_on_request(false);
  if (shared_->on_cancel) shared_->on_cancel();
  return true;
}

void RecordingOrchestrator::set_cancel_hook(std::function<void()> hook) { shared_->on_cancel = std::move(hook); }

std::optional<std::string> RecordingOrchestrator::capture_refusal() const {
  return shared_->cancel_before(RecordingStepKey::StartRecording);
}

void RecordingOrchestrator::exit_pending() {
  shared_->exiting.store(true);
  // Not a crash: whatever the run leaves, the next start queues it and
  // records nothing on.
  shared_->backup->mark_ended_on_request(true);
  (void)cancel_starting_flow("the application is exiting");
}

rt::Task<tl::expected<RecoveryOutcome, std::string>> RecordingOrchestrator::attempt_recovery(RecoveryContext context) {
  // The attempt holds the flow flag from its start until the resumed flow
  // takes it over: a start by the user meanwhile is refused instead of
  // racing the recovered capture.
  bool expected = false;
  if (!shared_->flow_active->compare_exchange_strong(expected, true)) {
    co_return RecoveryOutcome{RecoveryOutcome::Kind::FlowActive, {}, std::nullopt, nullptr};
  }
  shared_->claimed();
  auto claim = std::make_shared<FlowClaim>(shared_->flow_active);
  auto run = run_recovery(shared_from_this(), std::move(claim), std::move(context));
  co_return co_await std::move(run);
}

rt::Task<tl::expected<RecoveryOutcome, std::string>> RecordingOrchestrator::run_recovery(
    std::shared_ptr<RecordingOrchestrator> self, std::shared_ptr<FlowClaim> claim, RecoveryContext context) {
  struct ClaimKeeper {
    std::shared_ptr<FlowClaim> claim;
    std::shared_ptr<Shared> shared;
    ~ClaimKeeper() {
      if (claim && shared->ending()) claim->forget();
    }
  } keeper{claim, self->shared_};

  auto& backup = *self->shared_->backup;
  if (!backup.exists()) co_return RecoveryOutcome{RecoveryOutcome::Kind::NoBackup, {}, std::nullopt, nullptr};
  auto record = backup.get();
  if (!record) {
    // Reported once: the value is kept aside for diagnosis, not read again.
    if (auto moved = backup.set_aside_unreadable(); !moved) {
      log::warn(kRecoveryTarget, "failed to set aside the unreadable recording state backup: {}", moved.error());
    }
    co_return tl::unexpected(std::string("Backup exists but could not be deserialized"));
  }
  if (context.keep_ownerless && !record->owner()) {
    co_return RecoveryOutcome{RecoveryOutcome::Kind::Ownerless, {}, std::nullopt, nullptr};
  }
  if (context.keep_resumable && record->recovery_attempts_count < MAX_RECOVERY_ATTEMPTS &&
      !resume_refusal(*record, context)) {
    co_return RecoveryOutcome{RecoveryOutcome::Kind::Resumable, {}, std::nullopt, nullptr};
  }

  RecoverRecordingGuard guard(self->shared_);
  const RecordingState saved_state = record->recording_state;
  const std::optional<auth::RecordOwner> owner = record->owner();
  // Every way out that does not resume a flow hands the segments recorded
  // before the restart to the upload queue, for the account they were
  // recorded under, before the backup goes.
  auto queue_orphans = [&self, &saved_state, &owner](std::string reason) -> rt::Task<void> {
    if (!self->orphans_ || saved_state.recording_file_paths.empty()) co_return;
    auto queued = co_await self->orphans_->queue_segments(saved_state, std::move(reason), owner);
    if (!queued) log::error(kRecoveryTarget, "failed to queue recovered recording segments: {}", queued.error());
  };

  if (record->recovery_attempts_count >= MAX_RECOVERY_ATTEMPTS) {
    log::warn(kRecoveryTarget, "Recovery aborted: max recovery attempts ({}) reached for step '{}'",
              MAX_RECOVERY_ATTEMPTS, step_key_name(record->current_step));
    auto queue = queue_orphans("max_recovery_attempts");
    co_await std::move(queue);
    co_return RecoveryOutcome{RecoveryOutcome::Kind::MaxAttemptsReached, {}, std::nullopt, nullptr};
  }
  // Nothing is captured that the signed-in user did not start minutes ago:
  // no step's recovery runs (the starting step's would open a new segment).
  if (auto refusal = resume_refusal(*record, context)) {
    if (*refusal == "other_account") {
      log::warn(kRecoveryTarget, "Recovery declined for step '{}': the recording is not the signed-in user's",
                step_key_name(record->current_step));
    } else if (*refusal == "ended_on_request") {
      log::warn(kRecoveryTarget,
                "Recovery declined for step '{}': the last run had asked the recording to end (an exit, a sign-out "
                "or another account's sign-in); only a crash's recording is taken up again",
                step_key_name(record->current_step));
    } else {
      log::warn(kRecoveryTarget, "Recovery declined for step '{}': the recording was last written {:.0f} s before now (limit {} s)",
                step_key_name(record->current_step),
                static_cast<double>(context.now) - static_cast<double>(last_written_at(*record)),
                std::chrono::duration_cast<std::chrono::seconds>(kRecoveryResumeLimit).count());
    }
    auto queue = queue_orphans(*refusal);
    co_await std::move(queue);
    co_return RecoveryOutcome{RecoveryOutcome::Kind::NotResumed, {}, std::nullopt, nullptr};
  }
  if (auto counted = backup.increment_recovery_attempted(); !counted) {
    auto queue = queue_orphans("recovery_failed");
    co_await std::move(queue);
    co_return tl::unexpected(counted.error());
  }
  bool stopped = record->current_step == RecordingStepKey::SaveRecording;
  if (!stopped && self->orphans_ && !saved_state.recording_file_paths.empty()) {
    // The user's stop had been taken when the process ended, before the
    // save's backup: the recording is saved as it is, not captured on.
    auto held = self->orphans_->holds_stopped_recording(saved_state);
    stopped = co_await std::move(held);
    if (stopped) log::info(kRecoveryTarget, "the recording had stopped before its save: saving it as it is");
  }
  if (stopped) {
    // The recording had stopped and was being saved: no step restarts
    // anything; its segments go to the queue.
    auto queue = queue_orphans("interrupted_save");
    co_await std::move(queue);
    co_return RecoveryOutcome{RecoveryOutcome::Kind::Restored, saved_state, std::nullopt, nullptr};
  }
  auto found = self->find_steps_from(record->current_step);
  if (!found) {
    auto queue = queue_orphans("recovery_failed");
    co_await std::move(queue);
    co_return tl::unexpected(step_not_found(record->current_step));
  }

  RecordingState working = record->recording_state;
  for (std::size_t i = 0; i <= *found; ++i) {
    const auto step = self->steps_[i];
    StepOutcome outcome = co_await step->attempt_recovery(working);
    if (outcome.is_abort()) {
      log::warn(kRecoveryTarget, "Recovery aborted at step '{}': {}", step_key_name(step->get_step_key()),
                outcome.reason);
      auto queue = queue_orphans("recovery_aborted");
      co_await std::move(queue);
      co_return RecoveryOutcome{RecoveryOutcome::Kind::Aborted, {}, std::nullopt, nullptr};
    }
    log::debug(kRecoveryTarget, "Recovered step: {} state: {}", step_key_name(step->get_step_key()),
               to_log_string(outcome.state));
    working = std::move(outcome.state);
  }

  std::optional<RecordingStepKey> resume;
  if (self->steps_[*found]->requires_start_after_recovery()) {
    resume = self->steps_[*found]->get_step_key();
  } else if (*found + 1 < self->steps_.size()) {
    resume = self->steps_[*found + 1]->get_step_key();
  }
  if (resume) {
    // Until the resumed flow writes its first backup, this one names every
    // segment, the one the recovery has just started included (counted as
    // tried, so that a kill in between leaves them to the next start's
    // queueing rather than to nothing).
    auto kept = backup.save(record->current_step, working);
    if (kept) kept = backup.increment_recovery_attempted();
    if (kept) {
      guard.dismiss();
    } else {
      log::warn(kRecoveryTarget, "failed to keep the recording state backup for the resumed flow: {}", kept.error());
    }
  }
  co_return RecoveryOutcome{RecoveryOutcome::Kind::Restored, std::move(working), resume, std::move(claim)};
}

}  // namespace palvren::recording::orchestration
