#include "services/frame_uploader/frame_uploader.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "auth/error_reporter.hpp"
#include "config/config.hpp"
#include "config/directories.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/frame_uploader/audio_frame.hpp"
#include "services/frame_uploader/participant_metadata.hpp"
#include "services/online_status/online_status.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "services/session_identity/session_identity.hpp"
#include "utils/ids.hpp"

namespace palvren::services::frame_uploader {
namespace fs = std::filesystem;
namespace {

using palvren_api::debug_quote;

// The configured API base without its trailing "/".
std::string configured_base() {
  std::string base = config::CONFIG->api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

fs::path data_folder(const shell::App& app, const FrameUploaderOptions& options) {
  if (options.data_dir) return *options.data_dir;
  if (auto dir = app.app_data_dir()) return *dir;
  return config::default_base_dir();
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

bool is_lasting_refusal(int status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

FrameUploader::FrameUploader(shell::App app, FrameUploaderDeps deps, FrameUploaderOptions options)
    : app_(std::move(app)), deps_(std::move(deps)), utc_now_(std::move(options.utc_now)) {
  const fs::path frames_dir = data_folder(app_, options) / replay_buffer::kFramesDirName;
  users_dir_ = frames_dir / replay_buffer::kUsersDirName;
  std::error_code ec;
  fs::create_directories(users_dir_, ec);
  if (ec) {
    nlohmann::json context = {{"users_dir", debug_quote(users_dir_.string())}, {"error", ec.message()}};
    reporting::report_failure(app_, kTarget, kTarget, "[frame_uploader] failed to create users dir",
                              std::move(context));
  }
  // Frames an earlier run left half-written never reached a group.
  replay_buffer::clear_staging(frames_dir);
}

std::shared_ptr<FrameUploader> FrameUploader::create(shell::App app, FrameUploaderDeps deps,
                                                     FrameUploaderOptions options) {
  return std::shared_ptr<FrameUploader>(new FrameUploader(std::move(app), std::move(deps), std::move(options)));
}

apis::UtcTime FrameUploader::now() const { return utc_now_ ? utc_now_() : replay_buffer::system_utc_now(); }

std::optional<std::string> FrameUploader::get_current_user_id() const {
  if (!deps_.auth) return std::nullopt;
  auto user = deps_.auth->get_current_user();
  if (!user) return std::nullopt;
  return user->id;
}

ReplayBuffer FrameUploader::create_buffer() const {
  const std::string user = get_current_user_id().value_or(replay_buffer::kUnknownUser);
  if (!replay_buffer::is_safe_dir_name(user)) {
    log::warn(kTarget, "[frame_uploader] user id {} is no folder name; frames are not stored", debug_quote(user));
    return ReplayBuffer::unusable();
  }
  return ReplayBuffer(users_dir_ / user, utc_now_);
}

rt::Task<FrameGroup> FrameUploader::resolve_frame_group(std::optional<std::string> session_id) {
  if (session_id) co_return FrameGroup::Session(std::move(*session_id));
  // A session made for the running recording's offline id takes its new
  // chunks directly.
  if (auto current = co_await deps_.session_identity->current_session_id()) {
    co_return FrameGroup::Session(std::move(*current));
  }
  co_return FrameGroup::Offline(co_await deps_.session_identity->get_or_create_offline_id());
}

rt::Task<void> FrameUploader::enqueue_pcm(std::optional<std::string> session_id, std::vector<std::int16_t> samples,
                                          std::vector<std::optional<audio::AudioSource>> speaker_per_second,
                                          std::vector<std::optional<std::string>> remote_name_per_second) {
  const FrameGroup group = co_await resolve_frame_group(std::move(session_id));
  replay_buffer::FrameRecord record;
  const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(samples.size() * 1000 / 96000));
  const apis::UtcTime at = now();
  record.t_start = at.time_since_epoch() >= apis::UtcTime::duration::min() + duration ? at - duration : at;
  record.pcm = std::move(samples);
  record.speaker_per_second = std::move(speaker_per_second);
  record.remote_name_per_second = std::move(remote_name_per_second);
  (void)create_buffer().append(group, record);
}

bool FrameUploader::has_pending_for_session(std::string_view session_id) const {
  return create_buffer().has_frames(FrameGroup::Session(std::string(session_id)));
}

rt::Task<void> FrameUploader::discard_session_data(std::optional<std::string> session_id,
                                                   std::optional<std::string> offline_id) {
  const ReplayBuffer buffer = create_buffer();
  if (session_id) buffer.remove_group(FrameGroup::Session(*session_id));
  if (offline_id) buffer.remove_group(FrameGroup::Offline(*offline_id));
  co_await deps_.session_identity->discard_recording(session_id, offline_id);
  buffer.ensure_user_dir();
  std::lock_guard lock(mutex_);
  in_flight_.clear();
}

rt::Task<std::optional<std::string>> FrameUploader::resolve_session_for_offline_id(std::string offline_id) {
  const ReplayBuffer buffer = create_buffer();
  // The running recording's offline id already has its session: answer it
  // (and move what is still pending) rather than make a second one.
  const auto identity = co_await deps_.session_identity->snapshot();
  if (identity.offline_id == offline_id && identity.session_id) {
    buffer.migrate_offline_into_session(offline_id, *identity.session_id);
    co_return identity.session_id;
  }
  const fs::path group = buffer.group_dir(FrameGroup::Offline(offline_id));
  std::error_code ec;
  if (group.empty() || !fs::is_directory(group, ec)) co_return std::nullopt;
  if (!co_await deps_.online_status->refresh()) co_return std::nullopt;
  auto session = co_await deps_.session_identity->create_session_for_offline_id(offline_id);
  if (!session) co_return std::nullopt;
  buffer.migrate_offline_into_session(offline_id, *session);
  co_return session;
}

rt::Task<void> FrameUploader::migrate_current_offline_group_into(std::string session_id) {
  auto offline = co_await deps_.session_identity->current_offline_id();
  if (!offline) co_return;
  create_buffer().migrate_offline_into_session(*offline, session_id);
}

rt::Task<void> FrameUploader::choose_destination_session_id(std::optional<std::string> recording_session_id,
                                                            bool recording_running) {
  if (!co_await deps_.online_status->refresh()) co_return;
  if (auto current = co_await deps_.session_identity->current_session_id()) {
    // Chunks filed under "pending" before the session existed (or while it
    // was being made) join it.
    co_await migrate_current_offline_group_into(std::move(*current));
    co_return;
  }
  if (recording_session_id) {
    co_await deps_.session_identity->adopt_session_id(*recording_session_id);
    co_await migrate_current_offline_group_into(*recording_session_id);
    co_return;
  }
  if (!recording_running) co_return;
  if (auto offline = co_await deps_.session_identity->current_offline_id()) {
    (void)co_await resolve_session_for_offline_id(std::move(*offline));
  }
}

rt::Task<std::optional<std::string>> FrameUploader::authenticated_user_id() {
  if (!co_await deps_.online_status->refresh()) co_return std::nullopt;
  if (!deps_.auth || !deps_.auth->get_auth_state().is_authenticated) co_return std::nullopt;
  co_return get_current_user_id();
}

std::set<std::string> FrameUploader::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool FrameUploader::begin_frame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  return in_flight_.insert(frame_id).second;
}

void FrameUploader::end_frame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(frame_id);
}

void FrameUploader::report_dropped(const std::string& message, nlohmann::json context) const {
  log::warn(kTarget, "{} ({})", message, context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (auto reporter = app_.try_state<reporting::ErrorReporter>()) {
    reporter->report({kTarget, message}, message, std::move(context));
  }
}

bool FrameUploader::drop_if_expired(const ReplayBuffer& buffer, const FrameGroup& group, const StoredFrame& frame) {
  const auto written = frame.written_at();
  if (!written || now() - *written < kMaxFrameAge) return false;
  (void)buffer.remove_frame(group, frame.frame_id);
  {
    std::lock_guard lock(mutex_);
    refusals_.erase(frame.frame_id);
  }
  report_dropped("[frame_uploader] dropped a frame older than 24 hours",
                 {{"session_id", group.id}, {"frame_id", frame.frame_id},
                  {"written_at", apis::format_datetime(*written)}});
  return true;
}

bool FrameUploader::count_refusal(const ReplayBuffer& buffer, const FrameGroup& group, const StoredFrame& frame,
                                  const std::string& error) {
  int count = 0;
  {
    std::lock_guard lock(mutex_);
    count = ++refusals_[frame.frame_id];
    if (count >= kMaxFrameRefusals) refusals_.erase(frame.frame_id);
  }
  if (count < kMaxFrameRefusals) return false;
  (void)buffer.remove_frame(group, frame.frame_id);
  report_dropped("[frame_uploader] dropped a frame the backend refused repeatedly",
                 {{"session_id", group.id}, {"frame_id", frame.frame_id}, {"refusals", count}, {"error", error}});
  return true;
}

rt::Task<bool> FrameUploader::upload_frame(ReplayBuffer buffer, std::string session_id, StoredFrame frame) {
  const FrameGroup group = FrameGroup::Session(session_id);
  auto bytes = frame.read_pcm_bytes();
  if (!bytes) co_return false;
  std::string mono = frame.channels >= 2 ? audio_frame::downmix_stereo_s16le_to_mono(*bytes) : std::move(*bytes);
  std::string body =
      audio_frame::resample_mono_to_s16le(std::move(mono), frame.sample_rate_hz, audio_frame::kUploadSampleRateHz);
  std::string t = participant_metadata::format_frame_time(frame.t_start);
  log::info(kTarget, "uploading_frame: {}/sessions/{}/audio/{}?sample_rate={}", configured_base(), session_id,
            frame.frame_id, audio_frame::kUploadSampleRateHz);

  auto put = co_await deps_.api->put_frame_audio(session_id, frame.frame_id, audio_frame::kUploadSampleRateHz,
                                                 std::move(t), std::move(body));
  if (!put) {
    const auto& error = put.error();
    bool drop_session = false;
    if (error.kind == palvren_api::FrameUploadError::Kind::Forbidden && error.detail == "Insufficient permissions") {
      drop_session = true;
      log::warn(kTarget, "[frame_uploader] removing session {} frames due to insufficient permissions", session_id);
    }
    const std::string text = error.display();
    log::warn(kTarget, "[frame_uploader] upload error: {}", text);
    if (!drop_session && error.kind != palvren_api::FrameUploadError::Kind::Transport &&
        is_lasting_refusal(error.status)) {
      count_refusal(buffer, group, frame, text);
    }
    co_return drop_session;
  }
  {
    std::lock_guard lock(mutex_);
    refusals_.erase(frame.frame_id);
  }

  const std::string local_name = participant_metadata::local_participant_name(deps_.auth.get());
  std::vector<std::string> ids;
  ids.reserve(frame.speaker_per_second.size());
  for (std::size_t i = 0; i < frame.speaker_per_second.size(); ++i) ids.push_back(util::new_ulid());
  const auto entries = participant_metadata::build_participant_metadata_frames(
      ids, frame.t_start, frame.speaker_per_second, frame.remote_name_per_second, local_name);
  if (auto batch_body = participant_metadata::participant_metadata_batch_body(entries)) {
    auto batch = co_await deps_.api->post_batch_frames_metadata(session_id, std::move(*batch_body));
    if (batch) {
      log::info(kTarget, "batch_metadata_ok: sessions/{}/batch_frames_metadata", session_id);
    } else if (batch.error().kind == palvren_api::PalvrenApiError::Kind::Status) {
      const int status = batch.error().status.value_or(0);
      if (status == 502) {
        // Sent again, audio and batch, by a later pass.
        reporting::report_failure(
            app_, kTarget, kTarget,
            "[frame_uploader] batch metadata failed due to Bad Gateway. Retaining frame due to server error.",
            nullptr);
        co_return false;
      }
      reporting::report_failure(app_, kTarget, kTarget, "[frame_uploader] batch metadata failed due to HTTP error",
                                {{"status_code", status}});
    } else {
      reporting::report_failure(app_, kTarget, kTarget, "[frame_uploader] batch metadata failed",
                                {{"error", debug_quote(palvren_api::display(batch.error()))}});
    }
  }
  (void)buffer.remove_frame(group, frame.frame_id);
  co_return false;
}

rt::Task<void> FrameUploader::tick() {
  auto user = co_await authenticated_user_id();
  if (!user) co_return;
  if (!replay_buffer::is_safe_dir_name(*user)) {
    log::warn(kTarget, "[frame_uploader] user id {} is no folder name; nothing is uploaded", debug_quote(*user));
    co_return;
  }
  const ReplayBuffer buffer(users_dir_ / *user, utc_now_);

  std::optional<RunningRecording> recording;
  if (deps_.capture_state) recording = co_await deps_.capture_state();
  const std::optional<std::string> recording_session = recording ? recording->session_id : std::nullopt;
  co_await choose_destination_session_id(recording_session, recording.has_value());
  // The group the running recording's chunks go to: its own session, else
  // the one made for its offline id.
  std::optional<std::string> live_session = recording_session;
  if (!live_session && recording) live_session = co_await deps_.session_identity->current_session_id();

  for (const std::string& session_id : buffer.session_ids()) {
    const FrameGroup group = FrameGroup::Session(session_id);
    bool drop_session = false;
    for (const StoredFrame& frame : buffer.list_ordered(group)) {
      if (!begin_frame(frame.frame_id)) continue;
      if (!drop_if_expired(buffer, group, frame)) drop_session = co_await upload_frame(buffer, session_id, frame);
      end_frame(frame.frame_id);
      if (drop_session) break;
    }
    if (drop_session) {
      buffer.remove_group(group);
      continue;
    }
    if (session_id != live_session && !buffer.has_frames(group) && buffer.remove_group_if_empty(group)) continue;
    (void)co_await deps_.api->bot_poll(session_id);
  }
}

rt::Task<void> run_tick_driver(std::shared_ptr<FrameUploader> uploader) {
  rt::TimePoint next = rt::Runtime::current().clock().now();
  for (;;) {
    co_await rt::sleep_until(next);
    try {
      co_await uploader->tick();
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      log::error(kTarget, "[frame_uploader] pass failed: {}", e.what());
    } catch (const std::exception& e) {
      log::error(kTarget, "[frame_uploader] pass failed: {}", e.what());
    }
    next += kTickPeriod;
  }
}

}  // namespace palvren::services::frame_uploader
