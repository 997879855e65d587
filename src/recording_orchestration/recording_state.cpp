/*
 * Translates a flow's state, its session and its step names to and from JSON, and renders short
 * text for logs. Reading a whole state starts at recording_state_from_json and hands each field to
 * a reader of its own, such as read_session or read_i64. Failures travel back as values in
 * ReadResult. The writers and readers share key names and variant strings, so a change on one side
 * needs the same change on the other.
 */
#include "recording_orchestration/recording_state.hpp"

#include <array>

#include <fmt/format.h>

namespace palvren::recording::orchestration {
namespace {

// Indexed by enumerator value, so the order must match RecordingStepKey. The strings are also what
// read_step_key accepts, so renaming one makes JSON written earlier unreadable.
constexpr std::array<std::string_view, kStepCount> kStepNames = {"RequestPermissions", "SessionCreation",
                                                                 "StartRecording", "Recording", "SaveRecording"};

// Accepts JSON integers only: 5 is read, while 5.0 and "5" give a type error.
apis::ReadResult<std::int64_t> read_i64(const apis::Json& value, const apis::ReadContext& ctx) {
  if (value.is_number_integer()) {
    // Values above INT64_MAX are held as unsigned and would turn negative in the conversion:
    // 9223372036854775808 is refused here instead of becoming the lowest int64.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return tl::unexpected(apis::invalid_value(value, "i64", ctx));
    }
    return value.get<std::int64_t>();
  }
  return tl::unexpected(apis::invalid_type(value, "i64", ctx));
}

apis::ReadResult<std::filesystem::path> read_path(const apis::Json& value, const apis::ReadContext& ctx) {
  auto text = apis::read_string(value, ctx);
  if (!text) return tl::unexpected(std::move(text.error()));
  return std::filesystem::path(*text);
}

}  // namespace

// The key indexes the table unchecked, so it must be one of the declared enumerators; a number
// from outside should come through step_key_from_name or read_step_key.
std::string_view step_key_name(RecordingStepKey key) { return kStepNames[static_cast<std::size_t>(key)]; }

// Matches the whole name, case included: "Recording" stops at index 3 and is not confused with
// "StartRecording" at index 2, and "recording" gives nullopt.
std::optional<RecordingStepKey> step_key_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStepNames.size(); ++i) {
    if (kStepNames[i] == name) return static_cast<RecordingStepKey>(i);
  }
  return std::nullopt;
}

apis::ReadResult<RecordingStepKey> read_step_key(const apis::Json& value, const apis::ReadContext& ctx) {
  if (!value.is_string()) return tl::unexpected(apis::invalid_type(value, "enum RecordingStepKey", ctx));
  if (auto key = step_key_from_name(value.get<std::string>())) return *key;
  return tl::unexpected(fmt::format("unknown variant of RecordingStepKey{}", ctx.location()));
}

// A session_id set on an offline value is not written, so it does not survive a round trip.
apis::Json to_json(const Session& session) {
  if (!session.is_online()) return "Offline";
  apis::Json out = apis::Json::object();
  out["Online"] = session.session_id;
  return out;
}

apis::ReadResult<Session> read_session(const apis::Json& value, const apis::ReadContext& ctx) {
  // A bare string can only be "Offline"; a bare "Online" is an unknown variant because it carries
  // no id.
  if (value.is_string()) {
    if (value.get<std::string>() == "Offline") return Session::offline();
    return tl::unexpected(fmt::format("unknown variant of Session{}", ctx.location()));
  }
  // Exactly one key is required, so {"Online":"s1","x":1} falls through to the type error below.
  if (value.is_object() && value.size() == 1 && value.contains("Online")) {
    auto id = apis::read_string(value.at("Online"), ctx.member("Online"));
    if (!id) return tl::unexpected(std::move(id.error()));
    return Session::online(std::move(*id));
  }
  return tl::unexpected(apis::invalid_type(value, "enum Session", ctx));
}

// Works on its own copy of the state, so callers must use the returned value. Appending at the end
// keeps the segments oldest first.
RecordingState push_recording_file_path(RecordingState state, std::filesystem::path path) {
  state.recording_file_paths.push_back(std::move(path));
  return state;
}

apis::Json to_json(const RecordingState& state) {
  apis::Json out = apis::Json::object();
  out["session"] = state.session ? to_json(*state.session) : apis::Json(nullptr);
  out["microphone_input_device"] =
      state.microphone_input_device ? state.microphone_input_device->to_json() : apis::Json(nullptr);
  out["recording_start_time"] = apis::or_null(state.recording_start_time);
  out["associated_event"] = state.associated_event ? apis::to_json(*state.associated_event) : apis::Json(nullptr);
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  apis::Json paths = apis::Json::array();
  for (const auto& p : state.recording_file_paths) paths.push_back(p.string());
  out["recording_file_paths"] = std::move(paths);
  out["detected_platform"] = apis::or_null(state.detected_platform);
  return out;
}

apis::ReadResult<RecordingState> read_recording_state(const apis::Json& value, const apis::ReadContext& ctx) {
  // These six names are the ones to_json writes and the calls below read; a new field has to be
  // added in all three places.
  auto reader = apis::RecordReader::open(value, "RecordingState", ctx,
                                         {{{"session"}},
                                          {{"microphone_input_device"}},
                                          {{"recording_start_time"}},
                                          {{"associated_event"}},
                                          {{"recording_file_paths"}},
                                          {{"detected_platform"}}});
  if (!reader) return tl::unexpected(std::move(reader.error()));
  RecordingState s;
  // An absent session stays nullopt, which is distinct from a present session that is "Offline".
  reader->optional<Session>("session", s.session, read_session);
  reader->optional<AudioDevice>("microphone_input_device", s.microphone_input_device,
                               [](const apis::Json& v, const apis::ReadContext& c) { return AudioDevice::read(v, c); });
  reader->optional<std::int64_t>("recording_start_time", s.recording_start_time, read_i64);
  reader->optional<apis::UserEventGroup>("associated_event", s.associated_event, apis::read_user_event_group);
  reader->with_default<std::vector<std::filesystem::path>>(
      "recording_file_paths", s.recording_file_paths,
      [](const apis::Json& v, const apis::ReadContext& c) { return apis::read_list<std::filesystem::path>(v, c, read_path); },
      {});
  reader->optional<std::string>("detected_platform", s.detected_platform, apis::read_string);
  // The results of the field calls above are not looked at, so finish() is the point where a bad
  // field ends the read; s must not be returned before it.
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return s;
}

apis::ReadResult<RecordingState> recording_state_from_json(const nlohmann::json& value) {
  return apis::read_value<RecordingState>(value, read_recording_state);
}

std::string to_log_string(const RecordingState& state) {
  // Three cases stay distinguishable in the log: None for no session, Offline, and Online("s1")
  // with its id.
  std::string session = "None";
  if (state.session) {
    session = state.session->is_online() ? fmt::format("Online(\"{}\")", state.session->session_id) : "Offline";
  }
  std::optional<std::string> event_id;
  if (state.associated_event) event_id = state.associated_event->id;
  // The doubled braces are fmt escapes that print as single ones. Segments are logged as a count,
  // which keeps their paths out of the line.
  return fmt::format("RecordingState {{ session: {}, associated_event_id: {}, segments: {} }}", session,
                     apis::debug_optional(event_id), state.recording_file_paths.size());
}

// The text goes between the quotes as it is, without escaping, so the result is for reading and
// not for parsing back.
std::string RecordingStateBuilderError::debug() const {
  if (kind == Kind::UninitializedField) return fmt::format("UninitializedField(\"{}\")", text);
  return fmt::format("ValidationError(\"{}\")", text);
}

}  // namespace palvren::recording::orchestration
