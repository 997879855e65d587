#pragma once
// The on-disk store of five-second audio frames, one folder per user:
//
//   AudioFrames/users/<user id>/<session id>/<frame id>/{audioData.pcm,metadata.json}
//   AudioFrames/users/<user id>/pending/<offline id>/<frame id>/...
//   AudioFrames/staging/<frame id>/...        (frames being written)
//
// The file tree is the whole state: no index, no cache, no lock. A frame is
// written completely in the staging folder and then renamed into its group,
// so a listing never sees a half-written frame. Groups are deleted
// recursively only on request (a discarded or refused session); a group
// that merely ran empty is removed with rmdir, so a frame that lands in it
// at the same moment is never lost.
//
// Ids become folder names only when they are one safe path component
// (is_safe_dir_name); any other id is logged and left alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "apis/datetime.hpp"
#include "audio/source.hpp"

namespace palvren::services::replay_buffer {

using apis::UtcTime;
// The wall clock frames are stamped with (tests drive it by hand).
using UtcClock = std::function<UtcTime()>;
UtcTime system_utc_now();

inline constexpr const char* kFramesDirName = "AudioFrames";
inline constexpr const char* kUsersDirName = "users";
inline constexpr const char* kStagingDirName = "staging";
inline constexpr const char* kPendingDirName = "pending";
inline constexpr const char* kUnknownUser = "unknown";
inline constexpr const char* kPcmFileName = "audioData.pcm";
inline constexpr const char* kMetadataFileName = "metadata.json";
inline constexpr std::uint32_t kStoredSampleRateHz = 48000;
inline constexpr std::uint32_t kStoredChannels = 2;

// Non-empty, no "/", "\\" or NUL, and not ".", ".." or "pending".
bool is_safe_dir_name(std::string_view id);

// Which group a frame belongs to.
struct FrameGroup {
  enum class Kind { Session, Offline };
  Kind kind = Kind::Session;
  std::string id;  // the backend session id, or the offline id

  static FrameGroup Session(std::string session_id) { return {Kind::Session, std::move(session_id)}; }
  static FrameGroup Offline(std::string offline_id) { return {Kind::Offline, std::move(offline_id)}; }
  bool operator==(const FrameGroup&) const = default;
};

// One chunk to store: 16-bit samples, 48 kHz, two channels interleaved.
struct FrameRecord {
  std::vector<std::int16_t> pcm;
  std::vector<std::optional<audio::AudioSource>> speaker_per_second;
  std::vector<std::optional<std::string>> remote_name_per_second;
  UtcTime t_start{};
};

// "metadata.json".
struct FrameMetadataJson {
  std::optional<std::string> session_id;
  std::string frame_id;
  std::uint32_t sample_rate_hz = kStoredSampleRateHz;
  std::uint32_t channels = kStoredChannels;
  std::uint64_t num_samples = 0;
  UtcTime t_start{};
  UtcTime created_at{};
  std::optional<std::string> recording_id;
  std::vector<std::optional<audio::AudioSource>> speaker_per_second;
  std::vector<std::optional<std::string>> remote_name_per_second;
  bool operator==(const FrameMetadataJson&) const = default;
};

// Two-space indentation, keys in their fixed order.
tl::expected<std::string, std::string> serialize_metadata(const FrameMetadataJson& metadata);
// nullopt for a missing required key, a repeated key, a wrong type, an
// unknown source name, a timestamp that is not RFC 3339, or a sample rate
// or channel count of 0.
std::optional<FrameMetadataJson> parse_metadata(std::string_view text);

// One listed frame.
struct StoredFrame {
  std::string frame_id;  // the folder's name
  std::filesystem::path dir;
  UtcTime t_start{};
  std::uint32_t sample_rate_hz = kStoredSampleRateHz;
  std::uint32_t channels = kStoredChannels;
  std::vector<std::optional<audio::AudioSource>> speaker_per_second;
  std::vector<std::optional<std::string>> remote_name_per_second;
  // From "metadata.json" when it was readable.
  std::optional<UtcTime> created_at;
  std::optional<std::uint64_t> num_samples;

  // The bytes of "audioData.pcm"; nothing when it cannot be read or holds
  // fewer samples than the metadata says.
  std::optional<std::string> read_pcm_bytes() const;
  // "created_at_iso", else the folder's modification time.
  std::optional<UtcTime> written_at() const;
};

class ReplayBuffer {
 public:
  // `user_dir`: the users directory joined with one user id. The staging
  // folder is "staging" beside the users directory.
  explicit ReplayBuffer(std::filesystem::path user_dir, UtcClock clock = {});
  // A buffer that touches no file (for a user id that is no safe name).
  static ReplayBuffer unusable();

  const std::filesystem::path& user_dir() const { return user_dir_; }
  bool usable() const { return !user_dir_.empty(); }
  std::filesystem::path staging_dir() const;

  // The group's folder (no file access); empty for an unsafe id.
  std::filesystem::path group_dir(const FrameGroup& group) const;
  void ensure_user_dir() const;
  // The new frame id, or nothing on failure; `disk_full` (when given) is
  // set when the failure was the disk's lack of room.
  std::optional<std::string> append(const FrameGroup& group, const FrameRecord& record, bool* disk_full = nullptr) const;
  // Oldest t_start first; equal times keep the listing order.
  std::vector<StoredFrame> list_ordered(const FrameGroup& group) const;
  bool has_frames(const FrameGroup& group) const;
  // Names of the session groups ("pending" left out).
  std::vector<std::string> session_ids() const;
  // Every group: the session groups, then those under "pending".
  std::vector<FrameGroup> groups() const;
  tl::expected<void, std::error_code> remove_frame(const FrameGroup& group, std::string_view frame_id) const;
  // The group with everything in it.
  void remove_group(const FrameGroup& group) const;
  // The group only when it holds no frame folder (plain files in it go
  // with it); true when it is gone.
  bool remove_group_if_empty(const FrameGroup& group) const;
  // Moves every frame of the offline group into the session group; the
  // offline group goes when nothing is left in it. True when it existed.
  bool migrate_offline_into_session(std::string_view offline_id, std::string_view session_id) const;
  // Moves one frame of `group` into the same group of `target` (another
  // user's folder). True when it moved or is no longer here.
  bool move_frame_to(const ReplayBuffer& target, const FrameGroup& group, std::string_view frame_id) const;

 private:
  UtcTime now() const;
  // Logs and returns false for an unsafe id.
  bool checked(const FrameGroup& group) const;

  std::filesystem::path user_dir_;
  UtcClock clock_;
};

// Removes what an interrupted append left in "staging" under `frames_dir`
// ("AudioFrames").
void clear_staging(const std::filesystem::path& frames_dir);

}  // namespace palvren::services::replay_buffer
