// The upload of one recording: expiry, the backend
// session, the joined file, the presigned storage post, the backend
// recording, the end of the live-transcription stream and of the session.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "apis/datetime.hpp"
#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "config/config.hpp"
#include "logging/log.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "upload_queue/records_json.hpp"
#include "upload_queue/stored_upload_queue.hpp"
#include "utils/ids.hpp"

namespace palvren::upload_queue {

namespace fs = std::filesystem;
using T = UploadQueueErrorType;
using apis::Json;
using Outcome = tl::expected<UploadItemOutcome, UploadQueueError>;

namespace {

// Whole seconds allowed between a recording's start and its upload. The test is a strict "greater
// than" on a truncated count, so 32,399.9 s still passes and expiry begins at exactly 32,400 s,
// nine hours.
constexpr std::int64_t kExpirySeconds = 32'399;

// A time text with an explicit offset ("Z" or "+hh:mm").
bool has_offset(std::string_view text) {
  // back() on an empty view is undefined, so this test has to come first.
  if (text.empty()) return false;
  if (text.back() == 'Z' || text.back() == 'z') return true;
  // Without this guard the subtraction below would wrap around for short texts and substr would
  // throw.
  if (text.size() < 6) return false;
  const std::string_view tail = text.substr(text.size() - 6);
  // "10:00:00+02:00" ends in "+02:00" and passes. The date "2024-05-01" ends in "-05-01", where
  // position 3 is no colon, and "+0200" fails because its last six characters do not begin with
  // the sign.
  return (tail[0] == '+' || tail[0] == '-') && tail[3] == ':';
}

// The name only supplies the extension for the upload; an empty name or one that is not UTF-8
// falls back to a name whose extension is "pcm".
std::string file_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "recording.pcm";
  return name;
}

std::string extension_of(const std::string& file_name) {
  const fs::path p(file_name);
  std::string ext = p.extension().string();
  // A lone "." has size 1 and counts as no extension: "standup.m4a" gives "m4a", while "standup."
  // and "standup" both give "pcm".
  if (ext.size() <= 1 || !is_valid_utf8(ext)) return "pcm";
  return ext.substr(1);
}

// For a segmented item this is the last segment, or an empty string without segments. It is used
// for the session title, not as the file to send.
std::string source_file_of(const QueueItem& item) {
  if (const auto* s = std::get_if<Segmented>(&item.source)) return s->paths.empty() ? std::string() : s->paths.back();
  return std::get<Consolidated>(item.source).path;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool file_exists(const std::string& path) {
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

}  // namespace

// The item is this coroutine's own copy, so references into it stay valid across each await. The
// persist_ calls change the stored list and leave this copy as it was at entry; later tests of
// meta.session_id and item.recording_id rely on that. What they store lets another attempt resume
// with the same session and recording instead of making new ones.
rt::Task<Outcome> StoredUploadQueue::upload_item(QueueItem item, std::optional<std::uint64_t> generation) {
  const auto& meta = item.metadata;

  // 1. Expiry.
  if (meta.start_time && has_offset(*meta.start_time)) {
    // A start time that is missing, has no offset or cannot be parsed never expires the item,
    // since its age cannot be known. A start in the future gives a negative age and passes too.
    if (auto start = apis::parse_datetime(*meta.start_time)) {
      const auto now = std::chrono::sys_seconds(std::chrono::seconds(now_seconds()));
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *start).count();
      if (elapsed > kExpirySeconds) {
        co_return tl::unexpected(UploadQueueError{T::Expired, fmt::format("Recording expired. Discarding stale item {}", item.id),
                                                  now_seconds(), std::nullopt});
      }
    }
  }
  // No attempt limit: a recording is never given up for failing. A failed
  // item backs off (up to 30 minutes) and stays until it is uploaded or the
  // user deletes it.

  // 3. The one file to send.
  step("joining");
  auto stitch = stitch_segments_if_present(item);
  auto stitched = co_await std::move(stitch);
  // Without one readable segment there is nothing to send, so the attempt ends before any session
  // is looked up or made.
  if (!stitched) co_return tl::unexpected(std::move(stitched.error()));
  std::string recording_file = std::move(*stitched);

  // 4. Services.
  auto api = api_client(generation);
  auto frames = app_.try_state<services::FrameUploader>();
  // False when the caller gave no generation or no auth manager is registered. The API client
  // checks the generation for its own requests, but the frame uploader is not given it, so the
  // check is made by hand before using it.
  const auto sign_in_ended = [this, generation] {
    auto auth = app_.try_state<auth::AuthManager>();
    return generation && auth && auth->sign_in_generation() != *generation;
  };

  // 5. Session id.
  std::optional<std::string> session_id = meta.session_id;
  if (!session_id && meta.offline_id && frames) {
    // The frame uploader makes the session with the token signed in now.
    if (sign_in_ended()) {
      co_return tl::unexpected(UploadQueueError{T::Defer, services::palvren_api::kSignInChangedError, now_seconds(),
                                                std::nullopt});
    }
    auto resolve = frames->resolve_session_for_offline_id(*meta.offline_id);
    auto resolved = co_await std::move(resolve);
    if (resolved) {
      // Stored at once, so that a failure further on does not lose the link to the session that
      // the frames belong to. An empty result is no error: step 8 then creates a session.
      if (auto stored = persist_new_session_id_on_queue_item(item, resolved); !stored) co_return tl::unexpected(stored.error());
      session_id = resolved;
    }
  }
  // 6. Deferral.
  if (session_id) {
    // Ends the attempt while frames of this session are still pending, before the file is posted.
    if (auto defer = defer_if_pending_frames(*session_id)) co_return tl::unexpected(std::move(*defer));
  }
  // 7. Meeting id.
  const std::string meeting_id = meta.offline_id.value_or("offline-" + util::new_uuid_v4());
  // 8. New session.
  if (!session_id) {
    // First match wins: the user's title, the final file name, the stem of the source file, then
    // this default. An untitled item with segments "a.m4a" and "b.m4a" is called "b".
    std::string title = "Desktop Recording";
    if (meta.user_set_title) {
      title = *meta.user_set_title;
    } else if (meta.final_filename) {
      title = *meta.final_filename;
    } else if (const std::string stem = fs::path(source_file_of(item)).stem().string(); !stem.empty() && is_valid_utf8(stem)) {
      title = stem;
    }
    auto create = api->create_session(title, meeting_id);
    auto created = co_await std::move(create);
    if (!created) {
      co_return tl::unexpected(UploadQueueError::from_text(
          fmt::format("session_id not found: create-session failed url={}/sessions meeting_id={} item_id={} offline_id={}",
                      trim_trailing_slashes(config::CONFIG->api_base_url), meeting_id, item.id,
                      debug_optional(meta.offline_id))));
    }
    session_id = *created;
  }
  const std::string session = *session_id;
  // 9. Store the session id.
  if (meta.session_id != session_id) {
    // The copy still holds the session id from entry, so this runs for a session resolved or
    // created in this attempt and is skipped for one the item came with. It precedes the upload so
    // that a retry reuses the session.
    if (auto stored = persist_new_session_id_on_queue_item(item, session_id); !stored) co_return tl::unexpected(stored.error());
  }
  step("session stored");

  // 10. Ended check.
  if (meta.session_id) {
    // Only a session the item came with is checked, as it may have been ended since an earlier
    // attempt. A failed lookup does not stop the upload.
    auto get = api->get_session(session);
    auto state = co_await std::move(get);
    if (!state) {
      log::warn(kQueueTarget, "upload_queue: could not fetch session state for {}, proceeding with upload: {}", session,
                state.error().message);
    } else if (state->state == apis::SessionState::Ended) {
      log::warn(kQueueTarget, "upload_queue: session {} already ended on backend — skipping upload to avoid reprocessing",
                session);
      // The file is not sent, but the live-transcription stream still has to be closed. An attempt
      // that ended the session in step 17 and stopped before the item was settled can arrive here.
      auto end = send_deferred_transcription_end(session);
      co_await std::move(end);
      co_return UploadItemOutcome::SkippedSessionAlreadyEnded;
    }
  }
  // 11. Calendar association.
  if (meta.user_event_group_id) {
    const std::string& group = *meta.user_event_group_id;
    log::info(kQueueTarget, "upload_queue: attempting session association: session_id={} user_event_group_id={}", session,
              group);
    auto associate = api->associate_session_with_user_event_group(session, group);
    auto associated = co_await std::move(associate);
    if (associated) {
      log::info(kQueueTarget, "upload_queue: session association succeeded: session_id={} user_event_group_id={}", session,
                group);
    } else {
      // The association is optional to the upload: a failure is reported and the recording still
      // goes out.
      reporting::report_failure(app_, kQueueTarget, kQueueTarget, "upload_queue: session association failed",
                                nlohmann::json{{"error", debug_quote(associated.error())},
                                               {"session_id", session},
                                               {"user_event_group_id", group}});
    }
  }
  // 12. Title.
  if (meta.user_set_title) {
    // Needed for sessions that existed before this attempt, whose title may predate the user's. A
    // failure is only logged.
    auto update = api->update_session_title(session, *meta.user_set_title);
    auto updated = co_await std::move(update);
    if (!updated) log::warn(kQueueTarget, "upload_queue: failed to PATCH session title for {}: {}", session, updated.error());
  }
  // 13. Final file name.
  if (meta.final_filename && file_exists(recording_file)) {
    const fs::path renamed = rename_recording_file(app_, recording_file, *meta.final_filename);
    // A failed rename returns the old path, so this names the file to read in either case.
    recording_file = renamed.string();
    // The stored item must follow the rename, or a later attempt would look for the old name. If
    // saving fails, this attempt still goes on with the new path.
    if (auto stored = persist_stitch_result(item, recording_file); !stored) {
      reporting::report_failure(app_, kQueueTarget, kQueueTarget, "[upload_queue] failed to persist renamed recording path",
                                nlohmann::json{{"file_path", debug_quote(recording_file)}, {"error", debug_quote(stored.error())}});
    }
  }

  // 14. Upload.
  if (!item.recording_uploaded) {
    // A file that is gone was never uploaded: that is a failure, not a success.
    std::FILE* probe = recording_file.empty() ? nullptr : std::fopen(recording_file.c_str(), "rb");
    if (!probe) {
      // With an empty path fopen was not called, so errno would be left over from something else.
      const int err = recording_file.empty() ? ENOENT : errno;
      co_return tl::unexpected(UploadQueueError::make(
          T::FailedToReadRecordingFile, fmt::format("failed to read file {}: {}", recording_file, std::strerror(err)), session));
    }
    std::fclose(probe);
    const std::string file_name = file_name_of(recording_file);
    // One recording id per item, kept across attempts, so that a retry after
    // the backend recording was made is answered by its 409.
    const std::string recording_id = item.recording_id.value_or(util::new_ulid());
    // The presigned form, the storage post and the backend recording must all use this same name,
    // for example "<recording id>.m4a" for "standup.m4a".
    const std::string recording_file_name = recording_id + "." + extension_of(file_name);
    // Checked again because frames may have been queued during the awaits since step 6.
    if (auto defer = defer_if_pending_frames(session)) co_return tl::unexpected(std::move(*defer));
    if (!item.recording_id) {
      // Saved before the first request that carries the id; if the process ended after the backend
      // took it, a fresh id would make a second recording.
      if (auto stored = persist_recording_id(item, recording_id); !stored) co_return tl::unexpected(stored.error());
    }

    auto presign = api->generate_presigned_post("/recordings/generate-presigned-post",
                                                {{"session_id", session}, {"recording_filename", recording_file_name}});
    auto form = co_await std::move(presign);
    if (!form) {
      co_return tl::unexpected(
          UploadQueueError::make(T::UploadRecordingRequestFailed, "generate_presigned_post failed: " + form.error(), session));
    }
    shell::App app = app_;
    // A snapshot from entry: each progress event carries the same item, without ids gained in this
    // attempt, or null if it could not be converted.
    auto item_json = to_json(item);
    shell::Json payload_item = item_json ? to_utf8_json(*item_json) : shell::Json(nullptr);
    services::palvren_api::UploadProgress progress = [this, app, payload_item, half = false](std::uint8_t percent) mutable {
      (void)app.emit("upload-queue-item-progress-updated", shell::Json{{"item", payload_item}, {"uploadProgress", percent}});
      // The flag lives in the closure, so the step fires once: for 20, 55 and 80 percent it fires
      // at 55.
      if (percent >= 50 && !half) {
        half = true;
        step("posted half");
      }
    };
    step("posting");
    auto post = api->s3_multipart_post(form->url, form->fields, recording_file_name, recording_file, std::move(progress));
    auto posted = co_await std::move(post);
    if (!posted) {
      // The storage refuses the file for its size, and sending the same bytes again would get the
      // same answer, hence Discard and not a failed request.
      if (posted.error().find("EntityTooSmall") != std::string::npos) {
        co_return tl::unexpected(UploadQueueError::make(
            T::Discard, "s3 upload failed with EntityTooSmall (discarding): " + posted.error(), session));
      }
      co_return tl::unexpected(UploadQueueError::make(T::UploadRecordingRequestFailed, "s3 upload failed: " + posted.error(), session));
    }
    log::info(kQueueTarget, "s3 upload successful");
    log::info(kQueueTarget, "creating recording with id: {}", recording_id);
    auto create = api->create_recording(session, recording_id, recording_file_name, meta.start_time, meta.end_time,
                                        meta.calendar_event_id);
    auto created = co_await std::move(create);
    if (!created) {
      co_return tl::unexpected(
          UploadQueueError::make(T::UploadRecordingRequestFailed, "create_recording failed: " + created.error(), session));
    }
    log::info(kQueueTarget, "successfully created recording: {}", recording_id);
    step("recording created");
    // Marked only once the backend recording exists. From then on another attempt skips step 14
    // and only closes the stream and the session.
    if (auto stored = persist_recording_uploaded(item); !stored) co_return tl::unexpected(stored.error());
    step("recording uploaded");
  }

  // 15. Close the live-transcription stream.
  auto end = send_deferred_transcription_end(session);
  co_await std::move(end);
  // 16. Deferral, a last time.
  if (auto defer = defer_if_pending_frames(session)) co_return tl::unexpected(std::move(*defer));
  // 17. End the session.
  step("ending session");
  log::info(kQueueTarget, "upload_queue: ending session {}", session);
  // The result is dropped: the recording has already been delivered, so a failed end request does
  // not turn the outcome into an error.
  auto finish = api->end_session(session, meta.start_time, meta.end_time);
  (void)co_await std::move(finish);
  co_return UploadItemOutcome::Uploaded;
}

}  // namespace palvren::upload_queue
