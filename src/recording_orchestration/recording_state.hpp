#pragma once
// The state a recording flow hands from step to step, the step names and
// the builder of a flow's first state. Plain values: copied whenever they
// are handed on, stored or written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apis/json_reader.hpp"
#include "apis/user_event_group.hpp"
#include "recording/records.hpp"

namespace palvren::recording::orchestration {

using recording::AudioDevice;

// The steps of a flow, in flow order.
enum class RecordingStepKey { RequestPermissions, SessionCreation, StartRecording, Recording, SaveRecording };
inline constexpr std::size_t kStepCount = 5;

// "RequestPermissions", ... (also the JSON form and the debug form).
std::string_view step_key_name(RecordingStepKey key);
std::optional<RecordingStepKey> step_key_from_name(std::string_view name);
apis::ReadResult<RecordingStepKey> read_step_key(const apis::Json& value, const apis::ReadContext& ctx);

// A recording's backend session, or none yet (offline). JSON: {"Online":
// "<id>"} or "Offline".
struct Session {
  enum class Kind { Online, Offline };
  Kind kind = Kind::Offline;
  std::string session_id;  // Online only

  static Session online(std::string id) { return Session{Kind::Online, std::move(id)}; }
  static Session offline() { return Session{}; }
  bool is_online() const { return kind == Kind::Online; }
  bool operator==(const Session&) const = default;
};
apis::Json to_json(const Session& session);
apis::ReadResult<Session> read_session(const apis::Json& value, const apis::ReadContext& ctx);

struct RecordingState {
  std::optional<Session> session;
  std::optional<AudioDevice> microphone_input_device;
  // Unix milliseconds at which the capture started.
  std::optional<std::int64_t> recording_start_time;
  std::optional<apis::UserEventGroup> associated_event;
  // Capture segments, oldest first.
  std::vector<std::filesystem::path> recording_file_paths;
  std::optional<std::string> detected_platform;

  bool operator==(const RecordingState&) const = default;
};

RecordingState push_recording_file_path(RecordingState state, std::filesystem::path path);

// Every field written, an absent one as null, in field order.
apis::Json to_json(const RecordingState& state);
// Missing optionals read as absent, a missing path list as empty.
apis::ReadResult<RecordingState> read_recording_state(const apis::Json& value, const apis::ReadContext& ctx);
apis::ReadResult<RecordingState> recording_state_from_json(const nlohmann::json& value);

// What log lines may show of a state: the session id and the calendar
// meeting's id, never titles, links or device names.
// "RecordingState { session: Online(\"s1\"), associated_event_id: Some(\"e1\"), segments: 2 }"
std::string to_log_string(const RecordingState& state);

struct RecordingStateBuilderError {
  enum class Kind { UninitializedField, ValidationError };
  Kind kind = Kind::ValidationError;
  std::string text;  // the field name, or the validation message
  // UninitializedField("x") / ValidationError("...")
  std::string debug() const;
  bool operator==(const RecordingStateBuilderError&) const = default;
};

// Every field has a default, so build() does not fail in practice.
class RecordingStateBuilder {
 public:
  RecordingStateBuilder& session(std::optional<Session> v) { state_.session = std::move(v); return *this; }
  RecordingStateBuilder& microphone_input_device(std::optional<AudioDevice> v) {
    state_.microphone_input_device = std::move(v);
    return *this;
  }
  RecordingStateBuilder& recording_start_time(std::optional<std::int64_t> v) {
    state_.recording_start_time = v;
    return *this;
  }
  RecordingStateBuilder& associated_event(std::optional<apis::UserEventGroup> v) {
    state_.associated_event = std::move(v);
    return *this;
  }
  RecordingStateBuilder& recording_file_paths(std::vector<std::filesystem::path> v) {
    state_.recording_file_paths = std::move(v);
    return *this;
  }
  RecordingStateBuilder& detected_platform(std::optional<std::string> v) {
    state_.detected_platform = std::move(v);
    return *this;
  }
  tl::expected<RecordingState, RecordingStateBuilderError> build() const { return state_; }

 private:
  RecordingState state_;
};

}  // namespace palvren::recording::orchestration
