/*
 * Gives the orchestrator's tests steps, a backup and an orphan queue that write what they are
 * asked to do into one shared Journal, so a test can compare the order of events across all of
 * them as plain lines. Steps answer from hooks or with a default that continues the flow. The
 * backup keeps its value as JSON in memory, and the orphan queue keeps the states it is given.
 * Lines are added before a scripted failure is answered, so failed calls show up too.
 */
#pragma once
// Scripted steps and an in-memory backup for the flow's own tests.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording_orchestration/backup.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "runtime/channel.hpp"

namespace palvren::recording::orchestration::testing {

// What happened, in order: "skip?:SessionCreation", "start:Recording",
// "recover:StartRecording", "cleanup:SessionCreation:Keep", "backup:Recording".
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a test can go through it while steps still add lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A step whose answers are set by the test. A hook, when set, replaces the default outcome
// entirely, including the path that StartRecording would put into the state.
class ScriptedStep final : public ManageRecordingStep {
 public:
  ScriptedStep(RecordingStepKey key, std::shared_ptr<Journal> journal, bool restart_after_recovery = false)
      : key_(key), journal_(std::move(journal)), restart_(restart_after_recovery) {}

  // The step's start: by default continues with the state, a path appended
  // as "<key>.m4a" for StartRecording.
  std::function<StepOutcome(RecordingState)> on_start;
  // Without it, StartRecording appends its recovered file: a state holding StartRecording.m4a goes
  // on with that path followed by recovered.m4a. A plain start replaces the list instead.
  std::function<StepOutcome(RecordingState)> on_recover;
  bool skip = false;
  // When set, start waits for a value before it answers.
  bool hold = false;
  std::optional<RecordingState> last_cleanup_state;

  // Wakes the starts that are waiting now. A start that comes later waits again as long as hold is
  // set, so the test must let the step reach its wait before it calls this.
  void release() {
    std::lock_guard lock(mutex_);
    for (auto& tx : waiting_) tx.send(true);
    waiting_.clear();
  }

  RecordingStepKey get_step_key() const override { return key_; }
  rt::Task<bool> should_skip_step(const RecordingState&) override {
    journal_->add("skip?:" + std::string(step_key_name(key_)));
    co_return skip;
  }
  bool requires_start_after_recovery() const override { return restart_; }
  rt::Task<StepOutcome> start(RecordingState state) override {
    journal_->add("start:" + std::string(step_key_name(key_)));
    if (hold) {
      auto [tx, rx] = rt::oneshot::channel<bool>();
      {
        // The inner block drops the lock before the co_await. Held across the wait, it would keep
        // release from taking the mutex it needs to send the value.
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(tx));
      }
      (void)co_await rx.recv();
    }
    if (on_start) co_return on_start(std::move(state));
    if (key_ == RecordingStepKey::StartRecording) state.recording_file_paths = {"StartRecording.m4a"};
    co_return StepOutcome::continue_with(std::move(state));
  }
  rt::Task<StepOutcome> attempt_recovery(RecordingState state) override {
    journal_->add("recover:" + std::string(step_key_name(key_)));
    if (on_recover) co_return on_recover(std::move(state));
    if (key_ == RecordingStepKey::StartRecording) state.recording_file_paths.push_back("recovered.m4a");
    co_return StepOutcome::continue_with(std::move(state));
  }
  rt::Task<tl::expected<void, std::string>> cleanup_on_abort(RecordingState state,
                                                             AbortDisposition disposition) override {
    journal_->add("cleanup:" + std::string(step_key_name(key_)) + ":" + std::string(disposition_name(disposition)));
    // Stored before the failure below, so the state can be checked for the step whose cleanup
    // fails too.
    last_cleanup_state = state;
    // This step's cleanup fails each time, which lets a test see how the flow goes on after a
    // failed cleanup.
    if (key_ == RecordingStepKey::SessionCreation) co_return tl::unexpected(std::string("session cleanup failed"));
    co_return tl::expected<void, std::string>{};
  }

 private:
  RecordingStepKey key_;
  std::shared_ptr<Journal> journal_;
  bool restart_;
  std::mutex mutex_;
  std::vector<rt::oneshot::Sender<bool>> waiting_;
};

// The account and the time every backup here is written with, and a
// recovery by that account at that time.
inline constexpr const char* kBackupUser = "42";
inline constexpr std::int64_t kBackupSavedAt = 1700000000;
// Uses the saving account and the saving time, so the backup's owner matches and its age is zero.
inline RecoveryContext same_user_at_once() { return {std::string(kBackupUser), kBackupSavedAt}; }

// Holds the stored JSON and not the struct, so each get goes through read_backup. A test can put
// any JSON into value to play a damaged or older backup.
class MemoryBackup final : public ManageRecordingStateBackup {
 public:
  explicit MemoryBackup(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::optional<apis::Json> value;  // the stored value, as the store holds it
  std::optional<apis::Json> unreadable;
  bool fail_save = false;
  std::vector<std::uint64_t> counts_seen;  // recovery_attempts_count after each write

  // The account each write records.
  std::optional<std::string> account = std::string(kBackupUser);

  // Writes an attempts count of 0, so a new save starts the count again. With fail_save the
  // earlier value stays in place, although the journal already has the line.
  tl::expected<void, std::string> save(RecordingStepKey step, const RecordingState& state) override {
    journal_->add("backup:" + std::string(step_key_name(step)));
    if (fail_save) return tl::unexpected(std::string("disk full"));
    value = to_json(RecordingStateBackup{step, kBackupSavedAt, 0, state, account});
    return {};
  }
  tl::expected<void, std::string> remove() override {
    journal_->add("backup:delete");
    value.reset();
    return {};
  }
  // True for a value that cannot be read as well. In that case get gives nullopt, and the two
  // answers together tell a damaged backup from a missing one.
  bool exists() override { return value.has_value(); }
  std::optional<RecordingStateBackup> get() override {
    if (!value) return std::nullopt;
    auto read = read_backup(*value, apis::ReadContext());
    if (!read) return std::nullopt;
    return *read;
  }
  // Reads the backup, adds one and writes it all back, keeping the step, state and time: a count
  // of 0 becomes 1 and is journaled as backup:count=1. It does not go through save, so fail_save
  // has no effect on it.
  tl::expected<void, std::string> increment_recovery_attempted() override {
    auto b = get();
    if (!b) return tl::unexpected(std::string("No backup found to mark as recovery attempted"));
    b->recovery_attempts_count += 1;
    journal_->add("backup:count=" + std::to_string(b->recovery_attempts_count));
    value = to_json(*b);
    return {};
  }
  // Moves the value to unreadable, after which exists is false. It adds no journal line.
  tl::expected<void, std::string> set_aside_unreadable() override {
    unreadable = value;
    value.reset();
    return {};
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Keeps the states handed over for queueing together with their owners; the entries at one index
// of queued and owners belong to the same call.
class RecordedOrphans final : public QueueOrphanedSegments {
 public:
  explicit RecordedOrphans(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::vector<RecordingState> queued;
  std::vector<std::optional<std::string>> owners;  // of each queued state
  std::optional<std::string> fail;  // answered instead of queueing
  rt::Task<tl::expected<void, std::string>> queue_segments(RecordingState state, std::string reason,
                                                           std::optional<auth::RecordOwner> owner) override {
    journal_->add("orphans:" + reason);
    if (fail) co_return tl::unexpected(*fail);
    queued.push_back(std::move(state));
    // An owner without a user id and no owner at all both end up as nullopt here.
    owners.push_back(owner ? owner->user_id : std::nullopt);
    co_return tl::expected<void, std::string>{};
  }
  bool stopped = false;  // what holds_stopped_recording answers
  rt::Task<bool> holds_stopped_recording(RecordingState) override {
    journal_->add("stopped?");
    co_return stopped;
  }

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace palvren::recording::orchestration::testing
