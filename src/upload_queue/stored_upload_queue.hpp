#pragma once
// The upload queue over the store "uploads.dat": the stored list of
// finished recordings, the operations on one item, the five-second tick
// that uploads one recording at a time, the completion that keeps or
// deletes its file, and the deletion of recordings by item or session.
//
// Every read-change-write of "uploads.dat" runs under one store mutex (a
// plain mutex, never held across an await), so an enqueue, a rename or a
// retry made while a tick uploads is never lost when the tick settles. The
// state lock (an asynchronous mutex) is held by a whole tick, upload
// included, and by cancellation and deletion, so that these never overlap.
//
// Stored elements that cannot be read are never dropped: they move, as they
// were, to "upload_queue_quarantine" in the same file and are reported once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "upload_queue/upload_queue.hpp"

namespace palvren::shell::plugins::store {
class Store;
}

namespace palvren::services::online_status {
class ManageOnlineStatus;
}

namespace palvren::services::palvren_api {
class PalvrenApiClient;
}

namespace palvren::upload_queue {

inline constexpr const char* kUploadsStoreName = "uploads.dat";
inline constexpr const char* kQueueKey = "upload_queue";
inline constexpr const char* kQuarantineKey = "upload_queue_quarantine";
inline constexpr const char* kPendingDeletionsKey = "pending_session_deletions";
// The most session deletions kept for later; a page's deletion past it is
// refused, so that the list never takes the room the queue's items need.
inline constexpr std::size_t kMaxPendingSessionDeletions = 200;

// A session id of the form the backend gives them (a UUID, "s-..."): 1 to 128
// letters, digits and "-", "_", ".", ":".
bool is_session_id_form(std::string_view id);
inline constexpr const char* kQueueTarget = "palvren_desktop::uploads::upload_queue";
inline constexpr const char* kUtilsTarget = "palvren_desktop::uploads::utils";

enum class UploadItemOutcome { Uploaded, SkippedSessionAlreadyEnded };

// The jobs to run once the queue holds no item (in memory only).
struct PersistentUploadQueueState {
  std::deque<QueueJob> jobs;
};

// Backend session id -> the recording kept for it in the save folder (this
// run's completions only).
struct SavedRecordingsIndex {
  std::mutex mutex;
  std::map<std::string, std::filesystem::path> entries;
};

// A backend session whose deletion waits to be sent: who asked for it
// (none in lists written before accounts were kept), the refused attempts
// so far and when the next may go (queue clock, UTC seconds). Stored under
// "pending_session_deletions" as {"session_id","user_id","attempts",
// "next_attempt_at"}; a bare string (an earlier version's entry) reads as a
// session without account.
struct PendingSessionDeletion {
  std::string session_id;
  std::optional<std::string> user_id;
  std::uint32_t attempts = 0;
  std::int64_t next_attempt_at = 0;
  bool operator==(const PendingSessionDeletion&) const = default;
};

// Test seams: the wall clock (UTC seconds) and a hook called at the named
// points of the queue: of an enqueue ("saving" before the item is written,
// "saved" after) and of the upload road ("rewritten", "joining", "session
// stored", "posting", "posted half", "recording created", "recording
// uploaded", "ending session").
//
// Builds with the test switches fill in what a caller left empty from the
// environment, for runs of the real executable: PALVREN_TEST_KILL_AT=<point>
// ends the process with SIGKILL at that point, and
// PALVREN_TEST_QUEUE_CLOCK_SCALE=<n> (n > 1) runs the queue's clock n times
// as fast as the wall clock from the queue's start, so that back-offs of
// minutes pass in seconds. A release build reads neither.
//
// `backend_request_timeout` shortens the overall limit of each backend
// request of the queue (none: the API client's own, 60 s).
struct QueueOptions {
  std::function<std::int64_t()> now_seconds;
  std::function<void(std::string_view step)> on_step;
  std::optional<std::chrono::milliseconds> backend_request_timeout;
};

// Whether the sign-in `current` (none: nobody signed in) may see or change
// `item`: its own user's items and those made under it; an item written
// before owners were kept belongs to every account.
bool item_belongs_to(const QueueItem& item, const std::optional<auth::RecordOwner>& current);
// Whether it may also upload it: only once the item's user is known.
bool item_uploadable_by(const QueueItem& item, const std::optional<auth::RecordOwner>& current);
// The owner an item names (none for an item written before owners were kept).
std::optional<auth::RecordOwner> item_owner(const QueueItem& item);
// The items of `items` that belong to `current`, in their order.
std::vector<QueueItem> items_of_account(std::vector<QueueItem> items, const std::optional<auth::RecordOwner>& current);
// The error of an operation on an item that another account made.
std::string item_of_another_account_error(const std::string& id);

// The back-off before a failed item is chosen again: 30 s after its first
// failure, doubled per failure, at most 30 minutes.
std::int64_t failed_item_backoff_seconds(std::uint32_t retry_count);
// The processing rank of a status (lower first).
std::uint32_t processing_rank(const QueueItem& item);
// The merged file of a last segment X.m4a: X.merged.m4a beside it.
std::filesystem::path merged_file_name(const std::filesystem::path& last_segment);

class StoredUploadQueue final : public PersistentUploadQueue, public std::enable_shared_from_this<StoredUploadQueue> {
 public:
  static tl::expected<std::shared_ptr<StoredUploadQueue>, std::string> open(
      shell::App app, std::shared_ptr<services::online_status::ManageOnlineStatus> online, QueueOptions options = {});
  // Registers `queue` as PersistentUploadQueue and as StoredUploadQueue;
  // the pages are sent the list ("upload-queue-updated") anew at every
  // change of the sign-in.
  static void manage(const shell::App& app, const std::shared_ptr<StoredUploadQueue>& queue);

  // ---- the stored list -----------------------------------------------------
  tl::expected<std::vector<QueueItem>, std::string> get_all_items() override;
  tl::expected<void, std::string> save_all_items(const std::vector<QueueItem>& items) override;
  tl::expected<QueueItem, std::string> enqueue(RecordingSource source, RecordingMetadata metadata,
                                               auth::RecordOwner owner) override;
  // The signed-in sign-in as an owner (none while signed out).
  std::optional<auth::RecordOwner> signed_in_owner() const;
  // The user of the sign-in `owner.sign_in` became known: its items get it.
  // The records rewritten (another user id replaced), by name.
  std::vector<std::string> owner_known(const auth::RecordOwner& owner, auth::OwnerFill fill);
  // The recordings made while nobody was signed in become `owner`'s (the
  // sign-in that follows them): listed, uploaded and removable as its own.
  void adopt_signed_out(const auth::RecordOwner& owner);
  // Once per start: a warning naming each item whose sign-in ended before
  // its user was known (it stays on disk, unlisted and never uploaded).
  void warn_unclaimable_items(const std::vector<QueueItem>& items);
  // Retry, removal by the page and rename refuse another account's item with
  // item_of_another_account_error and change nothing.
  // false when no item has the id (the list is saved and announced anyway).
  tl::expected<bool, std::string> retry_item(const std::string& id);
  tl::expected<void, std::string> remove_item(const std::string& id);
  tl::expected<void, std::string> rename_item(const std::string& id, const std::string& title);
  std::vector<FrontendQueueItem> enrich_for_frontend(const std::vector<QueueItem>& items) const;
  void add_jobs_to_run_when_not_active(std::vector<QueueJob> jobs) override;
  // The raw elements moved aside because they could not be read.
  tl::expected<std::vector<nlohmann::json>, std::string> quarantined_items();
  // Backend sessions whose deletion waits for the machine to be online (or
  // for its back-off after a refusal).
  tl::expected<std::vector<std::string>, std::string> pending_session_deletions();
  tl::expected<std::vector<PendingSessionDeletion>, std::string> pending_session_deletion_records();
  // Keeps the deletion of a backend session that could not be sent, for the
  // account `user_id` (none: whichever account is signed in at the tick).
  tl::expected<void, std::string> add_pending_session_deletion(const std::string& session_id,
                                                               std::optional<std::string> user_id);

  // ---- the tick and the upload -----------------------------------------------
  rt::Task<tl::expected<void, std::string>> tick();
  // `generation`: the sign-in the item was chosen under; the upload's
  // requests are refused once it has ended.
  rt::Task<tl::expected<UploadItemOutcome, UploadQueueError>> upload_item(
      QueueItem item, std::optional<std::uint64_t> generation = std::nullopt);

  // ---- completion --------------------------------------------------------------
  // The file to upload; fails when no segment of the item is readable.
  rt::Task<tl::expected<std::string, UploadQueueError>> stitch_segments_if_present(const QueueItem& item);
  // The joined file, with what is missing of its audio (nothing: the list
  // stays as it is, as when the file is only renamed).
  tl::expected<void, std::string> persist_stitch_result(const QueueItem& item, const std::string& path,
                                                        std::optional<std::vector<MissingAudio>> missing = std::nullopt);
  tl::expected<void, UploadQueueError> persist_recording_uploaded(const QueueItem& item);
  tl::expected<void, UploadQueueError> persist_new_session_id_on_queue_item(const QueueItem& item,
                                                                          std::optional<std::string> session_id);
  tl::expected<void, UploadQueueError> persist_recording_id(const QueueItem& item, const std::string& recording_id);
  std::optional<UploadQueueError> defer_if_pending_frames(const std::string& session_id) const;
  void emit_item_status_updated(const QueueItem& item) const;
  void track_salvaged_outcome(const QueueItem& item, std::string_view outcome,
                              std::optional<UploadQueueErrorType> error_type) const;
  void cleanup_completed_item(const QueueItem& item);
  void delete_source_files(const QueueItem& item) const;
  rt::Task<void> send_deferred_transcription_end(std::string session_id) const;

  // ---- cancelling and deleting -----------------------------------------------------
  rt::Task<tl::expected<void, std::string>> delete_pending_upload(std::string item_id);
  // An error also when the backend's session could not be deleted now and
  // its deletion cannot be kept for later (too many are pending).
  rt::Task<tl::expected<void, std::string>> cancel_upload_by_session_id(std::string session_id);
  // The copy of the recording in the user's recording folder (when recordings
  // are saved there); an error when it is there but cannot be deleted.
  tl::expected<void, std::string> delete_recording_file_by_session_id(const std::string& session_id);

  const shell::App& app() const { return app_; }
  // A backend client with the configured base and the queue's limits; with
  // `generation`, one whose requests are refused once that sign-in ended.
  std::shared_ptr<services::palvren_api::PalvrenApiClient> api_client(
      std::optional<std::uint64_t> generation = std::nullopt) const;
  rt::Mutex<PersistentUploadQueueState>& state_lock() { return state_; }
  SavedRecordingsIndex& saved_recordings() { return saved_; }
  std::int64_t now_seconds() const;

 private:
  StoredUploadQueue(shell::App app, std::shared_ptr<services::online_status::ManageOnlineStatus> online,
                    QueueOptions options);

  // Runs `change` on a fresh read of the list and saves the result when it
  // returns true; under the store mutex throughout.
  tl::expected<std::vector<QueueItem>, std::string> update_items(
      const std::function<bool(std::vector<QueueItem>&)>& change);
  tl::expected<void, UploadQueueError> update_stored_item(const QueueItem& item,
                                                          const std::function<void(QueueItem&)>& change);
  // Announces the signed-in account's items of `items`.
  void emit_queue_updated(const std::vector<QueueItem>& items) const;
  // Changes the first stored item with `id` (nothing when there is none),
  // then announces the list and the item.
  tl::expected<void, std::string> update_and_announce(const std::string& id, const std::function<void(QueueItem&)>& change);
  void step(std::string_view name) const;
  void set_aside_queue_of_wrong_type(shell::plugins::store::Store& store, const nlohmann::ordered_json& value);
  // Sends the waiting session deletions that are due. Those the backend took
  // (or no longer knows) leave the list, and so do those of another account
  // than the signed-in one (never sent with its token) and those it refused
  // as not this account's (403); any other refusal backs off as a failed
  // upload does.
  rt::Task<void> process_pending_session_deletions();
  tl::expected<void, std::string> add_pending_session_deletion(const std::string& session_id);
  // Runs `change` on the stored pending deletions (a fresh read) and saves
  // them when it returns true; under the store mutex throughout.
  tl::expected<void, std::string> change_pending_deletions(const std::function<bool(nlohmann::ordered_json&)>& change);
  rt::Task<tl::expected<void, std::string>> delete_remote_session(std::string session_id);
  rt::Task<tl::expected<void, std::string>> settle(const QueueItem& copy,
                                                  const tl::expected<UploadItemOutcome, UploadQueueError>& result);

  shell::App app_;
  std::shared_ptr<services::online_status::ManageOnlineStatus> online_;
  QueueOptions options_;
  std::recursive_mutex store_mutex_;
  rt::Mutex<PersistentUploadQueueState> state_;
  std::mutex jobs_mutex_;
  SavedRecordingsIndex saved_;
  std::atomic<bool> warned_unclaimable_{false};
};

// ---- file utilities -------------------------------------------------------------
// Moves `from` to `to` without replacing anything: when `to` exists, the
// name gets " (2)", " (3)", … before its extension. Across volumes the file
// is copied, flushed to disk and then unlinked. Returns the path used.
tl::expected<std::filesystem::path, std::string> move_without_replacing(const std::filesystem::path& from,
                                                                         const std::filesystem::path& to);
// `path` with " (n)" before its extension (n >= 2).
std::filesystem::path numbered_name(const std::filesystem::path& path, int n);
// Gives the recording the sanitised title as its name (same folder, same
// extension); the given path when the rename fails (reported).
std::filesystem::path rename_recording_file(const shell::App& app, const std::filesystem::path& path,
                                            const std::string& title);
tl::expected<std::filesystem::path, std::string> move_recording_and_index(const std::filesystem::path& from,
                                                                          const std::filesystem::path& to,
                                                                          const std::optional<std::string>& session_id,
                                                                          SavedRecordingsIndex& index);
// The deleted path, nothing without an entry, or the file-system error.
tl::expected<std::optional<std::filesystem::path>, std::string> delete_indexed_recording(SavedRecordingsIndex& index,
                                                                                        const std::string& session_id);
std::pair<std::vector<QueueItem>, std::vector<QueueItem>> partition_items_by_session(std::vector<QueueItem> items,
                                                                                     const std::string& session_id);
// Flushes the file's data to disk.
tl::expected<void, std::string> fsync_file(const std::filesystem::path& path);

}  // namespace palvren::upload_queue
