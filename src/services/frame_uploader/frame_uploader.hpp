#pragma once
// The frame uploader: files the frame sink's five-second chunks in the
// signed-in user's replay buffer and, every five seconds, uploads them to
// their backend session as 16 kHz mono with the per-second participant
// metadata, deleting what the backend accepted.
//
//   auto uploader = FrameUploader::create(app, deps);
//   app.manage<services::FrameUploader>(uploader);
//   app.runtime().spawn(run_tick_driver(uploader));
//
// Recordings that started without a backend session file their chunks
// under "pending"/<offline id>; once session identity holds a session for
// that offline id, new chunks go straight to the session, and each pass
// moves what is left under "pending" into it. A frame the backend keeps
// refusing (4xx other than 401/408/429, five times) or that is older than a
// day is dropped: its audio is in the recording's own file as well. A 401
// means the token refresh has not succeeded yet: it is never counted, and
// the pass ends there (after any refresh in flight) so that the frames wait
// for the next pass. A session refused with 401 again after a refresh has
// succeeded since its last 401 is refused for itself: its frames wait, and
// the pass goes on with the other sessions.
//
// A chunk is filed under the owner of the capture that produced it (the
// sign-in the recording started under), not under whoever is signed in
// when it is written: a switch of account during a recording leaves its
// last chunk in its own user's folder, sent only with that user's token.
// Without a capture owner (no capture has started) the signed-in user's
// folder takes it.
//
// While a user is signed in but their profile has not been fetched yet (a
// start while offline), chunks go to the "unknown" folder. The uploader
// remembers, for this run only, each frame it filed there and the sign-in
// it was filed under; once that same sign-in knows its user, those frames
// move into the user's folder before any pass or save reads it. Frames
// filed there while signed out, or under a sign-in that has ended, belong
// to nobody: they are removed when their recording is thrown away.
//
// Frames an earlier run left under "unknown" (it ended before its user was
// known) are listed when the uploader is made and settled by each pass:
// those of a session or offline id that a record still claims (a queue
// item, the flow's backup, the stored stopped recording) move into the
// folder of that record's owner once the owner's user is known, and wait
// while it is not; those that no record claims, or whose record was made
// under a sign-in that ended before its user was known, are removed, so that
// the folder holds only what can still be sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "auth/auth_types.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "services/frame_uploader/frame_uploader_interface.hpp"
#include "services/replay_buffer/replay_buffer.hpp"
#include "shell/app.hpp"

namespace palvren::auth {
class AuthManager;
}
namespace palvren::services::palvren_api {
class PalvrenApiClient;
}
namespace palvren::services::online_status {
class ManageOnlineStatus;
}
namespace palvren::services::session_identity {
class SessionIdentity;
}

namespace palvren::services::frame_uploader {

using replay_buffer::FrameGroup;
using replay_buffer::ReplayBuffer;
using replay_buffer::StoredFrame;
using replay_buffer::UtcClock;

inline constexpr const char* kTarget = "palvren_desktop::services::frame_uploader";
inline constexpr rt::Duration kTickPeriod = std::chrono::seconds(5);
// A frame refused this often with a lasting 4xx is dropped.
inline constexpr int kMaxFrameRefusals = 5;
// A frame written this long ago is dropped.
inline constexpr std::chrono::hours kMaxFrameAge{24};

// The recording in progress as the uploader sees it.
struct RunningRecording {
  std::optional<std::string> session_id;
};
// Reads the capture state (under the recording manager's lock): the
// running recording, or none when the state is not Recording.
using CaptureStateReader = std::function<rt::Task<std::optional<RunningRecording>>()>;

// The owner of the latest capture (kept after it stops, so that its last
// chunk goes with it); none before any capture has started.
using CaptureOwnerReader = std::function<std::optional<auth::RecordOwner>()>;

// A record that still holds a recording, and so the frames of its session
// or offline id.
struct FrameClaim {
  std::optional<std::string> session_id;
  std::optional<std::string> offline_id;
  // None: a record written before owners were kept, which goes to whoever
  // is signed in.
  std::optional<auth::RecordOwner> owner;
};
// Every record that claims frames now, or an error when one of the stores
// could not be read (nothing is removed then).
using FrameClaimsReader = std::function<rt::Task<tl::expected<std::vector<FrameClaim>, std::string>>()>;

struct FrameUploaderDeps {
  std::shared_ptr<auth::AuthManager> auth;
  CaptureOwnerReader capture_owner;
  // Without it, frames an earlier run left under "unknown" stay as they are.
  FrameClaimsReader frame_claims;
  std::shared_ptr<palvren_api::PalvrenApiClient> api;
  CaptureStateReader capture_state;
  std::shared_ptr<online_status::ManageOnlineStatus> online_status;
  std::shared_ptr<session_identity::SessionIdentity> session_identity;
};

struct FrameUploaderOptions {
  // The folder "AudioFrames" goes into; none: the application data folder,
  // else the default base folder.
  std::optional<std::filesystem::path> data_dir;
  // The wall clock of frame times and the age limit; none: the system's.
  UtcClock utc_now;
};

class FrameUploader final : public services::FrameUploader, public std::enable_shared_from_this<FrameUploader> {
 public:
  // Creates "AudioFrames/users" (a failure is logged and reported, and the
  // uploader is built all the same) and clears "AudioFrames/staging".
  static std::shared_ptr<FrameUploader> create(shell::App app, FrameUploaderDeps deps,
                                               FrameUploaderOptions options = {});

  const std::filesystem::path& users_dir() const { return users_dir_; }
  std::optional<std::string> get_current_user_id() const;
  // users_dir / (user id, or "unknown"); touches no file. A user id that is
  // no safe folder name gives a buffer that touches nothing.
  ReplayBuffer create_buffer() const;

  rt::Task<void> enqueue_pcm(std::optional<std::string> session_id, std::vector<std::int16_t> samples,
                             std::vector<std::optional<audio::AudioSource>> speaker_per_second,
                             std::vector<std::optional<std::string>> remote_name_per_second) override;
  // The given session, else the session identity's session, else its
  // offline id (made on first demand).
  rt::Task<FrameGroup> resolve_frame_group(std::optional<std::string> session_id);

  bool has_pending_for_session(std::string_view session_id) const override;
  rt::Task<void> discard_session_data(std::optional<std::string> session_id,
                                      std::optional<std::string> offline_id) override;
  rt::Task<std::optional<std::string>> resolve_session_for_offline_id(std::string offline_id) override;
  // This run's "unknown" frames of the session that no sign-in can claim
  // any more, and all of them of the offline id (a thrown-away recording
  // without session is never resolved); the offline id's group in the
  // current user's folder goes too.
  rt::Task<void> discard_unsendable_frames(std::optional<std::string> session_id,
                                           std::optional<std::string> offline_id) override;
  // Moves the frames this run filed under "unknown" for the current sign-in
  // into its user's folder, once that user is known; the rest stay.
  void adopt_unknown_frames();
  // A sign-in (generation `sign_in`) follows a capture made while nobody
  // was signed in: the frames this run filed for it become that sign-in's.
  void adopt_signed_out_frames(std::uint64_t sign_in);
  rt::Task<void> choose_destination_session_id(std::optional<std::string> recording_session_id,
                                               bool recording_running);
  rt::Task<void> migrate_current_offline_group_into(std::string session_id);

  // Moves or removes the frames an earlier run left under "unknown", by
  // the records that claim them (see above); a pass starts with it.
  rt::Task<void> settle_earlier_unknown_frames();

  rt::Task<std::optional<std::string>> authenticated_user_id();
  // One pass over every session group of the signed-in user.
  rt::Task<void> tick();

  // Ids a pass is working on (tests).
  std::set<std::string> in_flight() const;

 private:
  FrameUploader(shell::App app, FrameUploaderDeps deps, FrameUploaderOptions options);

  // A frame filed under "unknown" by this run: its group, and the sign-in
  // generation that held tokens then (none: signed out).
  struct UnknownFrame {
    FrameGroup group;
    std::optional<std::uint64_t> sign_in;
    // Filed for a capture made while nobody was signed in: the sign-in
    // that follows takes it.
    bool signed_out = false;
  };
  // The sign-in generation whose user is known now, with that user's id.
  struct KnownUser {
    std::uint64_t sign_in = 0;
    std::string id;
  };
  std::optional<KnownUser> known_user() const;
  // Where a chunk written now goes: its owner's user folder (none:
  // "unknown") and, for "unknown", the sign-in generation that may claim it.
  struct Filing {
    std::optional<std::string> user;
    std::optional<std::uint64_t> sign_in;
    bool signed_out = false;
  };
  Filing filing_for_chunk() const;
  // The sign-in generation holding tokens now; none when signed out.
  std::optional<std::uint64_t> signed_in_generation() const;
  ReplayBuffer buffer_for(const std::optional<std::string>& user) const;
  ReplayBuffer unknown_buffer() const;
  // Migrates in `buffer`; frames this run filed under "unknown" keep
  // their new group in memory.
  void migrate_offline(const ReplayBuffer& buffer, const std::string& offline_id, const std::string& session_id);
  // Removes this run's "unknown" frames of `group` that `remove` picks.
  void remove_unknown_frames(const FrameGroup& group, const std::function<bool(const UnknownFrame&)>& remove);

  apis::UtcTime now() const;
  bool begin_frame(const std::string& frame_id);
  void end_frame(const std::string& frame_id);
  // True when `frame` went (too old): logged and reported.
  bool drop_if_expired(const ReplayBuffer& buffer, const FrameGroup& group, const StoredFrame& frame);
  // Counts a lasting refusal; true when the frame went.
  bool count_refusal(const ReplayBuffer& buffer, const FrameGroup& group, const StoredFrame& frame,
                     const std::string& error);
  void report_dropped(const std::string& message, nlohmann::json context) const;
  enum class FrameOutcome { Next, DropSession, Unauthorized };
  rt::Task<FrameOutcome> upload_frame(ReplayBuffer buffer, std::string session_id, StoredFrame frame);

  shell::App app_;
  FrameUploaderDeps deps_;
  UtcClock utc_now_;
  std::filesystem::path users_dir_;

  mutable std::mutex mutex_;  // short sections only, never across a wait
  std::set<std::string> in_flight_;
  std::map<std::string, int> refusals_;  // lasting refusals by frame id
  // Session id -> the refreshes that had succeeded at its last 401.
  std::map<std::string, std::uint64_t> unauthorized_at_;
  std::map<std::string, UnknownFrame> unknown_frames_;  // by frame id
  // What an earlier run left under "unknown" and is not settled yet: frame
  // ids by group.
  std::vector<std::pair<FrameGroup, std::vector<std::string>>> earlier_unknown_;
};

// Runs tick() every 5 s from now on, the first at once, never two at a
// time; ticks that fell due during a long pass run at once, one after
// another. Runs until its task is cancelled.
rt::Task<void> run_tick_driver(std::shared_ptr<FrameUploader> uploader);

// Whether a refusal of a frame's audio is lasting: a 4xx other than 401
// (the token, not the frame), 408 and 429.
bool is_lasting_refusal(int status);

}  // namespace palvren::services::frame_uploader
