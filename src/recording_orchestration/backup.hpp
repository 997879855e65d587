#pragma once
// The backup of a running flow in "recording_state_backup.dat": written
// before each step, read once at the next start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "auth/auth_types.hpp"
#include "recording_orchestration/recording_state.hpp"

namespace palvren::shell::plugins::store {
class Store;
}

namespace palvren::recording::orchestration {

inline constexpr const char* kBackupStoreName = "recording_state_backup.dat";
inline constexpr const char* kBackupKey = "recording_state_backup";
// Where a backup that cannot be read is kept (once reported) so that it is
// not reported again at every start.
inline constexpr const char* kUnreadableBackupKey = "recording_state_backup.unreadable";
inline constexpr std::uint64_t MAX_RECOVERY_ATTEMPTS = 1;
// How far from its backup's time a capture is still taken up again at the
// next start: a recording older than this is queued, not recorded on.
inline constexpr std::chrono::minutes kRecoveryResumeLimit{5};

struct RecordingStateBackup {
  RecordingStepKey current_step = RecordingStepKey::RequestPermissions;
  std::int64_t saved_at = 0;  // Unix seconds
  std::uint64_t recovery_attempts_count = 0;
  RecordingState recording_state;
  // Whose the flow's recording is: the sign-in the flow started under
  // ("sign_in") and its user id once known ("user_id"). Neither in a backup
  // that predates owners.
  std::optional<std::string> user_id;
  std::optional<std::string> sign_in;
  // The run asked the flow to end (an exit, a sign-out, another account's
  // sign-in) before it could ("ended_on_request", written only when true):
  // what it left is queued at the next start, never recorded on.
  bool ended_on_request = false;
  bool operator==(const RecordingStateBackup&) const = default;
  // None for a backup that predates owners.
  std::optional<auth::RecordOwner> owner() const;
};
// "sign_in" and "user_id" only when there is one, "ended_on_request" only
// when true.
apis::Json to_json(const RecordingStateBackup& backup);
// The first four fields required; "sign_in", "user_id" and
// "ended_on_request" optional.
apis::ReadResult<RecordingStateBackup> read_backup(const apis::Json& value, const apis::ReadContext& ctx);

// Who asks for a recovery, and when.
struct RecoveryContext {
  std::optional<std::string> user_id;  // the signed-in user
  std::int64_t now = 0;                // Unix seconds, the clock of `saved_at`
  // A backup that names no owner (written before owners were kept) is left
  // as it is (RecoveryOutcome::Kind::Ownerless): it goes with a signed-in
  // user, not with nobody.
  bool keep_ownerless = false;
  // A backup the context's user may take up (resume_refusal has no
  // objection and an attempt is left) is left as it is
  // (RecoveryOutcome::Kind::Resumable): the caller attempts again once the
  // server has confirmed that user.
  bool keep_resumable = false;
};

// Why the capture of `backup` is not taken up again for `context`:
// "ended_on_request" when the run had asked its flow to end (only a
// crash's capture is taken up),
// "other_account" when it was not written under the signed-in user (or
// under nobody),
// "stale_backup" when it was last written (last_written_at) further than
// kRecoveryResumeLimit from `context.now` (either way, so a clock set back
// counts too). None: it may be.
std::optional<std::string> resume_refusal(const RecordingStateBackup& backup, const RecoveryContext& context);
// When the recording of `backup` was last written, in Unix seconds: the
// backup's own time or the newest modification of its segments, whichever
// is later. The backup is written at each step only, a running capture's
// segment every few seconds: a crash an hour into a meeting is as recent
// as its last fragment.
std::int64_t last_written_at(const RecordingStateBackup& backup);

// The current sign-in as an owner, or none.
using CurrentAccount = std::function<std::optional<auth::RecordOwner>()>;

class ManageRecordingStateBackup {
 public:
  virtual ~ManageRecordingStateBackup() = default;
  virtual tl::expected<void, std::string> save(RecordingStepKey step, const RecordingState& state) = 0;
  virtual tl::expected<void, std::string> remove() = 0;  // "delete"
  virtual bool exists() = 0;
  virtual std::optional<RecordingStateBackup> get() = 0;
  virtual tl::expected<void, std::string> increment_recovery_attempted() = 0;
  // Moves an unreadable backup aside (under kUnreadableBackupKey).
  virtual tl::expected<void, std::string> set_aside_unreadable() = 0;
  // The user of the sign-in `owner.sign_in` became known: a backup made
  // under it names the user from now on (see auth::OwnerFill); true when a
  // stored backup had another user id that was replaced.
  virtual bool owner_known(const auth::RecordOwner& /*owner*/, auth::OwnerFill /*fill*/ = auth::OwnerFill::IfAbsent) {
    return false;
  }
  // A flow starts for `owner` (none: the service takes the current one at
  // the flow's first write): every backup of the flow names that owner.
  virtual void begin_flow(std::optional<auth::RecordOwner> /*owner*/) {}
  // The run asks the flow to end: the stored backup says so and, when
  // `for_the_run` (the process exits), so does every one written after it.
  virtual void mark_ended_on_request(bool /*for_the_run*/) {}
};

class RecordingStateBackupService final : public ManageRecordingStateBackup {
 public:
  // With `capture_folders`, a backup whose recording files are not
  // recordings inside them reads as unreadable (nothing of it is touched);
  // without, its paths are taken as they are. Each backup records whose
  // the flow is: the owner `account` names when the flow starts (its first
  // step, or the first write after a removal), kept for all its writes.
  explicit RecordingStateBackupService(std::shared_ptr<shell::plugins::store::Store> store,
                                       std::vector<std::filesystem::path> capture_folders = {},
                                       CurrentAccount account = {})
      : store_(std::move(store)), capture_folders_(std::move(capture_folders)), account_(std::move(account)) {}
  tl::expected<void, std::string> save(RecordingStepKey step, const RecordingState& state) override;
  tl::expected<void, std::string> remove() override;
  bool exists() override;
  std::optional<RecordingStateBackup> get() override;
  tl::expected<void, std::string> increment_recovery_attempted() override;
  tl::expected<void, std::string> set_aside_unreadable() override;
  bool owner_known(const auth::RecordOwner& owner, auth::OwnerFill fill = auth::OwnerFill::IfAbsent) override;
  void begin_flow(std::optional<auth::RecordOwner> owner) override;
  void mark_ended_on_request(bool for_the_run) override;

 private:
  std::shared_ptr<shell::plugins::store::Store> store_;
  std::vector<std::filesystem::path> capture_folders_;
  CurrentAccount account_;
  std::mutex owner_mutex_;
  std::optional<auth::RecordOwner> flow_owner_;  // guarded by owner_mutex_
  bool owner_given_ = false;                     // guarded by owner_mutex_: begin_flow named it
  bool ended_on_request_ = false;                // guarded by owner_mutex_
};

}  // namespace palvren::recording::orchestration
