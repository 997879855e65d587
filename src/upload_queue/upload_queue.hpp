#pragma once
// The persistent upload queue as its neighbours use it: the records of one
// queued recording and the queue's operations. The queue that keeps them in
// "uploads.dat" and uploads them is made by PersistentUploadQueue::create
// (upload_queue/stored_upload_queue.hpp); tests use an in-memory queue
// (tests/support/fake_upload_queue.hpp). There is deliberately no dropping
// stand-in: a queue that forgot what it was given would lose meetings.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "auth/auth_types.hpp"

#include "shell/app.hpp"

namespace palvren::services::online_status {
class ManageOnlineStatus;
}

namespace palvren::upload_queue {

// Why an item was queued: the user saved it, or it was salvaged after an
// interrupted recording (with the stop reason's name, when known).
struct UserSaved {
  bool operator==(const UserSaved&) const = default;
};
// The names a stop reason is stored under: those of recording::StopReason,
// in the order of its variants (the recording records read and write them
// from this list too, so the two cannot drift apart).
inline constexpr std::array<std::string_view, 3> kStopReasonNames = {"SystemSleep", "UserLogOut",
                                                                     "RecordingOptedOutOf"};

struct OrphanRecovery {
  // One of kStopReasonNames, or none.
  std::optional<std::string> stop_reason;
  bool operator==(const OrphanRecovery&) const = default;
};
using UploadOrigin = std::variant<UserSaved, OrphanRecovery>;

// The description of one finished recording; every field may be absent.
struct RecordingMetadata {
  std::optional<std::string> user_set_title;
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> user_event_group_id;
  std::optional<std::string> session_id;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> offline_id;
  std::optional<std::string> final_filename;
  std::optional<UploadOrigin> origin;
  bool operator==(const RecordingMetadata&) const = default;
};

// The recording's files: segments in recording order, or one file.
struct Segmented {
  std::vector<std::string> paths;
  bool operator==(const Segmented&) const = default;
};
struct Consolidated {
  std::string path;
  bool operator==(const Consolidated&) const = default;
};
using RecordingSource = std::variant<Segmented, Consolidated>;

enum class UploadStatus { Pending, Uploading, Completed, Failed };

// What a failed attempt ends with; the type decides what the queue does next.
enum class UploadQueueErrorType {
  Defer,
  GeneralError,
  FailedToReadRecordingFile,
  UploadRecordingRequestFailed,
  Discard,
  Expired
};

struct UploadQueueError {
  UploadQueueErrorType error_type = UploadQueueErrorType::GeneralError;
  std::string error_reason;
  std::int64_t occurred_at = 0;  // seconds since 1970, UTC
  std::optional<std::string> resolved_session_id;
  bool operator==(const UploadQueueError&) const = default;

  // Stamped now; `session_id` is kept even when empty.
  static UploadQueueError make(UploadQueueErrorType type, std::string reason, std::string session_id);
  // A GeneralError stamped now, without session.
  static UploadQueueError from_text(std::string reason);
};

// A stretch of the recording whose audio is missing (the disk was full while
// it was made), in the uploaded file's timeline: silent, the file holds
// silence of `duration_ms` from `at_ms`; else that much audio is not in the
// file, which goes on at `at_ms` with what came after it.
struct MissingAudio {
  std::int64_t at_ms = 0;
  std::int64_t duration_ms = 0;
  bool silent = true;
  bool operator==(const MissingAudio&) const = default;
};

struct QueueItem {
  std::string id;  // random version-4 UUID
  UploadStatus status = UploadStatus::Pending;
  RecordingSource source;
  RecordingMetadata metadata;
  std::int64_t created_at = 0;  // seconds since 1970, UTC
  std::uint32_t retry_count = 0;
  bool recording_uploaded = false;
  // Set exactly when `status` is Failed.
  std::optional<UploadQueueError> error;
  // The backend recording id of the attempt that reached storage, reused by
  // later attempts so that the backend sees one recording.
  std::optional<std::string> recording_id;
  // Whose the recording is (auth::RecordOwner, as written at the enqueue):
  // the id of the sign-in it was made under and that sign-in's user id once
  // known. Only that account uploads, lists or changes the item; one whose
  // user is not known yet waits for its own sign-in to learn it. An item
  // with neither (written before owners were kept) belongs to whoever is
  // signed in.
  std::optional<std::string> sign_in;
  std::optional<std::string> user_id;
  // Set when the segments are joined; stored only when not empty.
  std::vector<MissingAudio> missing_audio;
  bool operator==(const QueueItem&) const = default;
};

// An item as the web interface sees it: with whether its session's audio
// frames still wait to be uploaded.
struct FrontendQueueItem {
  QueueItem item;
  bool frames_pending = false;
};

using QueueJob = std::function<void(shell::App)>;

class PersistentUploadQueue {
 public:
  // The queue over "uploads.dat" (created with an empty list when missing);
  // error "failed to open uploads store: ..." when the store cannot be
  // opened. Registered by the set-up as PersistentUploadQueue.
  static tl::expected<std::shared_ptr<PersistentUploadQueue>, std::string> create(
      shell::App app, std::shared_ptr<services::online_status::ManageOnlineStatus> online);

  virtual ~PersistentUploadQueue() = default;
  // Appends a Pending item for the recording, saves the list and announces
  // it ("upload-queue-updated"); returns the new item. The item belongs to
  // `owner`, the sign-in the recording was made under, whoever is signed in
  // now.
  virtual tl::expected<QueueItem, std::string> enqueue(RecordingSource source, RecordingMetadata metadata,
                                                       auth::RecordOwner owner) = 0;
  virtual tl::expected<std::vector<QueueItem>, std::string> get_all_items() = 0;
  virtual tl::expected<void, std::string> save_all_items(const std::vector<QueueItem>& items) = 0;
  // Jobs run one per tick once the queue is empty (kept in memory only).
  virtual void add_jobs_to_run_when_not_active(std::vector<QueueJob> jobs) = 0;
};

}  // namespace palvren::upload_queue
