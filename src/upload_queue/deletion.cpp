// Throwing a recording away: by its queue item or by its backend session.

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "logging/log.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "shared/app_settings.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::upload_queue {

// Deletes one queue item of the signed-in account. With a session id it works by session:
// cancel_upload_by_session_id drops the account's queue items of that session, then the recording
// file goes. Without one, just this item is removed, under the lock. An unknown id, or an item of
// another account, is an error and nothing is touched.
rt::Task<tl::expected<void, std::string>> StoredUploadQueue::delete_pending_upload(std::string item_id) {
  auto items = get_all_items();
  if (!items) co_return tl::unexpected(std::move(items.error()));
  auto it = std::find_if(items->begin(), items->end(), [&](const QueueItem& i) { return i.id == item_id; });
  if (it == items->end()) co_return tl::unexpected(fmt::format("item {} not found in upload queue", item_id));
  if (!item_belongs_to(*it, signed_in_owner())) co_return tl::unexpected(item_of_another_account_error(item_id));
  // A snapshot taken without the lock. It picks the branch and supplies the ids; the branch
  // without a session reads the item again before removing it.
  const QueueItem item = *it;
  log::info(kQueueTarget, "Deleting pending upload for item {}", item_id);
  auto frames = app_.try_state<services::FrameUploader>();

  if (item.metadata.session_id) {
    const std::string session = *item.metadata.session_id;
    auto cancel = cancel_upload_by_session_id(session);
    // A failed cancel ends the call before the recording file is touched. A backend deletion
    // merely kept for later counts as success here.
    if (auto cancelled = co_await std::move(cancel); !cancelled) co_return cancelled;
    if (auto deleted = delete_recording_file_by_session_id(session); !deleted) co_return deleted;
    if (frames) {
      auto discard = frames->discard_session(session);
      co_await std::move(discard);
      if (item.metadata.offline_id) {
        auto discard_offline = frames->discard_session(*item.metadata.offline_id);
        co_await std::move(discard_offline);
      }
    }
    co_return tl::expected<void, std::string>{};
  }

  {
    // One hold of the lock spans the fresh read and the removal, so no other holder can change the
    // item in between. It ends before the frames are discarded.
    auto guard = co_await state_.lock();
    // The item as it is now: a tick may have joined or renamed its files.
    std::optional<QueueItem> current;
    auto fresh = get_all_items();
    if (!fresh) co_return tl::unexpected(std::move(fresh.error()));
    for (const auto& i : *fresh) {
      if (i.id == item_id) {
        current = i;
        break;
      }
    }
    // An item that vanished since the snapshot is no error: nothing is removed and the call still
    // succeeds.
    if (current) {
      // The entry goes first: if that fails, its source files stay, and the queue does not point
      // at deleted audio.
      if (auto removed = remove_item(item_id); !removed) co_return removed;
      delete_source_files(*current);
    }
  }
  if (frames && item.metadata.offline_id) {
    auto discard = frames->discard_session(*item.metadata.offline_id);
    co_await std::move(discard);
  }
  co_return tl::expected<void, std::string>{};
}

// Works outwards: queue entries and source files, captured frames, the transcription stream, then
// the backend session, whose result is returned. A session with no queue items is fine; the later
// steps still run.
rt::Task<tl::expected<void, std::string>> StoredUploadQueue::cancel_upload_by_session_id(std::string session_id) {
  std::vector<QueueItem> removed;
  {
    auto guard = co_await state_.lock();
    std::vector<QueueItem> rest;
    const std::optional<auth::RecordOwner> user = signed_in_owner();
    // Splits the list in two. With items A and B of this session, B owned by another account, and
    // C of a different session, `removed` gets A and `rest` becomes C, B: a kept item of the
    // session moves to the end. If nothing is the user's, it returns false before assigning
    // `items`.
    auto saved = update_items([&](std::vector<QueueItem>& items) {
      auto parts = partition_items_by_session(items, session_id);
      rest = std::move(parts.second);
      // Another account's recordings of the session stay queued for it.
      for (auto& item : parts.first) (item_belongs_to(item, user) ? removed : rest).push_back(std::move(item));
      if (removed.empty()) return false;
      items = rest;
      return true;
    });
    if (!saved) co_return tl::unexpected(std::move(saved.error()));
    // Source files are deleted after the shortened list was saved; a failed save returns above
    // with them intact.
    if (!removed.empty()) {
      emit_queue_updated(*saved);
      for (const auto& item : removed) delete_source_files(item);
    }
  }

  if (auto frames = app_.try_state<services::FrameUploader>()) {
    auto discard = frames->discard_session(session_id);
    co_await std::move(discard);
    // Frames may also be filed under an item's offline id, so each removed item that has one gets
    // a second discard.
    for (const auto& item : removed) {
      if (!item.metadata.offline_id) continue;
      auto discard_offline = frames->discard_session(*item.metadata.offline_id);
      co_await std::move(discard_offline);
    }
  }
  // The session's live-transcription stream has nothing left to wait for.
  auto end = send_deferred_transcription_end(session_id);
  co_await std::move(end);

  auto remote = delete_remote_session(session_id);
  co_return co_await std::move(remote);
}

// Succeeds when the backend session is deleted or the deletion is kept for a later tick; it fails
// when neither works. Being signed out or offline is therefore not an error in itself.
rt::Task<tl::expected<void, std::string>> StoredUploadQueue::delete_remote_session(std::string session_id) {
  auto auth = app_.try_state<auth::AuthManager>();
  bool sent = false;
  if (auth && auth->get_auth_state().is_authenticated) {
    auto refresh = online_->refresh();
    if (co_await std::move(refresh)) {
      auto api = api_client();
      auto call = api->delete_session(session_id);
      auto deleted = co_await std::move(call);
      // A 404 means the session is already gone, which is the wanted outcome. The status is found
      // in the error text, so "status=500" leaves `sent` false and the deletion is kept.
      if (deleted || deleted.error().find("status=404") != std::string::npos) {
        sent = true;
      } else {
        log::warn(kQueueTarget, "cancel_upload_by_session_id: failed to delete remote session {}: {}", session_id,
                  deleted.error());
      }
    }
  }
  if (sent) co_return tl::expected<void, std::string>{};
  // Sent by a later tick, once signed in and online.
  if (auto kept = add_pending_session_deletion(session_id); !kept) {
    log::warn(kQueueTarget, "cancel_upload_by_session_id: could not keep the deletion of session {}: {}", session_id,
              kept.error());
    co_return tl::unexpected(fmt::format(
        "The recording could not be deleted from your account now, and the deletion cannot wait for later: {}",
        kept.error()));
  }
  co_return tl::expected<void, std::string>{};
}

tl::expected<void, std::string> StoredUploadQueue::delete_recording_file_by_session_id(const std::string& session_id) {
  auto settings = shared::get_persisted_settings(app_);
  if (!settings) return tl::unexpected("The settings could not be read: " + settings.error());
  // With local saving switched off this reports success without looking for a file, so
  // delete_pending_upload carries on.
  if (!settings->save_recordings_to_computer) {
    log::info(kQueueTarget, "Skipping local file deletion - save_recordings_to_computer is disabled");
    return {};
  }
  auto deleted = delete_indexed_recording(saved_, session_id);
  if (!deleted) {
    reporting::report_failure(app_, kQueueTarget, kQueueTarget, "failed to delete recording file",
                              reporting::error_context(deleted.error()));
    return tl::unexpected("The recording file could not be deleted: " + deleted.error());
  }
  return {};
}

}  // namespace palvren::upload_queue
