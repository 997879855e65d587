/*
 * Keeps the recordings that wait for upload in a store on disk and works through them, at most one
 * per tick. Changes to items go through update_items, which reads the list, changes it and saves
 * it under store_mutex_, and emit_queue_updated then tells the pages. A tick holds the
 * asynchronous state_ lock from start to end: it runs a waiting job if nothing is left to upload,
 * sends due session deletions, picks an item, hands it to upload_item and lets settle store the
 * outcome. Each item carries the sign-in and user it was recorded under, and these decide who sees
 * it and whose token may upload it. Session deletions still to be sent are a second list in the
 * same store, with their own retry times.
 */
#include "upload_queue/stored_upload_queue.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "palvren/build_switches.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "setup_sentry/client.hpp"
#include "auth/auth_manager.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "upload_queue/records_json.hpp"
#include "utils/confined_path.hpp"
#include "utils/ids.hpp"
#include "utils/log_text.hpp"
#include "utils/utf8_text.hpp"

namespace palvren::upload_queue {

namespace store = shell::plugins::store;
using apis::Json;

namespace {

// The most of a failure's reason that an item keeps.
constexpr std::size_t kMaxErrorReasonBytes = 4096;

// The default clock, in whole seconds since the epoch; QueueOptions may supply another.
std::int64_t system_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

tl::expected<std::shared_ptr<store::Store>, std::string> open_uploads(const shell::App& app) {
  auto s = store::open_store(app, kUploadsStoreName);
  if (!s) return tl::unexpected("[upload_queue] failed to open uploads store:" + s.error());
  return s;
}

// Appends `value` to the store's quarantine array (the caller saves).
void quarantine(store::Store& s, Json value) {
  Json list = s.get(kQuarantineKey).value_or(Json::array());
  // An earlier value that is not a list becomes its first element instead of being lost: {"a":1}
  // turns into [{"a":1}] before the new value is added.
  if (!list.is_array()) list = Json::array({list});
  list.push_back(std::move(value));
  s.set(kQuarantineKey, std::move(list));
}

// A message event at warning level with its tags, and the same as a log line.
void warning_report(std::string message, std::vector<std::pair<std::string, std::string>> tags) {
  // The line is built first, because the message is moved into the event below.
  std::string line = message;
  for (const auto& [k, v] : tags) line += fmt::format(" {}={}", k, v);
  log::warn(kQueueTarget, "{}", line);
  sentry::capture_message(std::move(message), sentry::Level::Warning, [&tags](sentry::Scope& scope) {
    for (auto& [k, v] : tags) scope.set_tag(k, v);
  });
}

// Why `item` may not be touched: the first of its files that is not a
// recording in the capture folders; nothing when all are.
std::optional<std::string> file_outside_capture_folders(const QueueItem& item,
                                                        const std::vector<std::filesystem::path>& folders) {
  // One file outside is enough to refuse the whole item, segments included.
  for (const auto& path : source_paths(item.source)) {
    if (auto confined = util::confined_recording_file(path, folders); !confined) return confined.error();
  }
  return std::nullopt;
}

std::optional<PendingSessionDeletion> read_pending_deletion(const Json& value) {
  // A bare string is accepted as an entry too: it has no user and no attempts, and is due at once.
  if (value.is_string()) return PendingSessionDeletion{value.get<std::string>(), std::nullopt, 0, 0};
  if (!value.is_object()) return std::nullopt;
  const auto session = value.find("session_id");
  // Without a session id there is nothing to delete, so the entry is unreadable. The remaining
  // fields are optional, and one of the wrong type is passed over.
  if (session == value.end() || !session->is_string()) return std::nullopt;
  PendingSessionDeletion out;
  out.session_id = session->get<std::string>();
  if (auto user = value.find("user_id"); user != value.end() && user->is_string()) out.user_id = user->get<std::string>();
  if (auto n = value.find("attempts"); n != value.end() && n->is_number_unsigned()) {
    // Limited before narrowing: a stored 5000000000 becomes 4294967295 instead of wrapping to a
    // small count, which would shorten the back-off.
    out.attempts = static_cast<std::uint32_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), 4294967295u));
  }
  if (auto at = value.find("next_attempt_at"); at != value.end() && at->is_number_integer()) {
    out.next_attempt_at = at->get<std::int64_t>();
  }
  return out;
}

Json pending_deletion_json(const PendingSessionDeletion& entry) {
  Json j = Json::object();
  j["session_id"] = entry.session_id;
  j["user_id"] = apis::or_null(entry.user_id);
  j["attempts"] = entry.attempts;
  j["next_attempt_at"] = entry.next_attempt_at;
  return j;
}

// The switches of test builds that let a run of the real executable kill
// it at a step of the queue, and drive the back-off clock (see the header).
QueueOptions with_test_switches(QueueOptions options) {
#if PALVREN_TEST_SWITCHES
  // A step hook given in the options wins over the environment variable.
  if (const char* at = std::getenv("PALVREN_TEST_KILL_AT"); at != nullptr && *at != '\0' && !options.on_step) {
    options.on_step = [step = std::string(at)](std::string_view reached) {
      if (reached != step) return;
      log::warn(kQueueTarget, "[upload_queue] test switch: killed at {}", step);
      // SIGKILL runs no destructors or exit handlers, so buffered output is written out first; the
      // warning above might be lost otherwise.
      std::fflush(nullptr);
      ::kill(::getpid(), SIGKILL);
    };
  }
  if (const char* scale = std::getenv("PALVREN_TEST_QUEUE_CLOCK_SCALE"); scale != nullptr && !options.now_seconds) {
    const long factor = std::strtol(scale, nullptr, 10);
    // Text that is not a number reads as 0 and, like 1, leaves the clock alone.
    if (factor > 1) {
      const auto start = std::chrono::system_clock::now();
      // Runs on from the real start time at a multiple of its speed: with a factor of 60, two real
      // seconds after the start the clock stands 120 seconds further. Times stored by earlier runs
      // thus stay comparable.
      options.now_seconds = [start, factor] {
        const auto since = std::chrono::system_clock::now() - start;
        return std::chrono::duration_cast<std::chrono::seconds>((start + since * factor).time_since_epoch()).count();
      };
    }
  }
#endif
  return options;
}

}  // namespace

// A queue that is not a list is corrupt: the file is copied aside as it is,
// reported once, the value kept in the quarantine, and the queue starts as an
// empty list (so that it is not reported again).
void StoredUploadQueue::set_aside_queue_of_wrong_type(store::Store& s, const Json& value) {
  auto copied = s.keep_corrupt_copy();
  // When the copy fails, its error text takes the place of the path in the log and in the report.
  const std::string kept = copied ? copied->string() : copied.error();
  log::error(kQueueTarget, "[upload_queue] the stored queue holds a JSON {}, not a list; kept at {}", value.type_name(), kept);
  reporting::report_failure(app_, kQueueTarget, kQueueTarget, "[upload_queue] stored queue is corrupt",
                            nlohmann::json{{"error", fmt::format("the stored queue holds a JSON {}, not a list", value.type_name())},
                                           {"copied_to", kept}});
  quarantine(s, value);
  s.set(kQueueKey, Json::array());
  if (auto saved = s.save(); !saved) log::error(kQueueTarget, "failed to save queue: {}", saved.error());
}

std::optional<auth::RecordOwner> item_owner(const QueueItem& item) {
  // Neither field set means that the item has no owner. A sign_in that is set but empty is
  // something else: the item was made while nobody was signed in.
  if (!item.sign_in && !item.user_id) return std::nullopt;
  return auth::RecordOwner{item.sign_in.value_or(std::string()), item.user_id};
}

// An item without an owner belongs to whoever asks, even when nobody is signed in. An owned item
// needs a current sign-in of the same account.
bool item_belongs_to(const QueueItem& item, const std::optional<auth::RecordOwner>& current) {
  auto owner = item_owner(item);
  if (!owner) return true;
  return current && auth::same_account(*owner, *current);
}

// Stricter than item_belongs_to: an owned item can be listed for its sign-in while its user is
// still unknown, but it is uploaded only once both the item and the sign-in have a user id. An
// item without an owner needs neither.
bool item_uploadable_by(const QueueItem& item, const std::optional<auth::RecordOwner>& current) {
  if (!item_belongs_to(item, current)) return false;
  return !item_owner(item) || (item.user_id && current && current->user_id);
}

std::vector<QueueItem> items_of_account(std::vector<QueueItem> items, const std::optional<auth::RecordOwner>& current) {
  std::erase_if(items, [&](const QueueItem& item) { return !item_belongs_to(item, current); });
  return items;
}

std::string item_of_another_account_error(const std::string& id) {
  return fmt::format("item {} belongs to another account than the signed-in one", id);
}

// Doubles from 30 seconds and stops at 1800: counts 0 and 1 give 30, 2 gives 60, 6 gives 960, and
// 7 would give 1920 and is cut to 1800. The doublings are limited to 10 so that a large count
// cannot overflow the shift. Pending session deletions use the same waits.
std::int64_t failed_item_backoff_seconds(std::uint32_t retry_count) {
  const std::uint32_t doublings = retry_count == 0 ? 0 : std::min<std::uint32_t>(retry_count - 1, 10);
  return std::min<std::int64_t>(30LL << doublings, 1800);
}

// Lower goes first: new recordings, then those whose upload request failed, then other failures.
// Uploading and Completed sort last, and tick skips them. Items of equal rank go by created_at.
std::uint32_t processing_rank(const QueueItem& item) {
  switch (item.status) {
    case UploadStatus::Pending: return 0;
    case UploadStatus::Failed:
      return item.error && item.error->error_type == UploadQueueErrorType::UploadRecordingRequestFailed ? 1 : 2;
    case UploadStatus::Uploading:
    case UploadStatus::Completed: return 4294967295u;
  }
  return 4294967295u;
}

// The merged file lies beside the last segment: "x/part3.m4a" gives "x/part3.merged.m4a". The
// added part keeps it from overwriting the segment it is made from.
std::filesystem::path merged_file_name(const std::filesystem::path& last_segment) {
  std::filesystem::path merged = last_segment;
  merged.replace_extension("merged.m4a");
  return merged;
}

// ---- construction ------------------------------------------------------------

StoredUploadQueue::StoredUploadQueue(shell::App app, std::shared_ptr<services::online_status::ManageOnlineStatus> online,
                                     QueueOptions options)
    : app_(std::move(app)), online_(std::move(online)), options_(with_test_switches(std::move(options))) {}

tl::expected<std::shared_ptr<StoredUploadQueue>, std::string> StoredUploadQueue::open(
    shell::App app, std::shared_ptr<services::online_status::ManageOnlineStatus> online, QueueOptions options) {
  auto s = store::open_store(app, kUploadsStoreName);
  if (!s) return tl::unexpected("failed to open uploads store: " + s.error());
  // Written only when the key is absent. A value of the wrong type is left for get_all_items,
  // which sets it aside.
  if (!(*s)->has(kQueueKey)) {
    (*s)->set(kQueueKey, Json::array());
    (void)(*s)->save();
  }
  // The queue must be owned by a shared_ptr, since add_jobs_to_run_when_not_active calls
  // shared_from_this.
  return std::shared_ptr<StoredUploadQueue>(new StoredUploadQueue(std::move(app), std::move(online), std::move(options)));
}

tl::expected<std::shared_ptr<PersistentUploadQueue>, std::string> PersistentUploadQueue::create(
    shell::App app, std::shared_ptr<services::online_status::ManageOnlineStatus> online) {
  auto queue = StoredUploadQueue::open(std::move(app), std::move(online));
  if (!queue) return tl::unexpected(std::move(queue.error()));
  return std::shared_ptr<PersistentUploadQueue>(*queue);
}

void StoredUploadQueue::manage(const shell::App& app, const std::shared_ptr<StoredUploadQueue>& queue) {
  // Registered under both types, so that callers can ask for the interface or for this class and
  // reach the same object.
  app.manage<PersistentUploadQueue>(queue);
  app.manage<StoredUploadQueue>(queue);
  if (auto auth = app.try_state<auth::AuthManager>()) {
    // The callbacks hold weak pointers, so that they neither keep the queue alive nor touch it
    // once it is gone; a late call then does nothing.
    std::weak_ptr<StoredUploadQueue> weak = queue;
    auth->add_owner_known_step([weak](const auth::RecordOwner& owner, auth::OwnerFill fill) {
      auto self = weak.lock();
      return self ? self->owner_known(owner, fill) : std::vector<std::string>{};
    });
    auth->add_sign_in_step([weak](const auth::RecordOwner& owner) {
      if (auto self = weak.lock()) self->adopt_signed_out(owner);
    });
    // A sign-in restored at start follows what the last run made signed out.
    if (auto owner = auth->current_owner()) queue->adopt_signed_out(*owner);
  }
  // The pages show the signed-in account's list: at every change of the
  // sign-in they are told the list anew, so that none keeps showing the
  // last account's recordings (or misses its own account's).
  std::weak_ptr<StoredUploadQueue> listed = queue;
  app.listen("auth-state-changed", [listed](const shell::Event& event) {
    // Only the native side's own event counts; an event of this name from another source is
    // ignored.
    if (!event.source.is_native()) return;
    auto self = listed.lock();
    if (!self) return;
    if (auto items = self->get_all_items()) self->emit_queue_updated(*items);
  });
}

// With a generation the client's calls are bound to that sign-in, as tick needs for an upload. The
// calls in settle and for pending deletions pass none.
std::shared_ptr<services::palvren_api::PalvrenApiClient> StoredUploadQueue::api_client(
    std::optional<std::uint64_t> generation) const {
  services::palvren_api::ApiClientOptions api;
  if (options_.backend_request_timeout) api.backend_request_timeout = *options_.backend_request_timeout;
  api.sign_in_generation = generation;
  return services::palvren_api::PalvrenApiClient::create(app_, std::nullopt, api);
}

// Every time the queue stores or compares should come from here, since the options can replace the
// clock and mixed clocks would break the back-off.
std::int64_t StoredUploadQueue::now_seconds() const {
  return options_.now_seconds ? options_.now_seconds() : system_now_seconds();
}

void StoredUploadQueue::step(std::string_view name) const {
  if (options_.on_step) options_.on_step(name);
}

// ---- the stored list ------------------------------------------------------------

namespace {

// The keys given twice inside each stored item, as the store found them in
// the file's own text when it last read it (its content keeps only the last
// of each), as pointers relative to the item.
std::vector<apis::DuplicateKeys> duplicates_per_item(const store::Store& s, std::size_t count) {
  std::vector<apis::DuplicateKeys> per_item(count);
  const std::string prefix = fmt::format("/{}/", kQueueKey);
  for (const auto& [pointer, keys] : s.duplicate_keys()) {
    // Pointers outside the queue's key concern other values of the store.
    if (!pointer.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(pointer).substr(prefix.size());
    // For a rest of "3/metadata" the digits before the slash give item 3 and "/metadata" is the
    // key kept. Without a slash the whole rest is the index and the key is empty, which stands for
    // the item itself.
    const std::size_t end = std::min(rest.find('/'), rest.size());
    std::size_t index = 0;
    bool digits = end > 0;
    for (char c : rest.substr(0, end)) {
      // The bound is tested before each multiplication, so that a very long number cannot overflow
      // the index.
      if (c < '0' || c > '9' || index > count) digits = false;
      else index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!digits || index >= count) continue;
    per_item[index][std::string(rest.substr(end))] = keys;
  }
  return per_item;
}

}  // namespace

// Answers the items of all accounts, read afresh from the file; callers filter by owner. Besides
// reading, it repairs: elements that cannot be used leave the list for the quarantine, and that is
// saved at once. update_items calls this with store_mutex_ held, and this calls save_all_items, so
// the mutex has to be one that a thread can take again.
tl::expected<std::vector<QueueItem>, std::string> StoredUploadQueue::get_all_items() {
  std::lock_guard lock(store_mutex_);
  auto s = open_uploads(app_);
  if (!s) return tl::unexpected(std::move(s.error()));
  (void)(*s)->reload();
  const auto value = (*s)->get(kQueueKey);
  std::vector<QueueItem> items;
  // No stored value means an empty queue, not an error.
  if (!value) return items;
  if (!value->is_array()) {
    set_aside_queue_of_wrong_type(**s, *value);
    return items;
  }
  const std::vector<std::filesystem::path> folders = util::capture_folders(app_);
  std::vector<Json> unreadable;
  // Taken from the same read as the value above; the lock is held throughout, so index i means the
  // same element in both. Each ReadContext points into this vector, which therefore must outlive
  // the loop.
  const std::vector<apis::DuplicateKeys> duplicates = duplicates_per_item(**s, value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto item = read_stored_item((*value)[i], apis::ReadContext(&duplicates[i]));
    if (item) {
      // Only recordings in the capture folders are ever read, moved or
      // deleted; an item naming any other file is set aside unread.
      if (auto outside = file_outside_capture_folders(*item, folders)) {
        log::warn(kQueueTarget, "[get_all_items]: Set aside an item of the Upload Queue: {}", *outside);
        reporting::report_failure(app_, kQueueTarget, kQueueTarget,
                                  "[upload_queue] queue item names a file outside the capture folders; set aside",
                                  reporting::error_context(*outside));
        // The raw JSON goes aside, not the converted item, so that fields this reader drops are
        // kept.
        unreadable.push_back((*value)[i]);
        continue;
      }
      items.push_back(std::move(*item));
      continue;
    }
    log::debug(kQueueTarget,
               "[get_all_items]: Removed an item from the Upload Queue due to serialization error: {}", item.error());
    reporting::report_failure(app_, kQueueTarget, kQueueTarget, "[upload_queue] unreadable queue item moved to quarantine",
                              reporting::error_context(item.error()));
    unreadable.push_back((*value)[i]);
  }
  if (!unreadable.empty()) {
    // Kept as it was, so that a newer version (or a person) can still read it.
    for (auto& raw : unreadable) quarantine(**s, std::move(raw));
    // One save writes the shortened list and the grown quarantine together. In two saves, a crash
    // in between could lose an element or leave it in both.
    if (auto saved = save_all_items(items); !saved) return tl::unexpected(std::move(saved.error()));
  }
  return items;
}

tl::expected<void, std::string> StoredUploadQueue::save_all_items(const std::vector<QueueItem>& items) {
  std::lock_guard lock(store_mutex_);
  auto s = open_uploads(app_);
  if (!s) return tl::unexpected(std::move(s.error()));
  // Converted before the store is touched, so that an item that cannot be written leaves the
  // stored queue as it was.
  auto array = to_json(items);
  if (!array) return tl::unexpected("serialize queue failed: " + array.error());
  if (auto current = (*s)->get(kQueueKey); current && !current->is_array()) {
    // A value that is not a list is not ours to throw away.
    quarantine(**s, *current);
  }
  (*s)->set(kQueueKey, std::move(*array));
  if (auto saved = (*s)->save(); !saved) return tl::unexpected("failed to save queue: " + saved.error());
  return {};
}

// Reading, changing and writing happen under one lock, so that two threads cannot overwrite each
// other's changes. The callback returns whether to save; on false the file stays untouched, but
// the list handed back still shows whatever the callback did to it. The callback runs with the
// lock held and should stay short.
tl::expected<std::vector<QueueItem>, std::string> StoredUploadQueue::update_items(
    const std::function<bool(std::vector<QueueItem>&)>& change) {
  std::lock_guard lock(store_mutex_);
  auto items = get_all_items();
  if (!items) return items;
  if (change(*items)) {
    if (auto saved = save_all_items(*items); !saved) return tl::unexpected(std::move(saved.error()));
  }
  return items;
}

// Nothing when no AuthManager is registered or nobody is signed in; callers treat both alike.
std::optional<auth::RecordOwner> StoredUploadQueue::signed_in_owner() const {
  auto auth = app_.try_state<auth::AuthManager>();
  if (!auth) return std::nullopt;
  return auth->current_owner();
}

// Called when the user behind a sign-in becomes known. Items of that sign-in without a user are
// filled in quietly; an item that already names a different user is changed only for a Rewrite,
// and just those are returned by name. Items of other sign-ins stay untouched.
std::vector<std::string> StoredUploadQueue::owner_known(const auth::RecordOwner& owner, auth::OwnerFill fill) {
  std::vector<std::string> rewritten;
  if (owner.sign_in.empty() || !owner.user_id) return rewritten;
  bool changed = false;
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    changed = false;
    rewritten.clear();
    for (auto& item : items) {
      // An item without a sign_in compares unequal as well and is skipped.
      if (item.sign_in != owner.sign_in || item.user_id == owner.user_id) continue;
      if (item.user_id && fill != auth::OwnerFill::Rewrite) continue;
      if (item.user_id) rewritten.push_back("queued recording " + item.id);
      item.user_id = owner.user_id;
      changed = true;
    }
    return changed;
  });
  if (!saved) {
    log::warn(kQueueTarget, "could not store the user of the queued recordings of this sign-in: {}", saved.error());
    // Nothing was stored, so no item may be reported as rewritten.
    return {};
  }
  if (changed) emit_queue_updated(*saved);
  return rewritten;
}

namespace {
// Made while nobody was signed in: the next sign-in's.
bool made_signed_out(const QueueItem& item) { return item.sign_in && item.sign_in->empty() && !item.user_id; }
}  // namespace

// Gives the items recorded while signed out to this sign-in. The owner's user id may still be
// unknown at this point; owner_known then fills it in later, since the items now carry the
// sign-in. Calling it again changes nothing, so tick can repeat it after a failed write.
void StoredUploadQueue::adopt_signed_out(const auth::RecordOwner& owner) {
  if (owner.sign_in.empty()) return;
  std::vector<std::string> adopted;
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    for (auto& item : items) {
      if (!made_signed_out(item)) continue;
      item.sign_in = owner.sign_in;
      item.user_id = owner.user_id;
      adopted.push_back(item.id);
    }
    return !adopted.empty();
  });
  if (!saved) {
    log::warn(kQueueTarget, "could not give the recordings made while signed out to this sign-in: {}", saved.error());
    return;
  }
  if (adopted.empty()) return;
  log::info(kQueueTarget, "{} recording(s) made while nobody was signed in now belong to this sign-in: {}",
            adopted.size(), fmt::join(adopted, ", "));
  emit_queue_updated(*saved);
}

void StoredUploadQueue::warn_unclaimable_items(const std::vector<QueueItem>& items) {
  const auto current = signed_in_owner();
  for (const auto& item : items) {
    // With a user id the item waits for that account, and without an owner anyone may upload it;
    // neither needs a warning.
    if (item.user_id || !item.sign_in) continue;
    // The present sign-in may still learn its user, and owner_known will then complete the item.
    if (current && !item.sign_in->empty() && *item.sign_in == current->sign_in) continue;
    if (made_signed_out(item)) {
      log::warn(kQueueTarget,
                "queued recording {} was made while nobody was signed in: it is kept on disk and joins the account "
                "that signs in next",
                item.id);
      continue;
    }
    log::warn(kQueueTarget,
              "queued recording {} was made under a sign-in that ended before its user was known: it is kept on disk, "
              "never uploaded or listed",
              item.id);
  }
}

// Stores a new recording as Pending and answers the item as stored. It uploads nothing itself; a
// later tick picks the item up.
tl::expected<QueueItem, std::string> StoredUploadQueue::enqueue(RecordingSource source, RecordingMetadata metadata,
                                                                auth::RecordOwner owner) {
  // A path that cannot be written would make every later save fail.
  if (!source_paths_are_utf8(source)) return tl::unexpected(std::string("serialize queue failed: a recording path is not valid UTF-8"));
  QueueItem item;
  item.id = util::new_uuid_v4();
  item.status = UploadStatus::Pending;
  item.source = std::move(source);
  item.metadata = std::move(metadata);
  item.created_at = now_seconds();
  if (owner.sign_in.empty() && !owner.user_id) {
    // Made while nobody was signed in: the sign-in that follows it takes it.
    if (auto current = signed_in_owner(); current && !current->sign_in.empty()) owner = std::move(*current);
  }
  item.sign_in = std::move(owner.sign_in);
  item.user_id = std::move(owner.user_id);
  // A trial conversion, so that an item that cannot be written is refused alone, before it joins
  // the list.
  if (auto j = to_json(item); !j) return tl::unexpected("serialize queue failed: " + j.error());
  step("saving");
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    items.push_back(item);
    return true;
  });
  if (!saved) return tl::unexpected(std::move(saved.error()));
  step("saved");
  emit_queue_updated(*saved);
  return item;
}

// Puts the item back to Pending, so that the next tick may take it without waiting. retry_count is
// kept on purpose of the back-off: after three failures, a retry that fails again counts as the
// fourth and waits 240 seconds. Answers false for an unknown id and an error for another account's
// item.
tl::expected<bool, std::string> StoredUploadQueue::retry_item(const std::string& id) {
  const std::optional<auth::RecordOwner> user = signed_in_owner();
  bool found = false;
  bool refused = false;
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    for (auto& item : items) {
      if (item.id != id) continue;
      if (!item_belongs_to(item, user)) {
        refused = true;
        // Returning false skips the save; the refusal reaches the caller through the captured
        // flag.
        return false;
      }
      item.status = UploadStatus::Pending;
      item.error.reset();
      found = true;
      break;
    }
    return true;
  });
  if (!saved) return tl::unexpected(std::move(saved.error()));
  if (refused) return tl::unexpected(item_of_another_account_error(id));
  emit_queue_updated(*saved);
  return found;
}

// Takes the item off the list and leaves its files alone. An unknown id counts as success, and
// there is no account check here.
tl::expected<void, std::string> StoredUploadQueue::remove_item(const std::string& id) {
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    std::erase_if(items, [&](const QueueItem& i) { return i.id == id; });
    return true;
  });
  if (!saved) return tl::unexpected(std::move(saved.error()));
  emit_queue_updated(*saved);
  return {};
}

tl::expected<void, std::string> StoredUploadQueue::rename_item(const std::string& id, const std::string& title) {
  const std::optional<auth::RecordOwner> user = signed_in_owner();
  bool found = false;
  bool refused = false;
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    for (auto& item : items) {
      if (item.id != id) continue;
      if (!item_belongs_to(item, user)) {
        refused = true;
        return false;
      }
      item.metadata.user_set_title = title;
      found = true;
      return true;
    }
    // An unknown id is neither saved nor announced, and the caller still gets success.
    return false;
  });
  if (!saved) return tl::unexpected(std::move(saved.error()));
  if (refused) return tl::unexpected(item_of_another_account_error(id));
  if (found) emit_queue_updated(*saved);
  return {};
}

std::vector<FrontendQueueItem> StoredUploadQueue::enrich_for_frontend(const std::vector<QueueItem>& items) const {
  auto frames = app_.try_state<services::FrameUploader>();
  std::vector<FrontendQueueItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    // Without a registered frame uploader, or without a session id on the item, no frames count as
    // pending.
    const bool pending = frames && item.metadata.session_id && frames->has_pending_for_session(*item.metadata.session_id);
    out.push_back(FrontendQueueItem{item, pending});
  }
  return out;
}

void StoredUploadQueue::emit_queue_updated(const std::vector<QueueItem>& items) const {
  // The page shows the signed-in account's recordings only.
  auto payload = to_json(enrich_for_frontend(items_of_account(items, signed_in_owner())));
  if (!payload) return;
  (void)app_.emit("upload-queue-updated", to_utf8_json(*payload));
}

void StoredUploadQueue::add_jobs_to_run_when_not_active(std::vector<QueueJob> jobs) {
  // Appended under the state lock, after a running tick (or deletion) ends.
  auto self = shared_from_this();
  // The queue and the jobs are passed as parameters, not captured: parameters are copied into the
  // coroutine's frame, while captures would vanish with the temporary lambda as soon as it first
  // suspends. The shared pointer keeps the queue alive until the lock is granted.
  app_.runtime().spawn([](std::shared_ptr<StoredUploadQueue> queue, std::vector<QueueJob> jobs) -> rt::Task<void> {
    auto guard = co_await queue->state_.lock();
    for (auto& job : jobs) guard->jobs.push_back(std::move(job));
  }(std::move(self), std::move(jobs)));
}

tl::expected<std::vector<nlohmann::json>, std::string> StoredUploadQueue::quarantined_items() {
  std::lock_guard lock(store_mutex_);
  auto s = open_uploads(app_);
  if (!s) return tl::unexpected(std::move(s.error()));
  (void)(*s)->reload();
  std::vector<nlohmann::json> out;
  if (auto list = (*s)->get(kQuarantineKey); list && list->is_array()) {
    // Quarantined values can hold any text, so they are made valid UTF-8 before they leave for a
    // caller; the stored ones stay as they are.
    for (const auto& v : *list) out.emplace_back(to_utf8_json(v));
  }
  return out;
}

tl::expected<std::vector<std::string>, std::string> StoredUploadQueue::pending_session_deletions() {
  auto records = pending_session_deletion_records();
  if (!records) return tl::unexpected(std::move(records.error()));
  std::vector<std::string> out;
  for (auto& r : *records) out.push_back(std::move(r.session_id));
  return out;
}

tl::expected<std::vector<PendingSessionDeletion>, std::string> StoredUploadQueue::pending_session_deletion_records() {
  std::lock_guard lock(store_mutex_);
  auto s = open_uploads(app_);
  if (!s) return tl::unexpected(std::move(s.error()));
  (void)(*s)->reload();
  std::vector<PendingSessionDeletion> out;
  if (auto list = (*s)->get(kPendingDeletionsKey); list && list->is_array()) {
    for (const auto& v : *list) {
      // Entries that cannot be read are left out of the answer but stay in the store.
      if (auto record = read_pending_deletion(v)) out.push_back(std::move(*record));
    }
  }
  return out;
}

tl::expected<void, std::string> StoredUploadQueue::add_pending_session_deletion(const std::string& session_id) {
  std::optional<std::string> user;
  // The deletion is tied to the user signed in now, so that it is not sent with another account's
  // token later. With nobody signed in it has no user, and any sign-in may send it.
  if (auto auth = app_.try_state<auth::AuthManager>()) {
    if (auto current = auth->get_current_user()) user = current->id;
  }
  return add_pending_session_deletion(session_id, std::move(user));
}

// Accepts up to 128 characters, and just ASCII letters, digits and "-", "_", ".", ":", on top of
// what is_segment_safe_id demands: "a-1:b" can pass, "a/b" cannot.
bool is_session_id_form(std::string_view id) {
  if (id.size() > 128 || !util::is_segment_safe_id(id)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

tl::expected<void, std::string> StoredUploadQueue::add_pending_session_deletion(const std::string& session_id,
                                                                                std::optional<std::string> user) {
  if (!is_session_id_form(session_id)) return tl::unexpected(std::string("invalid session id"));
  std::optional<std::string> refused;
  auto changed = change_pending_deletions([&](Json& list) {
    for (const auto& v : list) {
      // A session that is already listed is a success without a write; its entry keeps its user,
      // attempts and waiting time.
      if (auto record = read_pending_deletion(v); record && record->session_id == session_id) return false;
    }
    if (list.size() >= kMaxPendingSessionDeletions) {
      // The callback can only say "do not save", so the reason for the refusal is carried out in a
      // variable.
      refused = fmt::format("{} session deletions are pending already", list.size());
      return false;
    }
    list.push_back(pending_deletion_json(PendingSessionDeletion{session_id, user, 0, 0}));
    return true;
  });
  if (!changed) return changed;
  if (refused) return tl::unexpected(std::move(*refused));
  return {};
}

// The counterpart of update_items for the deletion list: the callback edits the raw JSON under the
// lock and returns whether to save. Working on raw values lets unreadable entries survive a
// rewrite. A stored value that is not a list counts as an empty one.
tl::expected<void, std::string> StoredUploadQueue::change_pending_deletions(const std::function<bool(Json&)>& change) {
  std::lock_guard lock(store_mutex_);
  auto s = open_uploads(app_);
  if (!s) return tl::unexpected(std::move(s.error()));
  (void)(*s)->reload();
  Json list = (*s)->get(kPendingDeletionsKey).value_or(Json::array());
  if (!list.is_array()) list = Json::array();
  if (!change(list)) return {};
  (*s)->set(kPendingDeletionsKey, std::move(list));
  if (auto saved = (*s)->save(); !saved) return tl::unexpected("failed to save queue: " + saved.error());
  return {};
}

// ---- stored-item updates ------------------------------------------------------------

tl::expected<void, UploadQueueError> StoredUploadQueue::update_stored_item(const QueueItem& item,
                                                                           const std::function<void(QueueItem&)>& change) {
  // Looks the item up again by id, because the caller's copy may be older than the stored one;
  // only the fields set by the callback change. An item removed in the meantime is not an error:
  // nothing is written and the result is success.
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    for (auto& stored : items) {
      if (stored.id != item.id) continue;
      change(stored);
      return true;
    }
    return false;
  });
  if (!saved) return tl::unexpected(UploadQueueError::from_text(saved.error()));
  return {};
}

// From here on the item points at the one merged file instead of its segments, so that a later
// attempt need not merge again. An absent missing list leaves the stored one alone, while an empty
// list clears it.
tl::expected<void, std::string> StoredUploadQueue::persist_stitch_result(const QueueItem& item, const std::string& path,
                                                                        std::optional<std::vector<MissingAudio>> missing) {
  auto r = update_stored_item(item, [&](QueueItem& stored) {
    stored.source = Consolidated{path};
    if (missing) stored.missing_audio = std::move(*missing);
  });
  if (!r) return tl::unexpected(r.error().error_reason);
  return {};
}

tl::expected<void, UploadQueueError> StoredUploadQueue::persist_recording_uploaded(const QueueItem& item) {
  return update_stored_item(item, [](QueueItem& stored) { stored.recording_uploaded = true; });
}

tl::expected<void, UploadQueueError> StoredUploadQueue::persist_new_session_id_on_queue_item(
    const QueueItem& item, std::optional<std::string> session_id) {
  // An absent session id clears the stored one.
  return update_stored_item(item, [&](QueueItem& stored) { stored.metadata.session_id = session_id; });
}

tl::expected<void, UploadQueueError> StoredUploadQueue::persist_recording_id(const QueueItem& item,
                                                                             const std::string& recording_id) {
  return update_stored_item(item, [&](QueueItem& stored) { stored.recording_id = recording_id; });
}

std::optional<UploadQueueError> StoredUploadQueue::defer_if_pending_frames(const std::string& session_id) const {
  // Until a frame uploader is registered, no frames wait.
  auto frames = app_.try_state<services::FrameUploader>();
  if (!frames || !frames->has_pending_for_session(session_id)) return std::nullopt;
  // Returned as a Defer, which settle turns back into Pending without counting a failed attempt.
  return UploadQueueError::make(UploadQueueErrorType::Defer, fmt::format("pending frames exist for session {}", session_id),
                                session_id);
}

void StoredUploadQueue::emit_item_status_updated(const QueueItem& item) const {
  auto payload = to_json(item);
  if (!payload) return;
  (void)app_.emit("upload-queue-item-updated", to_utf8_json(*payload));
}

rt::Task<void> StoredUploadQueue::send_deferred_transcription_end(std::string session_id) const {
  auto ends = app_.try_state<audio::PendingTranscriptionEnds>();
  if (!ends) co_return;
  co_await ends->send_end(std::move(session_id));
}

// ---- the tick ---------------------------------------------------------------------

rt::Task<tl::expected<void, std::string>> StoredUploadQueue::tick() {
  // Held to the end of the tick, across every await, so that two ticks never upload at once and
  // jobs appended meanwhile wait for their turn.
  auto guard = co_await state_.lock();
  auto items = get_all_items();
  if (!items) co_return tl::unexpected(std::move(items.error()));
  // Only the signed-in account's recordings go with its token; the others
  // stay queued, untouched, until their own account signs in again.
  if (!warned_unclaimable_.exchange(true)) warn_unclaimable_items(*items);
  if (auto current = signed_in_owner();
      current && std::any_of(items->begin(), items->end(), [](const QueueItem& i) { return made_signed_out(i); })) {
    // A write of the adoption that failed at the sign-in is made now.
    adopt_signed_out(*current);
    // Read again, because the list from before the adoption still shows the old owners.
    items = get_all_items();
    if (!items) co_return tl::unexpected(std::move(items.error()));
  }
  // Looks at ownership alone, not at status: a failed item still in its back-off counts as left to
  // upload and holds a waiting job back. With nobody signed in, owned items do not count, so they
  // cannot hold it back.
  auto none_of = [&items](const std::optional<auth::RecordOwner>& user) {
    return std::none_of(items->begin(), items->end(), [&](const QueueItem& i) { return item_uploadable_by(i, user); });
  };
  // The quit job runs once nothing is left that this sign-in could upload,
  // online or not.
  if (none_of(signed_in_owner()) && !guard->jobs.empty()) {
    QueueJob job = std::move(guard->jobs.front());
    // Taken off the list before it runs, one job per tick.
    guard->jobs.pop_front();
    job(app_);
    co_return tl::expected<void, std::string>{};
  }

  auto refresh = online_->refresh();
  const bool online = co_await std::move(refresh);
  if (!online) co_return tl::expected<void, std::string>{};
  auto auth = app_.state<auth::AuthManager>();
  if (!auth->get_auth_state().is_authenticated) co_return tl::expected<void, std::string>{};
  const std::optional<auth::RecordOwner> user = signed_in_owner();
  // The sign-in the item is chosen under: its upload goes with this
  // account's token only.
  const std::uint64_t generation = auth->sign_in_generation();

  co_await process_pending_session_deletions();
  // Asked after the deletions, so that these are sent even when there is nothing to upload.
  if (none_of(user)) co_return tl::expected<void, std::string>{};

  // Rewrite in processing order, choosing the first item that may go now.
  const std::int64_t now = now_seconds();
  std::optional<QueueItem> chosen;
  auto rewritten = update_items([&](std::vector<QueueItem>& list) {
    // Stable, so that items of equal rank and equal time keep their stored order.
    std::stable_sort(list.begin(), list.end(), [](const QueueItem& a, const QueueItem& b) {
      const auto ra = processing_rank(a), rb = processing_rank(b);
      if (ra != rb) return ra < rb;
      return a.created_at < b.created_at;
    });
    for (const auto& item : list) {
      if (item.status == UploadStatus::Uploading || item.status == UploadStatus::Completed) continue;
      if (!item_uploadable_by(item, user)) continue;
      if (item.status == UploadStatus::Failed) {
        // A failed item without an error record counts as failed at time 0 and is due at once. One
        // that failed at 1000 with a retry_count of 2 waits 60 seconds: it is skipped at 1059 and
        // taken at 1060.
        const std::int64_t since = item.error ? item.error->occurred_at : 0;
        if (now < since + failed_item_backoff_seconds(item.retry_count)) continue;
      }
      chosen = item;
      break;
    }
    // The new order is saved only when an item was chosen, which spares a write on idle ticks.
    return chosen.has_value();
  });
  if (!rewritten) co_return tl::unexpected(std::move(rewritten.error()));
  if (!chosen) co_return tl::expected<void, std::string>{};
  step("rewritten");

  // Uploading is set on this copy and announced, but not stored. On disk the item keeps its former
  // status, so that after a crash in the middle of an upload the next run can choose it again.
  QueueItem copy = *chosen;
  copy.status = UploadStatus::Uploading;
  copy.error.reset();
  emit_queue_updated(*rewritten);
  emit_item_status_updated(copy);

  auto upload = upload_item(copy, generation);
  auto result = co_await std::move(upload);
  // Another sign-in (or a sign-out) during the upload: whatever failed, the
  // item waits, unchanged, for its own account.
  if (!result && auth->sign_in_generation() != generation) {
    result = tl::unexpected(UploadQueueError{UploadQueueErrorType::Defer, services::palvren_api::kSignInChangedError,
                                             0, result.error().resolved_session_id});
  }
  // Stamped on the queue's clock, which the back-off of failed items reads.
  if (!result) result.error().occurred_at = now_seconds();
  auto settled = settle(copy, result);
  co_return co_await std::move(settled);
}

// Turns the outcome of an upload into the stored state. Success, Discard and Expired remove the
// item and clean up after it, Defer makes it Pending again, and the remaining errors make it
// Failed with a longer back-off. The item is found by its id each time, as the list may have
// changed during the upload.
rt::Task<tl::expected<void, std::string>> StoredUploadQueue::settle(
    const QueueItem& copy, const tl::expected<UploadItemOutcome, UploadQueueError>& result) {
  using T = UploadQueueErrorType;
  if (result) {
    QueueItem completed = copy;
    completed.status = UploadStatus::Completed;
    emit_item_status_updated(completed);
    std::optional<QueueItem> stored;
    auto saved = update_items([&](std::vector<QueueItem>& items) {
      for (const auto& i : items) {
        if (i.id == copy.id) {
          // The stored record is kept before removal because it holds what the persist methods
          // wrote during the upload, such as the merged file or a new session id, which the copy
          // lacks.
          stored = i;
          break;
        }
      }
      std::erase_if(items, [&](const QueueItem& i) { return i.id == copy.id; });
      return true;
    });
    if (!saved) co_return tl::unexpected(std::move(saved.error()));
    emit_queue_updated(*saved);
    const QueueItem& done = stored ? *stored : copy;
    track_salvaged_outcome(done, *result == UploadItemOutcome::Uploaded ? "uploaded" : "skipped_session_already_ended",
                           std::nullopt);
    // Runs after the removal is saved. The other way round, a crash in between would leave an item
    // in the queue whose clean-up had already been done.
    cleanup_completed_item(done);
    co_return tl::expected<void, std::string>{};
  }

  // The reason is kept with the item and shown to the page: cut so that no
  // failure is too large to store (the item would stay pending and be sent
  // again on every tick, holding back every later recording).
  UploadQueueError error = result.error();
  // Cut to 4096 bytes.
  error.error_reason = util::utf8_excerpt(error.error_reason, kMaxErrorReasonBytes);
  switch (error.error_type) {
    case T::Defer: {
      log::warn(kQueueTarget, "[process_next_item_in_queue] Upload Deferred: {}", debug_error(error));
      // The retry_count stays as it was, and a Pending item has no waiting time, so the next tick
      // may choose it again.
      co_return update_and_announce(copy.id, [](QueueItem& i) {
        i.status = UploadStatus::Pending;
        i.error.reset();
      });
    }
    case T::Discard:
    case T::Expired: {
      if (error.error_type == T::Discard) {
        log::warn(kQueueTarget, "Discarding upload item {} because: {}", copy.id, util::escape_for_log(error.error_reason));
        // A known session is closed on the backend before the item leaves the list: first its
        // deferred transcription end, then the session itself with the recording's times. The
        // result of ending it is ignored, so that a failure there does not keep a discarded item
        // in the queue.
        if (error.resolved_session_id) {
          const std::string session = *error.resolved_session_id;
          warning_report("[process_next_item_in_queue]: Discarding upload item",
                         {{"session_id", session}, {"discard_reason", std::string(error_type_name(error.error_type))}});
          auto end = send_deferred_transcription_end(session);
          co_await std::move(end);
          auto api = api_client();
          auto ended = api->end_session(session, copy.metadata.start_time, copy.metadata.end_time);
          (void)co_await std::move(ended);
        } else {
          reporting::report_failure(
              app_, kQueueTarget, kQueueTarget,
              "[process_next_item_in_queue]: Discarded an item in the upload queue without a session ID! This should not happen",
              nlohmann::json{{"error", debug_error(error)}});
        }
      } else {
        log::warn(kQueueTarget, "Expired upload item {}: {}", copy.id, debug_error(error));
        warning_report("[process_next_item_in_queue]: Upload item expired",
                       {{"item_id", copy.id}, {"error_type", std::string(error_type_name(error.error_type))}});
      }
      std::optional<QueueItem> stored;
      auto saved = update_items([&](std::vector<QueueItem>& items) {
        auto it = std::find_if(items.begin(), items.end(), [&](const QueueItem& i) { return i.id == copy.id; });
        if (it == items.end()) return false;
        stored = *it;
        items.erase(it);
        return true;
      });
      if (!saved) co_return tl::unexpected(std::move(saved.error()));
      // Somebody else removed the item during the upload, so there is nothing to announce, count
      // or clean up here.
      if (!stored) co_return tl::expected<void, std::string>{};
      emit_queue_updated(*saved);
      // An expired item is cleaned up like a discarded one but is not counted as an outcome here.
      if (error.error_type == T::Discard) track_salvaged_outcome(*stored, "discarded", error.error_type);
      cleanup_completed_item(*stored);
      co_return tl::expected<void, std::string>{};
    }
    case T::GeneralError:
    case T::FailedToReadRecordingFile:
    case T::UploadRecordingRequestFailed: {
      co_return update_and_announce(copy.id, [&](QueueItem& i) {
        reporting::report_failure(app_, kQueueTarget, kQueueTarget, "Upload Queue Error",
                                  nlohmann::json{{"error_reason", debug_quote(error.error_reason)}});
        i.status = UploadStatus::Failed;
        i.error = error;
        // Stops at the largest value; wrapping to 0 would bring the shortest back-off again. The
        // count is raised together with the error, whose occurred_at tick has set, and the next
        // due time follows from the two.
        if (i.retry_count < 4294967295u) ++i.retry_count;
      });
    }
  }
  co_return tl::expected<void, std::string>{};
}

// Changes one item by id and sends both events, the whole list and the single item. If the item is
// gone, nothing is saved or sent and the result is success.
tl::expected<void, std::string> StoredUploadQueue::update_and_announce(const std::string& id,
                                                                     const std::function<void(QueueItem&)>& change) {
  std::optional<QueueItem> updated;
  auto saved = update_items([&](std::vector<QueueItem>& items) {
    for (auto& i : items) {
      if (i.id != id) continue;
      change(i);
      updated = i;
      return true;
    }
    return false;
  });
  if (!saved) return tl::unexpected(std::move(saved.error()));
  if (updated) {
    emit_queue_updated(*saved);
    emit_item_status_updated(*updated);
  }
  return {};
}

// Sends the session deletions that are due. The list is read first, the calls are made without
// store_mutex_, and the outcomes are merged into the list as it then stands, so that other threads
// can use the store while the network is slow. Entries are either settled (done or given up),
// refused (to be tried again later) or left as they were.
rt::Task<void> StoredUploadQueue::process_pending_session_deletions() {
  auto pending = pending_session_deletion_records();
  if (!pending || pending->empty()) co_return;
  std::optional<std::string> user;
  if (auto auth = app_.try_state<auth::AuthManager>()) {
    if (auto current = auth->get_current_user()) user = current->id;
  }
  const std::int64_t now = now_seconds();
  auto api = api_client();
  std::vector<std::string> settled;
  std::vector<PendingSessionDeletion> refused;
  for (const auto& entry : *pending) {
    // An entry without a user skips these checks and goes with whatever sign-in there is.
    if (entry.user_id) {
      // Not sent before the user is known, and never with another account's token.
      if (!user) continue;
      if (*entry.user_id != *user) {
        log::info(kQueueTarget, "pending deletion of session {} belongs to another account; forgotten", entry.session_id);
        settled.push_back(entry.session_id);
        continue;
      }
    }
    if (now < entry.next_attempt_at) continue;
    auto call = api->delete_session(entry.session_id);
    auto deleted = co_await std::move(call);
    // A session the backend no longer knows is gone as well.
    if (deleted || deleted.error().find("status=404") != std::string::npos) {
      settled.push_back(entry.session_id);
      continue;
    }
    if (deleted.error().find("status=403") != std::string::npos) {
      log::warn(kQueueTarget, "pending deletion of session {} refused as not this account's; forgotten: {}",
                entry.session_id, deleted.error());
      settled.push_back(entry.session_id);
      continue;
    }
    log::warn(kQueueTarget, "cancel_upload_by_session_id: failed to delete remote session {}: {}", entry.session_id,
              deleted.error());
    PendingSessionDeletion next = entry;
    if (next.attempts < 4294967295u) ++next.attempts;
    // Uses a fresh time, since the calls before it may have taken long. The first failure makes
    // attempts 1 and waits 30 seconds, the second 60, up to 1800.
    next.next_attempt_at = now_seconds() + failed_item_backoff_seconds(next.attempts);
    refused.push_back(std::move(next));
  }
  if (settled.empty() && refused.empty()) co_return;
  // Entries added meanwhile stay as they are.
  auto written = change_pending_deletions([&](Json& list) {
    Json rest = Json::array();
    for (const auto& v : list) {
      auto record = read_pending_deletion(v);
      // An entry that cannot be read is written back as it stands.
      if (!record) {
        rest.push_back(v);
        continue;
      }
      if (std::find(settled.begin(), settled.end(), record->session_id) != settled.end()) continue;
      auto again = std::find_if(refused.begin(), refused.end(),
                                [&](const PendingSessionDeletion& r) { return r.session_id == record->session_id; });
      // Only entries tried and refused in this round get their new count and time; the others keep
      // their stored form.
      rest.push_back(again == refused.end() ? v : pending_deletion_json(*again));
    }
    list = std::move(rest);
    return true;
  });
  // A failed write is logged and no more: the entries are still in the file and will be tried
  // again, and a session deleted already then answers 404, which settles it.
  if (!written) log::warn(kQueueTarget, "could not store the pending session deletions: {}", written.error());
}

}  // namespace palvren::upload_queue
