#pragma once
// The backup of a running flow in "recording_state_backup.dat": written
// before each step, read once at the next start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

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

struct RecordingStateBackup {
  RecordingStepKey current_step = RecordingStepKey::RequestPermissions;
  std::int64_t saved_at = 0;  // Unix seconds
  std::uint64_t recovery_attempts_count = 0;
  RecordingState recording_state;
  bool operator==(const RecordingStateBackup&) const = default;
};
apis::Json to_json(const RecordingStateBackup& backup);
// All four fields required.
apis::ReadResult<RecordingStateBackup> read_backup(const apis::Json& value, const apis::ReadContext& ctx);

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
};

class RecordingStateBackupService final : public ManageRecordingStateBackup {
 public:
  // With `capture_folders`, a backup whose recording files are not
  // recordings inside them reads as unreadable (nothing of it is touched);
  // without, its paths are taken as they are.
  explicit RecordingStateBackupService(std::shared_ptr<shell::plugins::store::Store> store,
                                       std::vector<std::filesystem::path> capture_folders = {})
      : store_(std::move(store)), capture_folders_(std::move(capture_folders)) {}
  tl::expected<void, std::string> save(RecordingStepKey step, const RecordingState& state) override;
  tl::expected<void, std::string> remove() override;
  bool exists() override;
  std::optional<RecordingStateBackup> get() override;
  tl::expected<void, std::string> increment_recovery_attempted() override;
  tl::expected<void, std::string> set_aside_unreadable() override;

 private:
  std::shared_ptr<shell::plugins::store::Store> store_;
  std::vector<std::filesystem::path> capture_folders_;
};

}  // namespace palvren::recording::orchestration
