/*
 * Binds the upload queue to named commands: each handler checks its arguments, calls the queue or
 * the asset saver, and turns the outcome into a reply. Failures travel as expected values and end
 * as failed replies carrying the error. Registration goes through the whole list even after a name
 * clash and reports the first clash at the end.
 */
#include "upload_queue/commands.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "upload_queue/records_json.hpp"
#include "upload_queue/report_asset_saver.hpp"
#include "upload_queue/stored_upload_queue.hpp"
#include "utils/ids.hpp"

namespace palvren::upload_queue {

using commands::Reply;

namespace {

const std::vector<std::string> kMain = {"main"};

// Returns an empty string for blank input. For "  ab " the first and last kept positions are 2 and
// 3, so 3 - 2 + 1 = 2 characters are copied.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Converting the items can itself fail; that error becomes the reply instead of a partial list.
Reply items_reply(const std::vector<FrontendQueueItem>& items) {
  auto j = to_json(items);
  if (!j) return commands::fail(j.error());
  return commands::ok(to_utf8_json(*j));
}

}  // namespace

std::string retry_confirmation_time(std::chrono::system_clock::time_point now) {
  const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  // Cutting to whole seconds leaves the rest as microseconds: 5.000042 s after the epoch gives
  // seconds 5 and fraction 42, which the six-digit padding prints as ".000042". Without the
  // padding it would read as .42.
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  const auto fraction = (micros - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}+00:00", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), fraction);
}

tl::expected<void, std::string> register_upload_queue_commands(commands::CommandTable& table) {
  using commands::app_handle;
  using commands::arg;
  using commands::service;
  std::string twice;
  auto note = [&](bool added, const char* name) {
    // Keeps the first clash only; later ones do not overwrite the name that is reported.
    if (!added && twice.empty()) twice = fmt::format("command {} registered twice", name);
  };

  note(table.add_async(
           "cmd_get_upload_queue", kMain,
           [](std::shared_ptr<StoredUploadQueue> queue) -> rt::Task<Reply> {
             // The handler owns its shared pointer to the queue by value, so the queue lives as
             // long as the coroutine does, even across a suspension.
             auto items = queue->get_all_items();
             if (!items) co_return commands::fail(items.error());
             // Another account's recordings are kept for it, not shown.
             co_return items_reply(queue->enrich_for_frontend(items_of_account(std::move(*items), queue->signed_in_owner())));
           },
           service<StoredUploadQueue>("queue")),
       "cmd_get_upload_queue");

  note(table.add_async(
           "cmd_retry_failed_upload", kMain,
           [](std::shared_ptr<StoredUploadQueue> queue, std::string item_id) -> rt::Task<Reply> {
             // The id is taken as text and trimmed, so surrounding white space is accepted. It is
             // then parsed and written out again, and the queue, the log and the replies all use
             // that one spelling.
             auto bytes = util::parse_uuid(trim(item_id));
             if (!bytes) co_return commands::fail("invalid uuid: " + std::string("invalid character or length"));
             const std::string id = util::uuid_to_string(*bytes);
             log::info(kQueueTarget, "Retrying failed upload for item {}", id);
             auto retried = queue->retry_item(id);
             if (!retried) co_return commands::fail(retried.error());
             // An error from the queue and an id it does not hold are separate outcomes: the first
             // passes on the queue's own message, the second names the id.
             if (!*retried) co_return commands::fail(fmt::format("item {} not found in upload queue", id));
             co_return commands::ok(fmt::format("retry enqueued for item {} at {}", id,
                                                retry_confirmation_time(std::chrono::system_clock::now())));
           },
           service<StoredUploadQueue>("queue"), arg<std::string>("itemId")),
       "cmd_retry_failed_upload");

  note(table.add_sync(
           "cmd_rename_pending_upload", kMain,
           [](std::shared_ptr<StoredUploadQueue> queue, commands::Uuid item_id, commands::Title title) -> Reply {
             // The argument types do the parsing here, so the body starts with an already formed
             // id and title.
             if (auto renamed = queue->rename_item(item_id.text(), title.text); !renamed) return commands::fail(renamed.error());
             return commands::ok();
           },
           service<StoredUploadQueue>("queue"), arg<commands::Uuid>("itemId"), arg<commands::Title>("title")),
       "cmd_rename_pending_upload");

  // The frame uploader is looked up by the body: until it is registered the
  // deletion still works, with no frames to discard.
  note(table.add_async(
           "cmd_delete_pending_upload", kMain,
           [](std::shared_ptr<StoredUploadQueue> queue, commands::Uuid item_id) -> rt::Task<Reply> {
             auto deletion = queue->delete_pending_upload(item_id.text());
             auto deleted = co_await std::move(deletion);
             // A failed deletion is passed on to the caller; success carries no value.
             if (!deleted) co_return commands::fail(deleted.error());
             co_return commands::ok();
           },
           service<StoredUploadQueue>("queue"), arg<commands::Uuid>("itemId")),
       "cmd_delete_pending_upload");

  note(table.add_async(
           "cmd_delete_recording_file_by_session_id", kMain,
           [](std::shared_ptr<StoredUploadQueue> queue, std::string session_id) -> rt::Task<Reply> {
             // Kept until the backend confirms: only an id of the form the
             // backend gives is taken.
             if (!is_session_id_form(session_id)) co_return commands::fail(std::string("invalid session id"));
             log::info(kQueueTarget, "Deleting recording file for session_id {}", session_id);
             // The upload is cancelled, and the cancellation awaited, before the file is deleted,
             // so the deletion does not pull the file from under a running upload. If cancelling
             // fails, the file is left alone.
             auto cancel = queue->cancel_upload_by_session_id(session_id);
             auto cancelled = co_await std::move(cancel);
             if (!cancelled) co_return commands::fail(cancelled.error());
             if (auto deleted = queue->delete_recording_file_by_session_id(session_id); !deleted) {
               co_return commands::fail(deleted.error());
             }
             co_return commands::ok();
           },
           service<StoredUploadQueue>("queue"), arg<std::string>("sessionId")),
       "cmd_delete_recording_file_by_session_id");

  note(table.add_async(
           "cmd_save_report_asset", kMain,
           [](shell::App app, std::string url, std::string default_name) -> rt::Task<Reply> {
             auto save = cmd_save_report_asset(app, url, default_name);
             auto saved = co_await std::move(save);
             // This error is sent as structured JSON through fail_with, unlike the plain messages
             // of the other commands, so the interface can read its fields.
             if (!saved) co_return commands::fail_with(to_json(saved.error()));
             co_return commands::ok(*saved);
           },
           app_handle(), arg<std::string>("url"), arg<std::string>("defaultName")),
       "cmd_save_report_asset");

  // By now the other commands are in the table; an error here tells of a clash and does not undo
  // them.
  if (!twice.empty()) return tl::unexpected(twice);
  return {};
}

}  // namespace palvren::upload_queue
