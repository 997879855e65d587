#pragma once
// The persistent upload queue as its neighbours use it: the records of one
// queued recording and the queue's operations. The queue itself (the store
// "uploads.dat", its ticks and uploads) comes with the upload work; tests use
// an in-memory queue (tests/support/fake_upload_queue.hpp). There is
// deliberately no dropping stand-in: a queue that forgot what it was given
// would lose meetings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "shell/app.hpp"

namespace palvren::upload_queue {

// Why an item was queued: the user saved it, or it was salvaged after an
// interrupted recording (with the stop reason's name, when known).
struct UserSaved {
  bool operator==(const UserSaved&) const = default;
};
struct OrphanRecovery {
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

struct QueueItem {
  std::string id;  // random version-4 UUID
  UploadStatus status = UploadStatus::Pending;
  RecordingSource source;
  RecordingMetadata metadata;
  std::int64_t created_at = 0;  // seconds since 1970, UTC
  std::uint32_t retry_count = 0;
  bool recording_uploaded = false;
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
  virtual ~PersistentUploadQueue() = default;
  // Appends a Pending item for the recording, saves the list and announces
  // it ("upload-queue-updated"); returns the new item.
  virtual tl::expected<QueueItem, std::string> enqueue(RecordingSource source, RecordingMetadata metadata) = 0;
  virtual tl::expected<std::vector<QueueItem>, std::string> get_all_items() = 0;
  virtual tl::expected<void, std::string> save_all_items(const std::vector<QueueItem>& items) = 0;
  // Jobs run one per tick once the queue is empty (kept in memory only).
  virtual void add_jobs_to_run_when_not_active(std::vector<QueueJob> jobs) = 0;
};

}  // namespace palvren::upload_queue
