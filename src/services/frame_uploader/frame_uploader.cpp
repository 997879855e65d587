/*
 * Stores recorded audio chunks on disk in one folder per user and uploads them in periodic passes,
 * removing each frame once it is delivered, too old or refused too often. A chunk whose user is
 * not known yet goes to the "unknown" folder, and a later pass moves it to its owner. Each pass
 * first settles such frames, then gives an offline recording its session, then uploads session by
 * session. mutex_ guards the in-memory bookkeeping of frames and is not held across a co_await, a
 * disk operation or a call into the auth manager.
 */
#include "services/frame_uploader/frame_uploader.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "audio/macos/m4a_writer.hpp"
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
  // All trailing slashes go, so "host/v1//" becomes "host/v1" and the path appended in the upload
  // log line starts with a single slash.
  std::string base = config::CONFIG->api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// An explicit data_dir wins; the default base folder is used only when the app can name no data
// folder of its own.
fs::path data_folder(const shell::App& app, const FrameUploaderOptions& options) {
  if (options.data_dir) return *options.data_dir;
  if (auto dir = app.path().app_data_dir()) return *dir;
  return services::directories::default_base_dir();
}

// Asio reports a cancelled operation with this code. The tick driver uses it to tell being stopped
// from a pass that failed.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

// A 4xx means the same frame would be refused again, except for 401, 408 and 429, which can clear
// up after a token refresh or a pause. So 404 counts towards dropping a frame, while 429 and 503
// do not.
bool is_lasting_refusal(int status) {
  return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

FrameUploader::FrameUploader(shell::App app, FrameUploaderDeps deps, FrameUploaderOptions options)
    : app_(std::move(app)), deps_(std::move(deps)), utc_now_(std::move(options.utc_now)) {
  // Reads app_, since the parameter has been moved from by now. Of options only utc_now was moved,
  // so data_dir still holds its value.
  const fs::path frames_dir = data_folder(app_, options) / replay_buffer::kFramesDirName;
  users_dir_ = frames_dir / replay_buffer::kUsersDirName;
  std::error_code ec;
  // A folder that already exists is no error. Any real failure is reported and construction goes
  // on, as the error_code overload does not throw for it.
  fs::create_directories(users_dir_, ec);
  if (ec) {
    nlohmann::json context = {{"users_dir", debug_quote(users_dir_.string())}, {"error", ec.message()}};
    reporting::report_failure(app_, kTarget, kTarget, "[frame_uploader] failed to create users dir",
                              std::move(context));
  }
  // Frames an earlier run left half-written never reached a group.
  replay_buffer::clear_staging(frames_dir);
  // Nothing of this run has been filed yet: whatever is under "unknown" is
  // an earlier run's.
  if (deps_.frame_claims) {
    const ReplayBuffer unknown = unknown_buffer();
    for (FrameGroup& group : unknown.groups()) {
      // The frame ids are noted and not just the group, because this run may file new chunks into
      // the same group under "unknown". Only the ids listed here are later moved or removed as an
      // earlier run's.
      std::vector<std::string> ids;
      for (const StoredFrame& frame : unknown.list_ordered(group)) ids.push_back(frame.frame_id);
      if (ids.empty()) {
        (void)unknown.remove_group_if_empty(group);
        continue;
      }
      earlier_unknown_.emplace_back(std::move(group), std::move(ids));
    }
  }
}

std::shared_ptr<FrameUploader> FrameUploader::create(shell::App app, FrameUploaderDeps deps,
                                                     FrameUploaderOptions options) {
  auto uploader =
      std::shared_ptr<FrameUploader>(new FrameUploader(std::move(app), std::move(deps), std::move(options)));
  if (uploader->deps_.auth) {
    // The step is kept by the auth manager, which the uploader itself holds through a shared
    // pointer. Strong captures of either object would form a cycle and neither would be freed, so
    // both are weak and the step does nothing once one of them is gone.
    std::weak_ptr<FrameUploader> weak = uploader;
    std::weak_ptr<auth::AuthManager> auth = uploader->deps_.auth;
    uploader->deps_.auth->add_sign_in_step([weak, auth](const auth::RecordOwner&) {
      auto self = weak.lock();
      auto manager = auth.lock();
      if (self && manager) self->adopt_signed_out_frames(manager->sign_in_generation());
    });
  }
  return uploader;
}

apis::UtcTime FrameUploader::now() const { return utc_now_ ? utc_now_() : replay_buffer::system_utc_now(); }

std::optional<std::string> FrameUploader::get_current_user_id() const {
  if (!deps_.auth) return std::nullopt;
  auto user = deps_.auth->get_current_user();
  if (!user) return std::nullopt;
  return user->id;
}

std::optional<FrameUploader::KnownUser> FrameUploader::known_user() const {
  if (!deps_.auth) return std::nullopt;
  // The user and the generation come from two separate calls, so the generation is read on both
  // sides of the user. If it is 4 before and a new sign-in makes it 5, the result is empty rather
  // than the new user paired with sign-in 4.
  const std::uint64_t before = deps_.auth->sign_in_generation();
  auto user = deps_.auth->get_current_user();
  // A sign-out or a new sign-in in between: whose user this is is unclear.
  if (!user || deps_.auth->sign_in_generation() != before) return std::nullopt;
  return KnownUser{before, user->id};
}

// Needs only a refresh token, not a known user. It therefore has a value in the time between a
// sign-in and the moment its user is known, which is when chunks must be filed under "unknown"
// with a sign-in number.
std::optional<std::uint64_t> FrameUploader::signed_in_generation() const {
  if (!deps_.auth) return std::nullopt;
  const auth::RefreshCredentials credentials = deps_.auth->refresh_credentials();
  if (!credentials.refresh_token) return std::nullopt;
  return credentials.generation;
}

// With no current user this is the "unknown" folder, so callers work on that folder while nobody
// is signed in.
ReplayBuffer FrameUploader::create_buffer() const { return buffer_for(get_current_user_id()); }

ReplayBuffer FrameUploader::unknown_buffer() const {
  return ReplayBuffer(users_dir_ / replay_buffer::kUnknownUser, utc_now_);
}

// The id becomes a path component below users_dir_, so one that is refused as a folder name gives
// an unusable buffer instead of a path. Callers that would delete or move frames on the strength
// of it check usable() or the name first.
ReplayBuffer FrameUploader::buffer_for(const std::optional<std::string>& user_id) const {
  const std::string user = user_id.value_or(replay_buffer::kUnknownUser);
  if (!replay_buffer::is_safe_dir_name(user)) {
    log::warn(kTarget, "[frame_uploader] user id {} is no folder name; frames are not stored", debug_quote(user));
    return ReplayBuffer::unusable();
  }
  return ReplayBuffer(users_dir_ / user, utc_now_);
}

// An id passed in wins, then the session already tied to the running recording, and only then an
// offline id, which is created if there is none. Chunks therefore switch from the offline group to
// the session group as soon as session_identity knows the session.
rt::Task<FrameGroup> FrameUploader::resolve_frame_group(std::optional<std::string> session_id) {
  if (session_id) co_return FrameGroup::Session(std::move(*session_id));
  // A session made for the running recording's offline id takes its new
  // chunks directly.
  auto read_session = deps_.session_identity->current_session_id();
  std::optional<std::string> current = co_await std::move(read_session);
  if (current) co_return FrameGroup::Session(std::move(*current));
  auto read_offline = deps_.session_identity->get_or_create_offline_id();
  std::string offline = co_await std::move(read_offline);
  co_return FrameGroup::Offline(std::move(offline));
}

rt::Task<void> FrameUploader::enqueue_pcm(std::optional<std::string> session_id, std::vector<std::int16_t> samples,
                                          std::vector<std::optional<audio::AudioSource>> speaker_per_second,
                                          std::vector<std::optional<std::string>> remote_name_per_second) {
  auto resolve = resolve_frame_group(std::move(session_id));
  const FrameGroup group = co_await std::move(resolve);
  replay_buffer::FrameRecord record;
  // 96000 samples are one second of 48 kHz stereo. 960000 samples make 10000 ms, so a chunk handed
  // over at 12:00:10 starts at 12:00:00. A remainder below one millisecond is cut off.
  const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(samples.size() * 1000 / 96000));
  const apis::UtcTime at = now();
  // Subtracting from a time close to the smallest representable one would overflow; in that case
  // the chunk starts at the current time.
  record.t_start = at.time_since_epoch() >= apis::UtcTime::duration::min() + duration ? at - duration : at;
  record.pcm = std::move(samples);
  record.speaker_per_second = std::move(speaker_per_second);
  record.remote_name_per_second = std::move(remote_name_per_second);
  // Asked after the group is resolved, so a sign-in or sign-out during those awaits is taken into
  // account when the folder is chosen.
  const auto [user, sign_in, signed_out] = filing_for_chunk();
  bool disk_full = false;
  // An append that fails for a reason other than a full disk sets neither the id nor disk_full;
  // the disk notice then stays as it was and nothing is remembered for the chunk.
  const std::optional<std::string> frame_id = buffer_for(user).append(group, record, &disk_full);
  // The frames lie on the recording's disk: a full one is told as the
  // capture's writer tells it.
  if (disk_full) {
    audio::macos::recording_disk_notice(app_)->refused_elsewhere(app_);
  } else if (frame_id) {
    audio::macos::recording_disk_notice(app_)->accepted_elsewhere(app_);
  }
  // Filed under "unknown": remembered with the sign-in it was made under,
  // so that only that sign-in's user takes it.
  if (frame_id && !user) {
    std::lock_guard lock(mutex_);
    unknown_frames_[*frame_id] = UnknownFrame{group, sign_in, signed_out};
  }
}

// Decides the folder for a chunk and, when that is "unknown", who may claim it later. Without a
// capture owner the current user decides. If the user is not known but sign-in 7 is active, the
// result is no user, sign-in 7, not signed out; with no sign-in at all the chunk is marked signed
// out and waits for the next one.
FrameUploader::Filing FrameUploader::filing_for_chunk() const {
  std::optional<auth::RecordOwner> owner;
  if (deps_.capture_owner) owner = deps_.capture_owner();
  if (!owner) {
    std::optional<std::string> user = get_current_user_id();
    if (user) return {std::move(user), std::nullopt};
    const std::optional<std::uint64_t> generation = signed_in_generation();
    return {std::nullopt, generation, !generation};
  }
  // The user who started the capture keeps its chunks, even if somebody else is signed in by the
  // time they arrive.
  if (owner->user_id) return {owner->user_id, std::nullopt};
  // One started signed out waits for the sign-in that follows.
  if (owner->sign_in.empty()) return {std::nullopt, std::nullopt, true};
  // The capture's user is not known yet: only its own sign-in, while it
  // lasts, may claim the chunk.
  if (!deps_.auth) return {};
  // The generation is read before and after the owner so that both describe the same sign-in. When
  // they do not match the capture's, the chunk is filed without a sign-in number, and
  // adopt_unknown_frames finds no user for it.
  const std::optional<std::uint64_t> before = signed_in_generation();
  const std::optional<auth::RecordOwner> current = deps_.auth->current_owner();
  if (!before || !current || current->sign_in != owner->sign_in || signed_in_generation() != before) return {};
  return {std::nullopt, before};
}

// Run as a step of a sign-in, it ties the waiting chunks to that sign-in. Clearing signed_out
// makes this happen once: a chunk taken by sign-in 5 is skipped when sign-in 6 follows, so it
// cannot pass to another user.
void FrameUploader::adopt_signed_out_frames(std::uint64_t sign_in) {
  std::lock_guard lock(mutex_);
  for (auto& [id, frame] : unknown_frames_) {
    if (!frame.signed_out) continue;
    frame.signed_out = false;
    frame.sign_in = sign_in;
  }
}

// Moves the chunks filed under the present sign-in into its user's folder. The matches are copied
// under the lock and the files moved without it; a chunk is forgotten only after its move
// succeeded.
void FrameUploader::adopt_unknown_frames() {
  const std::optional<KnownUser> user = known_user();
  if (!user || !replay_buffer::is_safe_dir_name(user->id)) return;
  std::vector<std::pair<std::string, FrameGroup>> theirs;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, frame] : unknown_frames_) {
      if (frame.sign_in == user->sign_in) theirs.emplace_back(id, frame.group);
    }
  }
  if (theirs.empty()) return;
  const ReplayBuffer from = unknown_buffer();
  const ReplayBuffer to = buffer_for(user->id);
  std::vector<FrameGroup> groups;
  std::size_t moved = 0;
  for (const auto& [id, group] : theirs) {
    // Each source group is noted once, also when a move fails, and tidied after the loop. A group
    // that still holds frames stays.
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    if (!from.move_frame_to(to, group, id)) continue;  // tried again next time
    ++moved;
    std::lock_guard lock(mutex_);
    unknown_frames_.erase(id);
  }
  for (const FrameGroup& group : groups) (void)from.remove_group_if_empty(group);
  if (moved > 0) {
    log::info(kTarget, "[frame_uploader] moved {} frames filed before the user was known into the user's folder", moved);
  }
}

// Renames an offline group to its session on disk and, if that happened in the "unknown" folder,
// in unknown_frames_ too. Without the second step adopt_unknown_frames would look for the frames
// in the offline group they have just left.
void FrameUploader::migrate_offline(const ReplayBuffer& buffer, const std::string& offline_id,
                                    const std::string& session_id) {
  if (!buffer.migrate_offline_into_session(offline_id, session_id)) return;
  if (buffer.user_dir() != unknown_buffer().user_dir()) return;
  const FrameGroup from = FrameGroup::Offline(offline_id);
  std::lock_guard lock(mutex_);
  for (auto& [id, frame] : unknown_frames_) {
    if (frame.group == from) frame.group = FrameGroup::Session(session_id);
  }
}

// The predicate runs while mutex_ is held, so it must not call a method that locks it again;
// std::mutex is not recursive. Values such as the current sign-in have to be fetched beforehand.
void FrameUploader::remove_unknown_frames(const FrameGroup& group,
                                          const std::function<bool(const UnknownFrame&)>& remove) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, frame] : unknown_frames_) {
      if (frame.group == group && remove(frame)) ids.push_back(id);
    }
  }
  if (ids.empty()) return;
  const ReplayBuffer from = unknown_buffer();
  for (const std::string& id : ids) {
    (void)from.remove_frame(group, id);
    std::lock_guard lock(mutex_);
    unknown_frames_.erase(id);
  }
  (void)from.remove_group_if_empty(group);
}

namespace {

// A session group is compared with session ids only and an offline group with offline ids only.
// The result points into claims, which must outlive it; null means no recording claims the group.
const FrameClaim* claim_of(const std::vector<FrameClaim>& claims, const FrameGroup& group) {
  for (const FrameClaim& claim : claims) {
    const std::optional<std::string>& id =
        group.kind == FrameGroup::Kind::Session ? claim.session_id : claim.offline_id;
    if (id && *id == group.id) return &claim;
  }
  return nullptr;
}

}  // namespace

// Decides what becomes of the frames found under "unknown" at start. A group whose owner is known
// moves to that user's folder, one without a claim or whose owner can never be known is removed,
// and one whose owner may still become known is left for a later call.
rt::Task<void> FrameUploader::settle_earlier_unknown_frames() {
  std::vector<std::pair<FrameGroup, std::vector<std::string>>> left;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, because another call may settle groups while this one waits for the claims.
    left = earlier_unknown_;
  }
  if (left.empty() || !deps_.frame_claims) co_return;
  auto read = deps_.frame_claims();
  const auto claims = co_await std::move(read);
  // A failed read must not pass for an empty list: with no claims, each group would count as
  // unclaimed and its frames would be deleted.
  if (!claims) {
    log::warn(kTarget, "[frame_uploader] frames an earlier run left are kept for now: {}", claims.error());
    co_return;
  }
  const std::optional<KnownUser> known = known_user();
  const std::optional<auth::RecordOwner> current = deps_.auth ? deps_.auth->current_owner() : std::nullopt;
  // A claimant made under a sign-in that has ended before its user was known
  // never learns one: its recording is kept unsent, and its frames could go
  // nowhere.
  const auto never_learns_user = [&current](const auth::RecordOwner& owner) {
    // An empty sign_in means the recording was started signed out. It may still get a user from a
    // later sign-in, so it does not count as lost.
    return !owner.user_id && !owner.sign_in.empty() && (!current || current->sign_in != owner.sign_in);
  };
  const ReplayBuffer from = unknown_buffer();
  std::size_t moved = 0;
  std::size_t removed = 0;
  std::vector<FrameGroup> settled;
  for (const auto& [group, ids] : left) {
    // If this is still empty after the claim has been looked at, the frames are removed. A claim
    // that names no owner falls to the user signed in now, if that user is known.
    std::optional<std::string> owner_user;
    if (const FrameClaim* claim = claim_of(*claims, group)) {
      if (claim->owner) {
        owner_user = claim->owner->user_id;
      } else if (known) {
        owner_user = known->id;
      }
      // Until its owner's user is known.
      if (!owner_user && !(claim->owner && never_learns_user(*claim->owner))) continue;
    }
    bool done = true;
    if (owner_user) {
      const ReplayBuffer to = buffer_for(owner_user);
      // The group stays listed, so its frames are neither lost nor removed for want of a usable
      // folder.
      if (!to.usable()) continue;
      for (const std::string& id : ids) {
        if (from.move_frame_to(to, group, id)) {
          ++moved;
        } else {
          done = false;
        }
      }
    } else {
      for (const std::string& id : ids) {
        if (from.remove_frame(group, id)) {
          ++removed;
        } else {
          done = false;
        }
      }
    }
    if (!done) {
      // Frames that another pass (a save's, the tick's) moved or removed
      // meanwhile are settled all the same.
      const std::vector<StoredFrame> still = from.list_ordered(group);
      // With ids a and b, a failed move of a leaves done false. If a is no longer listed, another
      // pass dealt with it and the group is settled; if it is still there, the group is tried
      // again. Frames this run added to the group do not count.
      done = std::none_of(still.begin(), still.end(), [&ids](const StoredFrame& frame) {
        return std::find(ids.begin(), ids.end(), frame.frame_id) != ids.end();
      });
    }
    (void)from.remove_group_if_empty(group);
    if (done) settled.push_back(group);
  }
  {
    std::lock_guard lock(mutex_);
    // Only the settled groups are taken out, so the ones that were skipped or failed come up again
    // at the next call.
    std::erase_if(earlier_unknown_, [&](const auto& entry) {
      return std::find(settled.begin(), settled.end(), entry.first) != settled.end();
    });
  }
  if (moved > 0) {
    log::info(kTarget, "[frame_uploader] moved {} frames an earlier run left before its user was known into their owner's folder",
              moved);
  }
  if (removed > 0) {
    log::info(kTarget, "[frame_uploader] removed {} frames an earlier run left that no recording claims", removed);
  }
}

// A frame of the session can wait in three places: the current user's folder, an earlier run's
// leftovers, and this run's chunks under "unknown". Looking only at the first would report a
// session as finished while frames of it are still to be moved there.
bool FrameUploader::has_pending_for_session(std::string_view session_id) const {
  const FrameGroup group = FrameGroup::Session(std::string(session_id));
  if (create_buffer().has_frames(group)) return true;
  {
    // An earlier run's frames of the session, still to be moved to their
    // owner's folder.
    std::lock_guard lock(mutex_);
    if (std::any_of(earlier_unknown_.begin(), earlier_unknown_.end(),
                    [&](const auto& entry) { return entry.first == group; })) {
      return true;
    }
  }
  // Frames of this sign-in still on their way from "unknown" to the user's
  // folder (the next pass moves them).
  const std::optional<KnownUser> user = known_user();
  if (!user) return false;
  // Locked only after known_user has returned: the auth manager runs a sign-in step that takes
  // mutex_, so calling into it with the lock held could deadlock.
  std::lock_guard lock(mutex_);
  return std::any_of(unknown_frames_.begin(), unknown_frames_.end(), [&](const auto& entry) {
    return entry.second.sign_in == user->sign_in && entry.second.group == group;
  });
}

rt::Task<void> FrameUploader::discard_session_data(std::optional<std::string> session_id,
                                                   std::optional<std::string> offline_id) {
  // Chosen once, before the await, so the folder recreated at the end is the one the groups were
  // removed from.
  const ReplayBuffer buffer = create_buffer();
  if (session_id) buffer.remove_group(FrameGroup::Session(*session_id));
  if (offline_id) buffer.remove_group(FrameGroup::Offline(*offline_id));
  // What this run filed for them under "unknown" goes as well.
  const auto every = [](const UnknownFrame&) { return true; };
  if (session_id) remove_unknown_frames(FrameGroup::Session(*session_id), every);
  if (offline_id) remove_unknown_frames(FrameGroup::Offline(*offline_id), every);
  auto forget = deps_.session_identity->discard_recording(session_id, offline_id);
  co_await std::move(forget);
  buffer.ensure_user_dir();
  std::lock_guard lock(mutex_);
  in_flight_.clear();
}

// Gives up only frames that can no longer be sent. Session frames in the user's own folder are
// left alone, as they can still be uploaded; offline frames go from both folders, since they would
// need a session first.
rt::Task<void> FrameUploader::discard_unsendable_frames(std::optional<std::string> session_id,
                                                        std::optional<std::string> offline_id) {
  if (session_id) {
    // Kept: frames the current sign-in still takes once its user is known.
    const std::optional<std::uint64_t> signed_in = signed_in_generation();
    // The test for an empty sign_in is needed because two empty optionals compare equal: with
    // nobody signed in, a frame without a sign-in would otherwise be kept. While sign-in 7 is
    // active, a frame from 7 stays and one from 6 goes.
    remove_unknown_frames(FrameGroup::Session(*session_id),
                          [&](const UnknownFrame& frame) { return !frame.sign_in || frame.sign_in != signed_in; });
  }
  if (offline_id) {
    // Nothing gives a thrown-away recording its session any more.
    const FrameGroup group = FrameGroup::Offline(*offline_id);
    remove_unknown_frames(group, [](const UnknownFrame&) { return true; });
    // Skipped without a user, because buffer_for would then give the "unknown" folder and the
    // whole group there would go, including frames of an earlier run.
    if (auto user = get_current_user_id()) buffer_for(user).remove_group(group);
  }
  co_return;
}

// Finds or makes the session for an offline recording and moves its frames there. The result is
// empty when the recording has no stored frames, the network is down or no session could be made;
// the frames then stay where they are for another try.
rt::Task<std::optional<std::string>> FrameUploader::resolve_session_for_offline_id(std::string offline_id) {
  adopt_unknown_frames();
  // An earlier run's frames of the recording join its owner's folder first.
  auto settle = settle_earlier_unknown_frames();
  co_await std::move(settle);
  // Taken after both moves above, so the group is looked for in the folder the frames have just
  // reached.
  const ReplayBuffer buffer = create_buffer();
  // The running recording's offline id already has its session: answer it
  // (and move what is still pending) rather than make a second one.
  auto read_identity = deps_.session_identity->snapshot();
  const session_identity::RecordingIdentity identity = co_await std::move(read_identity);
  if (identity.offline_id == offline_id && identity.session_id) {
    migrate_offline(buffer, offline_id, *identity.session_id);
    co_return identity.session_id;
  }
  const fs::path group = buffer.group_dir(FrameGroup::Offline(offline_id));
  std::error_code ec;
  // A session is created only for frames that exist. An empty path or a failed lookup counts as no
  // frames, so no empty session is made on the backend's side.
  if (group.empty() || !fs::is_directory(group, ec)) co_return std::nullopt;
  auto probe = deps_.online_status->refresh();
  const bool online = co_await std::move(probe);
  if (!online) co_return std::nullopt;
  auto create = deps_.session_identity->create_session_for_offline_id(offline_id);
  std::optional<std::string> session = co_await std::move(create);
  if (!session) co_return std::nullopt;
  // Comes after the session exists: if creating it fails, the frames are still under the offline
  // id and can be resolved again.
  migrate_offline(buffer, offline_id, *session);
  co_return session;
}

rt::Task<void> FrameUploader::migrate_current_offline_group_into(std::string session_id) {
  auto read_offline = deps_.session_identity->current_offline_id();
  std::optional<std::string> offline = co_await std::move(read_offline);
  if (!offline) co_return;
  // The buffer is made after the await, so the move takes place in the folder of the user known at
  // that moment.
  migrate_offline(create_buffer(), *offline, session_id);
}

// Ties the stored chunks to a session before uploading, trying in turn the session already known,
// the one the recording brings along, and a new one made from the offline id. Offline, nothing
// changes and chunks keep collecting in their group.
rt::Task<void> FrameUploader::choose_destination_session_id(std::optional<std::string> recording_session_id,
                                                            bool recording_running) {
  auto probe = deps_.online_status->refresh();
  const bool online = co_await std::move(probe);
  if (!online) co_return;
  auto read_session = deps_.session_identity->current_session_id();
  std::optional<std::string> current = co_await std::move(read_session);
  if (current) {
    // Chunks filed under "pending" before the session existed (or while it
    // was being made) join it.
    auto migrate = migrate_current_offline_group_into(std::move(*current));
    co_await std::move(migrate);
    co_return;
  }
  if (recording_session_id) {
    // The session is adopted before the move, so chunks arriving meanwhile resolve to the session
    // group and do not start filling the offline group again.
    auto adopt = deps_.session_identity->adopt_session_id(*recording_session_id);
    co_await std::move(adopt);
    auto migrate = migrate_current_offline_group_into(*recording_session_id);
    co_await std::move(migrate);
    co_return;
  }
  // With no recording running there is no live offline id to serve, and no session is created
  // here.
  if (!recording_running) co_return;
  auto read_offline = deps_.session_identity->current_offline_id();
  std::optional<std::string> offline = co_await std::move(read_offline);
  if (offline) {
    auto resolve = resolve_session_for_offline_id(std::move(*offline));
    (void)co_await std::move(resolve);
  }
}

// Empty when offline, when signed out and when the user is not known yet; in each case tick ends
// without uploading.
rt::Task<std::optional<std::string>> FrameUploader::authenticated_user_id() {
  auto probe = deps_.online_status->refresh();
  const bool online = co_await std::move(probe);
  if (!online) co_return std::nullopt;
  if (!deps_.auth || !deps_.auth->get_auth_state().is_authenticated) co_return std::nullopt;
  co_return get_current_user_id();
}

// Returns a copy, so the caller can go through it without holding the lock.
std::set<std::string> FrameUploader::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

// Looking and inserting happen under one lock, so two passes cannot both take the same frame. True
// means the caller has it and must call end_frame when done.
bool FrameUploader::begin_frame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  return in_flight_.insert(frame_id).second;
}

void FrameUploader::end_frame(const std::string& frame_id) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(frame_id);
}

void FrameUploader::report_dropped(const std::string& message, nlohmann::json context) const {
  // Error text in the context may contain bytes that are not valid UTF-8, on which a plain dump
  // would throw; the replace handler puts a substitute character there. The context is written out
  // before it is moved into the report.
  log::warn(kTarget, "{} ({})", message, context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (auto reporter = app_.try_state<reporting::ErrorReporter>()) {
    reporter->report({kTarget, message}, message, std::move(context));
  }
}

// A frame whose writing time cannot be told is kept. One whose age equals kMaxFrameAge exactly is
// already dropped, along with its refusal count.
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

// Returns true when this refusal was the last one allowed and the frame is gone. If the limit were
// 3, the first two calls would return false and the third would remove the frame. The counts live
// in memory, so they begin at zero after a restart.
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

// The parameters are taken by value because the coroutine still needs them after it has been
// suspended. Next covers success as well as failures that concern this frame alone; the other two
// outcomes make tick stop working on the session.
rt::Task<FrameUploader::FrameOutcome> FrameUploader::upload_frame(ReplayBuffer buffer, std::string session_id,
                                                                  StoredFrame frame) {
  const FrameGroup group = FrameGroup::Session(session_id);
  auto bytes = frame.read_pcm_bytes();
  // A frame that cannot be read stays on disk; later passes try it again until it expires.
  if (!bytes) co_return FrameOutcome::Next;
  // Ten seconds of 48 kHz stereo are 1920000 bytes; the downmix leaves 960000 and resampling to 16
  // kHz about 320000. A frame that is already mono skips the first step.
  std::string mono = frame.channels >= 2 ? audio_frame::downmix_stereo_s16le_to_mono(*bytes) : std::move(*bytes);
  std::string body =
      audio_frame::resample_mono_to_s16le(std::move(mono), frame.sample_rate_hz, audio_frame::kUploadSampleRateHz);
  std::string t = participant_metadata::format_frame_time(frame.t_start);
  log::info(kTarget, "uploading_frame: {}/sessions/{}/audio/{}?sample_rate={}", configured_base(), session_id,
            frame.frame_id, audio_frame::kUploadSampleRateHz);

  auto send = deps_.api->put_frame_audio(session_id, frame.frame_id, audio_frame::kUploadSampleRateHz, std::move(t),
                                         std::move(body));
  auto put = co_await std::move(send);
  if (!put) {
    const auto& error = put.error();
    bool drop_session = false;
    // Only this exact detail gives up the whole session. Any other Forbidden answer goes through
    // the per-frame handling below.
    if (error.kind == palvren_api::FrameUploadError::Kind::Forbidden && error.detail == "Insufficient permissions") {
      drop_session = true;
      log::warn(kTarget, "[frame_uploader] removing session {} frames due to insufficient permissions", session_id);
    }
    const std::string text = error.display();
    log::warn(kTarget, "[frame_uploader] upload error: {}", text);
    // A transport error carries no answer from the backend, so its status is not looked at and it
    // does not count against the frame. A 401 returns before counting, because the token is at
    // fault and not the frame.
    const bool answered = error.kind != palvren_api::FrameUploadError::Kind::Transport;
    if (answered && error.status == 401) co_return FrameOutcome::Unauthorized;
    if (!drop_session && answered && is_lasting_refusal(error.status)) count_refusal(buffer, group, frame, text);
    co_return drop_session ? FrameOutcome::DropSession : FrameOutcome::Next;
  }
  {
    // Accepted audio clears the frame's refusal count and the session's record of a 401, so a
    // later 401 is again treated as a stale token first.
    std::lock_guard lock(mutex_);
    refusals_.erase(frame.frame_id);
    unauthorized_at_.erase(session_id);
  }

  const std::string local_name = participant_metadata::local_participant_name(deps_.auth.get());
  std::vector<std::string> ids;
  ids.reserve(frame.speaker_per_second.size());
  // The metadata builder gets one fresh id for each entry of speaker_per_second: ten entries need
  // ten ids.
  for (std::size_t i = 0; i < frame.speaker_per_second.size(); ++i) ids.push_back(util::new_ulid());
  const auto entries = participant_metadata::build_participant_metadata_frames(
      ids, frame.t_start, frame.speaker_per_second, frame.remote_name_per_second, local_name);
  // No body means there is nothing to post, and the frame is finished with its audio alone.
  if (auto batch_body = participant_metadata::participant_metadata_batch_body(entries)) {
    auto post = deps_.api->post_batch_frames_metadata(session_id, std::move(*batch_body));
    auto batch = co_await std::move(post);
    if (batch) {
      log::info(kTarget, "batch_metadata_ok: sessions/{}/batch_frames_metadata", session_id);
    } else if (batch.error().kind == palvren_api::PalvrenApiError::Kind::Status) {
      const int status = batch.error().status.value_or(0);
      // Among batch failures only a 502 keeps the frame. After the others the audio has been
      // accepted, so the failure is reported and the frame removed below.
      if (status == 502) {
        // Sent again, audio and batch, by a later pass.
        reporting::report_failure(
            app_, kTarget, kTarget,
            "[frame_uploader] batch metadata failed due to Bad Gateway. Retaining frame due to server error.",
            nullptr);
        co_return FrameOutcome::Next;
      }
      reporting::report_failure(app_, kTarget, kTarget, "[frame_uploader] batch metadata failed due to HTTP error",
                                {{"status_code", status}});
    } else {
      reporting::report_failure(app_, kTarget, kTarget, "[frame_uploader] batch metadata failed",
                                {{"error", debug_quote(palvren_api::display(batch.error()))}});
    }
  }
  (void)buffer.remove_frame(group, frame.frame_id);
  co_return FrameOutcome::Next;
}

// One pass. Settling comes first and does not depend on being online or signed in; everything
// after it needs a known user. Moving frames into the user's folder and into session groups must
// precede the upload loop, which sees only session groups in that folder.
rt::Task<void> FrameUploader::tick() {
  auto settle = settle_earlier_unknown_frames();
  co_await std::move(settle);
  auto who = authenticated_user_id();
  std::optional<std::string> user = co_await std::move(who);
  if (!user) co_return;
  if (!replay_buffer::is_safe_dir_name(*user)) {
    log::warn(kTarget, "[frame_uploader] user id {} is no folder name; nothing is uploaded", debug_quote(*user));
    co_return;
  }
  // Frames filed before this user was known join the user's folder first.
  adopt_unknown_frames();
  // Built from the id read above rather than by create_buffer, so a change of user during the pass
  // does not switch folders halfway.
  const ReplayBuffer buffer(users_dir_ / *user, utc_now_);

  std::optional<RunningRecording> recording;
  if (deps_.capture_state) {
    auto read_state = deps_.capture_state();
    recording = co_await std::move(read_state);
  }
  const std::optional<std::string> recording_session = recording ? recording->session_id : std::nullopt;
  auto choose = choose_destination_session_id(recording_session, recording.has_value());
  co_await std::move(choose);
  // The group the running recording's chunks go to: its own session, else
  // the one made for its offline id.
  std::optional<std::string> live_session = recording_session;
  // choose_destination_session_id may just have made a session for the offline id. It returns
  // nothing, so the result is read back here.
  if (!live_session && recording) {
    auto read_session = deps_.session_identity->current_session_id();
    live_session = co_await std::move(read_session);
  }

  // Listed after the destination is chosen, so frames moved out of an offline group a moment ago
  // are uploaded in this same pass.
  const std::vector<std::string> sessions = buffer.session_ids();
  for (const std::string& session_id : sessions) {
    const FrameGroup group = FrameGroup::Session(session_id);
    FrameOutcome outcome = FrameOutcome::Next;
    const std::vector<StoredFrame> frames = buffer.list_ordered(group);
    for (const StoredFrame& frame : frames) {
      // A frame already being handled elsewhere is left to that pass.
      if (!begin_frame(frame.frame_id)) continue;
      if (!drop_if_expired(buffer, group, frame)) {
        auto upload = upload_frame(buffer, session_id, frame);
        outcome = co_await std::move(upload);
      }
      // Released before the break below, so a frame that got a 401 can be taken again by a later
      // pass.
      end_frame(frame.frame_id);
      if (outcome != FrameOutcome::Next) break;
    }
    if (outcome == FrameOutcome::Unauthorized) {
      auto refresh = app_.try_state<auth::OngoingRefreshWaiter>();
      const std::uint64_t refreshed = refresh ? refresh->succeeded_refreshes() : 0;
      bool own_refusal = false;
      {
        std::lock_guard lock(mutex_);
        auto last = unauthorized_at_.find(session_id);
        // Tells a stale token from a session that is refused for itself. A first 401 at 3
        // successful refreshes stores 3 and ends the pass. Another at 4 means a new token was
        // refused too, so only this session is skipped; another still at 3 ends the pass again.
        // Without a refresh waiter the number stays 0 and the pass always ends.
        own_refusal = last != unauthorized_at_.end() && refreshed > last->second;
        unauthorized_at_[session_id] = refreshed;
      }
      if (own_refusal) {
        // A fresh token did not help: the refusal is this session's, and
        // only its frames wait.
        log::warn(kTarget, "[frame_uploader] session {} refused again after a token refresh; going on with the others",
                  session_id);
        continue;
      }
      // Every frame would be refused the same way until the token is
      // refreshed: they all wait for a later pass.
      if (refresh && refresh->has_ongoing_refresh()) {
        // Waiting here holds back the driver's next pass, which then starts with the outcome of
        // the refresh instead of collecting another 401.
        auto wait = refresh->wait_for_ongoing_refresh();
        co_await std::move(wait);
      }
      co_return;
    }
    if (outcome == FrameOutcome::DropSession) {
      // Removes what is left of the session, including frames not tried yet, and the session is
      // not polled.
      buffer.remove_group(group);
      continue;
    }
    // A session with no frames left loses its folder, is no longer listed and so is not polled
    // again. The running recording's session keeps its folder even when empty, because more chunks
    // will come. With no live session the comparison is true for each id.
    if (session_id != live_session && !buffer.has_frames(group) && buffer.remove_group_if_empty(group)) continue;
    auto poll = deps_.api->bot_poll(session_id);
    (void)co_await std::move(poll);
  }
}

// Runs the first pass at once and then one per period. Each pass is awaited before the next
// begins, so the driver's passes do not overlap.
rt::Task<void> run_tick_driver(std::shared_ptr<FrameUploader> uploader) {
  rt::TimePoint next = rt::Runtime::current().clock().now();
  for (;;) {
    auto wait = rt::sleep_until(next);
    co_await std::move(wait);
    try {
      auto pass = uploader->tick();
      co_await std::move(pass);
    } catch (const boost::system::system_error& e) {
      // Has to be rethrown, or a cancelled driver would log the stop as a failed pass and keep
      // looping. This handler stands first because system_error derives from std::exception.
      if (is_cancellation(e)) throw;
      log::error(kTarget, "[frame_uploader] pass failed: {}", e.what());
    } catch (const std::exception& e) {
      log::error(kTarget, "[frame_uploader] pass failed: {}", e.what());
    }
    // Counted from the planned time and not from the end of the pass, so the schedule does not
    // drift: a pass taking a third of a period is followed by a wait of two thirds.
    next += kTickPeriod;
  }
}

}  // namespace palvren::services::frame_uploader
