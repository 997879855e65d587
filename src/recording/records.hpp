#pragma once
// The recording manager's values: the capture state, what one capture
// records, why the system stopped it, the manager's errors, the audio input
// records. Plain values; copying one copies everything it holds.
//
// Three outward forms: JSON (the "recording-state-changed" payload and the
// stored "sleep_stopped_state"), strict reading of the stored JSON, and the
// diagnostic text of logs and error texts (Name { field: value }, None,
// Some("text")).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "apis/json_reader.hpp"
#include "auth/auth_types.hpp"
#include "upload_queue/upload_queue.hpp"

namespace palvren::recording {

using Json = apis::Json;
template <class T>
using ReadResult = apis::ReadResult<T>;

// ---- audio inputs ---------------------------------------------------------
// One selectable microphone ("DEFAULT" is the system-default entry).
struct AudioDevice {
  std::string id;
  std::string name;
  bool is_selected = false;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;

  // {"id","name","isSelected","isDefault"}
  Json to_json() const;
  // From the object form (all four members required) or the array form of
  // exactly four values.
  static ReadResult<AudioDevice> read(const Json& value, const apis::ReadContext& ctx = {});
  // AudioDevice { id: "…", name: "…", is_selected: false, is_default: true }
  std::string debug() const;
};

// Whether the machine has any audio input: {"hasInputDevice":true}.
struct AudioInputAvailability {
  bool has_input_device = false;
  bool operator==(const AudioInputAvailability&) const = default;
  Json to_json() const;
};

// The system-default entry that heads every microphone list.
AudioDevice system_default_audio_device(bool is_selected);
// Absent, blank (Unicode white space only) and "default" in any ASCII case
// become absent; anything else is returned unchanged (not trimmed).
std::optional<std::string> normalize_audio_input_device_id(const std::optional<std::string>& id);

// ---- capture parameters ---------------------------------------------------------
namespace video_target {
struct Screen {
  std::uint32_t id = 0;
  bool operator==(const Screen&) const = default;
};
struct Window {
  std::uint64_t id = 0;
  bool operator==(const Window&) const = default;
};
}  // namespace video_target
using VideoTarget = std::variant<video_target::Screen, video_target::Window>;

enum class AudioSources { System, Microphone, Both };
std::string_view audio_sources_name(AudioSources sources);

// Why the system (not the user) stopped a recording.
enum class StopReason { SystemSleep, UserLogOut, RecordingOptedOutOf };
std::string_view stop_reason_name(StopReason reason);
Json stop_reason_json(const std::optional<StopReason>& reason);  // name or null
ReadResult<StopReason> read_stop_reason(const Json& value, const apis::ReadContext& ctx = {});

// What a finished recording held, for the stop usage event.
enum class MeetingAudioType { MicOnly, SystemAndMic, Unknown };
std::string_view meeting_audio_type_name(MeetingAudioType type);  // "mic_only", ...
// Fewer than 300 active frames: Unknown; system share >= 0.05: SystemAndMic.
MeetingAudioType meeting_audio_type(std::uint64_t mic_active_frames, std::uint64_t sys_active_frames);

struct StartRecordingParams {
  std::optional<VideoTarget> video_target;
  AudioSources audio_sources = AudioSources::Both;
  std::optional<AudioDevice> microphone;
  std::optional<std::string> system_output_id;
  std::filesystem::path output_path;
  std::optional<std::string> user_event_group_id;
  std::optional<std::string> detected_platform;
  std::vector<std::filesystem::path> prior_segment_filepaths;
  // For a capture that continues an interrupted recording: when that
  // recording began (its first segment's start, ms since 1970, UTC); the
  // recording's start time in the upload queue. Absent for a new one.
  std::optional<std::int64_t> recording_started_at_unix_ms;
  // Whose the capture is: the owner of the flow that starts it (taken when
  // the flow began). None: the sign-in current at the start. Not written:
  // the recording manager keeps the owner of its recording itself.
  std::optional<auth::RecordOwner> owner;
  bool operator==(const StartRecordingParams&) const = default;

  // Fails with "path contains invalid UTF-8 characters".
  tl::expected<Json, std::string> to_json() const;
  static ReadResult<StartRecordingParams> read(const Json& value, const apis::ReadContext& ctx = {});
  std::string debug() const;
};

// ---- the capture state ----------------------------------------------------------
namespace capture_state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Recording {
  std::int64_t started_at_unix_ms = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> offline_id;
  std::filesystem::path recording_filepath;
  StartRecordingParams params;
  bool operator==(const Recording&) const = default;
};
struct Stopping {
  bool operator==(const Stopping&) const = default;
};
struct Stopped {
  std::vector<std::filesystem::path> recording_filepaths;
  upload_queue::RecordingMetadata metadata;
  std::int64_t started_at_unix_ms = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> offline_id;
  StartRecordingParams params;
  std::optional<StopReason> stop_reason;
  bool operator==(const Stopped&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Cancelled {
  std::string reason;
  bool operator==(const Cancelled&) const = default;
};
}  // namespace capture_state

// Variant index order: Idle 0, Recording 1, Stopping 2, Stopped 3, Error 4,
// Cancelled 5.
using CaptureState = std::variant<capture_state::Idle, capture_state::Recording, capture_state::Stopping,
                                  capture_state::Stopped, capture_state::Error, capture_state::Cancelled>;

std::string_view capture_state_name(const CaptureState& state);
// The JSON value (stored form; dump() of it is the event payload). Fails
// with "path contains invalid UTF-8 characters".
tl::expected<Json, std::string> capture_state_to_json(const CaptureState& state);
ReadResult<CaptureState> read_capture_state(const Json& value, const apis::ReadContext& ctx = {});
std::string capture_state_debug(const CaptureState& state);
// "Discriminant(3)"
std::string capture_state_discriminant(const CaptureState& state);

// The JSON of a queued recording's description, in field order (null for
// absent fields), and its strict reading.
Json recording_metadata_to_json(const upload_queue::RecordingMetadata& metadata);
ReadResult<upload_queue::RecordingMetadata> read_recording_metadata(const Json& value,
                                                                    const apis::ReadContext& ctx = {});

// ---- errors ---------------------------------------------------------------------
class RecordingError {
 public:
  enum class Kind { AlreadyRecording, NotRecording, NoRecordingToSave, PlatformError, InvalidParameters };

  static RecordingError already_recording() { return RecordingError(Kind::AlreadyRecording, {}); }
  static RecordingError not_recording() { return RecordingError(Kind::NotRecording, {}); }
  static RecordingError no_recording_to_save() { return RecordingError(Kind::NoRecordingToSave, {}); }
  static RecordingError platform_error(std::string text) { return RecordingError(Kind::PlatformError, std::move(text)); }
  static RecordingError invalid_parameters(std::string text) {
    return RecordingError(Kind::InvalidParameters, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The carried text of PlatformError and InvalidParameters ("" otherwise).
  const std::string& text() const { return text_; }
  // "A recording session is already in progress.", "Platform error: {}", ...
  std::string display() const;
  // NotRecording, PlatformError("…")
  std::string debug() const;
  bool operator==(const RecordingError&) const = default;

 private:
  RecordingError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The outcome of a capture-permission request.
enum class PermissionRequestOutcome { Granted, Denied, TimedOut, NotRequested };

// A path as UTF-8 text; fails with "path contains invalid UTF-8 characters".
tl::expected<std::string, std::string> path_text(const std::filesystem::path& path);

}  // namespace palvren::recording
