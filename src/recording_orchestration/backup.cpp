/*
 * Keeps one JSON record of the running flow under a single store key, so that the next start can
 * judge whether to take the recording up again. save() builds a fresh record for each step, while
 * the methods that amend a stored one read it back, change a field and write it whole again. A
 * change is made in the store first and then written out by the store's own save(), whose failure
 * is returned or logged. The flow's owner and the ended flag live in memory under owner_mutex_,
 * which is released before the store is touched.
 */
#include "recording_orchestration/backup.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <chrono>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "shell/plugins/store/store.hpp"
#include "utils/confined_path.hpp"

namespace palvren::recording::orchestration {
namespace {

constexpr std::string_view kBackupTarget = "palvren_desktop::recording::orchestration::backup";

apis::ReadResult<std::int64_t> read_seconds(const apis::Json& value, const apis::ReadContext& ctx) {
  if (!value.is_number_integer()) return tl::unexpected(apis::invalid_type(value, "i64", ctx));
  // An unsigned value above INT64_MAX, from 9223372036854775808 on, has no std::int64_t equal, so
  // it is refused here before the conversion.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return tl::unexpected(apis::invalid_value(value, "i64", ctx));
  }
  return value.get<std::int64_t>();
}

// Wall-clock time, because saved_at is compared after a restart and with file modification times;
// a steady clock would fit neither.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

apis::Json to_json(const RecordingStateBackup& backup) {
  apis::Json out = apis::Json::object();
  out["current_step"] = std::string(step_key_name(backup.current_step));
  out["saved_at"] = backup.saved_at;
  out["recovery_attempts_count"] = backup.recovery_attempts_count;
  out["recording_state"] = to_json(backup.recording_state);
  if (backup.sign_in) out["sign_in"] = *backup.sign_in;
  if (backup.user_id) out["user_id"] = *backup.user_id;
  if (backup.ended_on_request) out["ended_on_request"] = true;
  return out;
}

apis::ReadResult<RecordingStateBackup> read_backup(const apis::Json& value, const apis::ReadContext& ctx) {
  // These names mirror the keys to_json writes. A new field has to be added in both places, and as
  // an optional one if backups already stored are to stay readable.
  auto reader = apis::RecordReader::open(
      value, "RecordingStateBackup", ctx,
      {{{"current_step"}}, {{"saved_at"}}, {{"recovery_attempts_count"}}, {{"recording_state"}}, {{"user_id"}}, {{"sign_in"}},
       {{"ended_on_request"}}});
  if (!reader) return tl::unexpected(std::move(reader.error()));
  RecordingStateBackup b;
  reader->required<RecordingStepKey>("current_step", b.current_step, read_step_key);
  reader->required<std::int64_t>("saved_at", b.saved_at, read_seconds);
  reader->required<std::uint64_t>("recovery_attempts_count", b.recovery_attempts_count, apis::read_u64);
  reader->required<RecordingState>("recording_state", b.recording_state, read_recording_state);
  reader->optional<std::string>("user_id", b.user_id, apis::read_string);
  reader->optional<std::string>("sign_in", b.sign_in, apis::read_string);
  std::optional<bool> ended;
  reader->optional<bool>("ended_on_request", ended, apis::read_bool);
  b.ended_on_request = ended.value_or(false);
  // The reads above return nothing that is checked, so b is complete only once finish() has
  // passed.
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return b;
}

std::optional<std::string> resume_refusal(const RecordingStateBackup& backup, const RecoveryContext& context) {
  if (backup.ended_on_request) return "ended_on_request";
  // An id missing on either side counts as a mismatch: a backup without a user is refused even
  // when nobody is signed in.
  if (!backup.user_id || !context.user_id || *backup.user_id != *context.user_id) return "other_account";
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::seconds>(kRecoveryResumeLimit).count();
  std::int64_t age = 0;
  // The stored time can be any 64-bit value, so an overflowing subtraction counts as stale too.
  // With the limit at 300 s and now at 1000, a last write at 700 passes, one at 699 (age 301) or
  // 1301 (age -301) does not.
  if (__builtin_sub_overflow(context.now, last_written_at(backup), &age) || age > limit || age < -limit) {
    return "stale_backup";
  }
  return std::nullopt;
}

std::int64_t last_written_at(const RecordingStateBackup& backup) {
  std::int64_t latest = backup.saved_at;
  for (const auto& path : backup.recording_state.recording_file_paths) {
    struct stat info {};
    // A segment that cannot be examined is passed over; if none can be, saved_at stands. With
    // saved_at 1000 and segments modified at 1500 and 4600, the result is 4600.
    if (::stat(path.c_str(), &info) != 0) continue;
    latest = std::max<std::int64_t>(latest, static_cast<std::int64_t>(info.st_mtime));
  }
  return latest;
}

std::optional<auth::RecordOwner> RecordingStateBackup::owner() const {
  if (!sign_in && !user_id) return std::nullopt;
  return auth::RecordOwner{sign_in.value_or(std::string()), user_id};
}

tl::expected<void, std::string> RecordingStateBackupService::save(RecordingStepKey step, const RecordingState& state) {
  auth::RecordOwner owner;
  bool ended = false;
  {
    std::lock_guard lock(owner_mutex_);
    // A flow's owner is fixed when it starts, whoever signs in later.
    if ((step == RecordingStepKey::RequestPermissions && !owner_given_) || !flow_owner_) {
      flow_owner_ = (account_ ? account_() : std::nullopt).value_or(auth::RecordOwner{});
    }
    owner = *flow_owner_;
    ended = ended_on_request_;
  }
  // The values are positional: user_id comes before sign_in, and swapping them would still
  // compile. The attempt count restarts at 0, which is why run_recovery increments it again after
  // its own save.
  RecordingStateBackup backup{step, now_seconds(), 0, state, owner.user_id, owner.sign_in, ended};
  store_->set(kBackupKey, to_json(backup));
  return store_->save();
}

tl::expected<void, std::string> RecordingStateBackupService::remove() {
  {
    std::lock_guard lock(owner_mutex_);
    // Forgetting the owner makes the next flow's first save ask again. ended_on_request_ is left
    // alone, as it holds for the rest of the run.
    flow_owner_.reset();
    owner_given_ = false;
  }
  store_->remove(kBackupKey);
  return store_->save();
}

bool RecordingStateBackupService::owner_known(const auth::RecordOwner& owner, auth::OwnerFill fill) {
  if (owner.sign_in.empty() || !owner.user_id) return false;
  // Same sign-in, different user: a missing user is filled in either way, but a stored "a" becomes
  // "b" only with Rewrite. An equal user needs no write.
  const auto takes = [&](const std::optional<std::string>& sign_in, const std::optional<std::string>& user) {
    return sign_in == owner.sign_in && user != owner.user_id && (!user || fill == auth::OwnerFill::Rewrite);
  };
  {
    std::lock_guard lock(owner_mutex_);
    // The owner in memory changes as well, otherwise the flow's next save would write the old user
    // back.
    if (flow_owner_ && takes(std::optional<std::string>(flow_owner_->sign_in), flow_owner_->user_id)) flow_owner_->user_id = owner.user_id;
  }
  (void)store_->reload();
  auto value = store_->get(kBackupKey);
  if (!value) return false;
  auto backup = read_backup(*value, apis::ReadContext());
  if (!backup || !takes(backup->sign_in, backup->user_id)) return false;
  const bool replaced = backup->user_id.has_value();
  backup->user_id = owner.user_id;
  store_->set(kBackupKey, to_json(*backup));
  if (auto saved = store_->save(); !saved) {
    log::warn(kBackupTarget, "could not store the user of the recording state backup: {}", saved.error());
    return false;
  }
  return replaced;
}

void RecordingStateBackupService::begin_flow(std::optional<auth::RecordOwner> owner) {
  std::lock_guard lock(owner_mutex_);
  owner_given_ = owner.has_value();
  flow_owner_ = std::move(owner);
}

void RecordingStateBackupService::mark_ended_on_request(bool for_the_run) {
  // The flag is set even when no backup is stored yet, so that every record save() builds
  // afterwards carries it.
  if (for_the_run) {
    std::lock_guard lock(owner_mutex_);
    ended_on_request_ = true;
  }
  (void)store_->reload();
  auto value = store_->get(kBackupKey);
  if (!value) return;
  auto backup = read_backup(*value, apis::ReadContext());
  if (!backup) return;
  if (backup->ended_on_request) return;
  backup->ended_on_request = true;
  store_->set(kBackupKey, to_json(*backup));
  if (auto saved = store_->save(); !saved) {
    log::warn(kBackupTarget, "could not note in the recording state backup that its flow was asked to end: {}", saved.error());
  }
}

// True for an unreadable record too: exists() without a result from get() is how the orchestrator
// tells a damaged backup from none.
bool RecordingStateBackupService::exists() {
  (void)store_->reload();
  return store_->has(kBackupKey);
}

std::optional<RecordingStateBackup> RecordingStateBackupService::get() {
  (void)store_->reload();
  auto value = store_->get(kBackupKey);
  if (!value) return std::nullopt;
  auto backup = read_backup(*value, apis::ReadContext());
  if (!backup) return std::nullopt;
  // One path that is refused rejects the whole backup, not just that segment.
  if (!capture_folders_.empty()) {
    for (const auto& path : backup->recording_state.recording_file_paths) {
      if (auto confined = util::confined_recording_file(path, capture_folders_); !confined) {
        log::warn(kBackupTarget, "the recording state backup is not used: {}", confined.error());
        return std::nullopt;
      }
    }
  }
  return std::move(*backup);
}

// Counted before the recovery steps run: if the process dies during them, the next start reads 1,
// meets MAX_RECOVERY_ATTEMPTS and queues the segments instead of trying again.
tl::expected<void, std::string> RecordingStateBackupService::increment_recovery_attempted() {
  auto backup = get();
  if (!backup) return tl::unexpected(std::string("No backup found to mark as recovery attempted"));
  backup->recovery_attempts_count += 1;
  store_->set(kBackupKey, to_json(*backup));
  return store_->save();
}

tl::expected<void, std::string> RecordingStateBackupService::set_aside_unreadable() {
  auto value = store_->get(kBackupKey);
  if (!value) return {};
  // The raw value is moved without being parsed, replacing one set aside earlier. One save() then
  // covers both changes.
  store_->set(kUnreadableBackupKey, std::move(*value));
  store_->remove(kBackupKey);
  return store_->save();
}

}  // namespace palvren::recording::orchestration
