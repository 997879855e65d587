/*
 * Turns capture states, start parameters, metadata and audio devices into JSON and back, and gives
 * states, parameters, devices and errors a readable text form. Writing descends from
 * capture_state_to_json through the parameters and metadata to the enum names, and fails when a
 * path on the way is not valid UTF-8. Reading descends the same way from read_capture_state:
 * RecordReader takes the named fields out of an object, and its finish() decides whether the
 * record stands. Enum values and variant alternatives are tied to their names by position in
 * constant tables, so both orders must change together. Alongside this sit two small decisions:
 * which device ids mean the default input, and what kind of audio a meeting had.
 */
#include "recording/records.hpp"

#include <array>

#include <fmt/format.h>

#include "audio/types.hpp"
#include "utils/log_text.hpp"

namespace palvren::recording {
namespace {

using apis::ReadContext;
using apis::RecordReader;
using upload_queue::RecordingMetadata;

constexpr const char* kInvalidUtf8 = "path contains invalid UTF-8 characters";

// Decodes each sequence to its code point instead of checking bit patterns alone, since overlong
// forms and surrogates have well-formed bytes. E2 82 AC passes: the lead leaves 2, the next byte
// makes 130, the last makes 0x20AC. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n counts the continuation bytes still to come, not the length of the sequence; cp starts
      // with the payload bits of the lead byte.
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // Reached by a continuation byte standing where a lead byte belongs (0x80 to 0xBF) and by
      // 0xF8 and above, which start no UTF-8 sequence.
      return false;
    }
    // i + n is the index of the sequence's last byte, so it has to lie inside the text. A two-byte
    // lead at index 4 of 5 bytes gives 5 >= 5 and is refused; without this the loop below would
    // read past the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A code point must need the length it was written in: C0 AF decodes to 0x2F, which fits in
    // one byte, and is refused as overlong. ED A0 80 decodes to 0xD800, a surrogate, and values
    // above 0x10FFFF are outside Unicode.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Steps over the lead byte and its n continuation bytes.
    i += n + 1;
  }
  return true;
}

std::string quote(std::string_view text) { return util::debug_quote(text); }
// No UTF-8 check here, unlike path_text: the debug text has no way to report an error, so a path
// that cannot be written as JSON is still passed on for printing.
std::string quote_path(const std::filesystem::path& p) { return quote(p.native()); }

std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(" + quote(*v) + ")" : "None"; }

// The counterpart of debug_opt for values that are not plain text. The caller's f renders the
// value and decides on quoting; it is not called when there is no value.
template <class T, class F>
std::string debug_opt_with(const std::optional<T>& v, F f) {
  return v ? "Some(" + f(*v) + ")" : std::string("None");
}

std::string debug_paths(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + quote_path(paths[i]);
  return out + "]";
}

// An absent value becomes an explicit null, so the key stays in the object. Writers that want the
// key left out test the optional themselves.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// All or nothing: the first path that is not UTF-8 ends the conversion with its error, and the
// entries gathered so far are dropped. An empty list gives an empty array.
tl::expected<Json, std::string> paths_json(const std::vector<std::filesystem::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    auto text = path_text(p);
    if (!text) return tl::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

ReadResult<std::filesystem::path> read_path(const Json& value, const ReadContext& ctx) {
  auto text = apis::read_string(value, ctx);
  if (!text) return tl::unexpected(text.error());
  return std::filesystem::path(*text);
}

ReadResult<std::vector<std::filesystem::path>> read_paths(const Json& value, const ReadContext& ctx) {
  return apis::read_list<std::filesystem::path>(value, ctx, read_path);
}

// A record that may also come as an array of its fields in order.
ReadResult<Json> as_object(const Json& value, std::string_view record_name, const std::vector<std::string_view>& keys,
                           std::size_t required) {
  // Anything but an array passes through untouched, even a number or a string; turning those down
  // is left to RecordReader::open, which the callers run on the result.
  if (!value.is_array()) return value;
  // Fields can be missing only from the end, because position alone says which field a value is.
  // `required` must therefore reach at least to the last mandatory key in `keys`. The message
  // names the full count, not this minimum.
  if (value.size() < required) {
    return tl::unexpected(
        fmt::format("invalid length {}, expected {} with {} elements", value.size(), record_name, keys.size()));
  }
  if (value.size() > keys.size()) {
    return tl::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  }
  Json object = Json::object();
  // Keys past the end of a short array are not added at all, so the reader sees them as absent
  // rather than null.
  for (std::size_t i = 0; i < value.size(); ++i) object[std::string(keys[i])] = value[i];
  return object;
}

std::vector<RecordReader::Field> fields_of(const std::vector<std::string_view>& keys) {
  std::vector<RecordReader::Field> out;
  for (auto k : keys) out.push_back({{k}});
  return out;
}

// Indexed by the AudioSources value in audio_sources_name, and read_audio_sources casts the found
// position back. Reordering either side alone would silently swap meanings.
constexpr std::array<std::string_view, 3> kAudioSources = {"System", "Microphone", "Both"};
// Stored in upload-queue items too: one list for both.
constexpr const auto& kStopReasons = upload_queue::kStopReasonNames;
// A variant added to StopReason fails the build here (-Wswitch) until it is
// counted, and then until the list names it.
constexpr std::size_t stop_reason_count(StopReason any) {
  switch (any) {
    case StopReason::SystemSleep:
    case StopReason::UserLogOut:
    case StopReason::RecordingOptedOutOf: break;
  }
  return 3;
}
// Compares sizes only. The order of the names is not checked here, yet stop_reason_name and
// read_stop_reason both depend on it.
static_assert(kStopReasons.size() == stop_reason_count(StopReason::SystemSleep),
              "every StopReason needs its name in upload_queue::kStopReasonNames");
constexpr std::array<std::string_view, 3> kMeetingAudioTypes = {"mic_only", "system_and_mic", "unknown"};
// Positions follow the alternatives of CaptureState: capture_state_name indexes with the variant's
// index(), and read_capture_state uses the same numbers in its switch. A new alternative needs its
// name at the matching place, or the lookup would run past the array.
constexpr std::array<std::string_view, 6> kStates = {"Idle", "Recording", "Stopping", "Stopped", "Error", "Cancelled"};

ReadResult<AudioSources> read_audio_sources(const Json& value, const ReadContext& ctx) {
  auto i = apis::read_enum_index(value, ctx, "AudioSources", {kAudioSources.begin(), kAudioSources.end()});
  if (!i) return tl::unexpected(i.error());
  return static_cast<AudioSources>(*i);
}

// Expects an object whose single key names the variant, such as {"Screen": {"id": 1}}. A bare
// "Screen" is a known name without its id, so it gets a different message from an unknown name.
ReadResult<VideoTarget> read_video_target(const Json& value, const ReadContext& ctx) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "Screen" || text == "Window") {
      return tl::unexpected(fmt::format("invalid type: unit variant, expected struct variant{}", ctx.location()));
    }
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `Screen` or `Window`", text));
  }
  if (!value.is_object()) return tl::unexpected(apis::invalid_type(value, "enum VideoTarget", ctx));
  // Checked before begin() is dereferenced below: an empty object has no first entry, and two keys
  // would leave the variant ambiguous.
  if (value.size() != 1) {
    return tl::unexpected(apis::invalid_value(value, "map with a single key (enum VideoTarget)", ctx));
  }
  const auto first = value.begin();
  const std::string& name = first.key();
  // Extends the location with the variant's name, so that errors inside the record point at the
  // nested place.
  const ReadContext inner = ctx.member(name);
  if (name != "Screen" && name != "Window") {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `Screen` or `Window`", name));
  }
  auto reader = RecordReader::open(first.value(), "struct variant VideoTarget::" + name, inner, {{{"id"}}});
  if (!reader) return tl::unexpected(reader.error());
  if (name == "Screen") {
    video_target::Screen s;
    // The result of a field read is not looked at here; success is judged once, at finish(). The
    // struct must not be handed out before that call has passed.
    reader->required<std::uint32_t>("id", s.id, apis::read_u32);
    if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
    return VideoTarget(s);
  }
  video_target::Window w;
  // Window ids are read as 64 bits while screen ids are read as 32, so the two branches cannot
  // share one reader call.
  reader->required<std::uint64_t>("id", w.id, apis::read_u64);
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  return VideoTarget(w);
}

Json video_target_json(const VideoTarget& target) {
  Json out = Json::object();
  if (const auto* s = std::get_if<video_target::Screen>(&target)) {
    out["Screen"] = Json{{"id", s->id}};
  } else {
    // std::get throws for any other alternative, so a third kind of target would need its own
    // branch here and in video_target_debug.
    out["Window"] = Json{{"id", std::get<video_target::Window>(target).id}};
  }
  return out;
}

std::string video_target_debug(const VideoTarget& target) {
  if (const auto* s = std::get_if<video_target::Screen>(&target)) return fmt::format("Screen {{ id: {} }}", s->id);
  return fmt::format("Window {{ id: {} }}", std::get<video_target::Window>(target).id);
}

std::string origin_debug(const upload_queue::UploadOrigin& origin) {
  if (std::holds_alternative<upload_queue::UserSaved>(origin)) return "UserSaved";
  const auto& o = std::get<upload_queue::OrphanRecovery>(origin);
  // The reason is held as text but printed without quotes, so it reads like the enum name it came
  // from, as it does in the Stopped state's debug text.
  return "OrphanRecovery { stop_reason: " + debug_opt_with(o.stop_reason, [](const std::string& s) { return s; }) +
         " }";
}

std::string metadata_debug(const RecordingMetadata& m) {
  return fmt::format(
      "RecordingMetadata {{ user_set_title: {}, calendar_event_id: {}, user_event_group_id: {}, session_id: {}, "
      "start_time: {}, end_time: {}, offline_id: {}, final_filename: {}, origin: {} }}",
      debug_opt(m.user_set_title), debug_opt(m.calendar_event_id), debug_opt(m.user_event_group_id),
      debug_opt(m.session_id), debug_opt(m.start_time), debug_opt(m.end_time), debug_opt(m.offline_id),
      debug_opt(m.final_filename), debug_opt_with(m.origin, origin_debug));
}

// UserSaved becomes a bare string, OrphanRecovery an object with one key. The stop reason is
// written as held, without a check, while read_origin accepts only the known names; whoever fills
// it should take the text from stop_reason_name, as salvaged_hand_off does.
Json origin_json(const upload_queue::UploadOrigin& origin) {
  if (std::holds_alternative<upload_queue::UserSaved>(origin)) return "UserSaved";
  const auto& o = std::get<upload_queue::OrphanRecovery>(origin);
  Json inner = Json::object();
  inner["stop_reason"] = opt_text(o.stop_reason);
  Json out = Json::object();
  out["OrphanRecovery"] = std::move(inner);
  return out;
}

ReadResult<upload_queue::UploadOrigin> read_origin(const Json& value, const ReadContext& ctx) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text == "UserSaved") return upload_queue::UploadOrigin(upload_queue::UserSaved{});
    if (text == "OrphanRecovery") {
      return tl::unexpected(fmt::format("invalid type: unit variant, expected struct variant{}", ctx.location()));
    }
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `UserSaved` or `OrphanRecovery`", text));
  }
  if (!value.is_object()) return tl::unexpected(apis::invalid_type(value, "enum UploadOrigin", ctx));
  if (value.size() != 1) {
    return tl::unexpected(apis::invalid_value(value, "map with a single key (enum UploadOrigin)", ctx));
  }
  const auto first = value.begin();
  if (first.key() == "UserSaved") {
    // The object form of a variant without fields is accepted too, but only with null as its
    // content: {"UserSaved": null} reads the same as "UserSaved".
    if (!first.value().is_null()) return tl::unexpected(apis::invalid_type(first.value(), "unit variant", ctx));
    return upload_queue::UploadOrigin(upload_queue::UserSaved{});
  }
  if (first.key() != "OrphanRecovery") {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `UserSaved` or `OrphanRecovery`", first.key()));
  }
  auto reader = RecordReader::open(first.value(), "struct variant UploadOrigin::OrphanRecovery",
                                   ctx.member("OrphanRecovery"), {{{"stop_reason"}}});
  if (!reader) return tl::unexpected(reader.error());
  // Read as the enum first and turned back into its name below, which holds the text in the origin
  // to the known list. A missing reason stays unset.
  std::optional<StopReason> reason;
  reader->optional<StopReason>("stop_reason", reason, [](const Json& v, const ReadContext& c) {
    return read_stop_reason(v, c);
  });
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  upload_queue::OrphanRecovery o;
  if (reason) o.stop_reason = std::string(stop_reason_name(*reason));
  return upload_queue::UploadOrigin(std::move(o));
}

}  // namespace

// Hands out the path's bytes unchanged once they prove to be UTF-8, which JSON text requires. A
// path that fails is reported rather than repaired, since a repaired one would name a different
// file. Binding native() to std::string relies on a platform with narrow paths, such as POSIX.
tl::expected<std::string, std::string> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!valid_utf8(text)) return tl::unexpected(std::string(kInvalidUtf8));
  return text;
}

// ---- audio inputs ---------------------------------------------------------------
Json AudioDevice::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["isSelected"] = is_selected;
  out["isDefault"] = is_default;
  return out;
}

ReadResult<AudioDevice> AudioDevice::read(const Json& value, const ReadContext& ctx) {
  // The order here is also the order of the array form: ["m1", "Mic", true, false] is a selected
  // device that is not the default. All four fields are mandatory, so the minimum length passed
  // below is the full count.
  static const std::vector<std::string_view> keys = {"id", "name", "isSelected", "isDefault"};
  auto object = as_object(value, "struct AudioDevice", keys, keys.size());
  if (!object) return tl::unexpected(object.error());
  auto reader = RecordReader::open(*object, "struct AudioDevice", ctx, fields_of(keys));
  if (!reader) return tl::unexpected(reader.error());
  AudioDevice d;
  reader->required<std::string>("id", d.id, apis::read_string);
  reader->required<std::string>("name", d.name, apis::read_string);
  reader->required<bool>("isSelected", d.is_selected, apis::read_bool);
  reader->required<bool>("isDefault", d.is_default, apis::read_bool);
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  return d;
}

std::string AudioDevice::debug() const {
  return fmt::format("AudioDevice {{ id: {}, name: {}, is_selected: {}, is_default: {} }}", quote(id), quote(name),
                     is_selected, is_default);
}

Json AudioInputAvailability::to_json() const {
  Json out = Json::object();
  out["hasInputDevice"] = has_input_device;
  return out;
}

// The id is one that normalize_audio_input_device_id turns into no id at all, so choosing this
// entry comes down to not naming a particular device.
AudioDevice system_default_audio_device(bool is_selected) { return AudioDevice{"DEFAULT", "Default", is_selected, false}; }

namespace {
// Unicode white space (the characters with the White_Space property).
bool is_unicode_space(std::uint32_t cp) {
  // U+200B and U+FEFF are outside these ranges: text made of such zero-width characters does not
  // count as blank.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// True when all characters are white space, and so also for empty text. Multi-byte characters are
// decoded first: E3 80 80 becomes 0x3000, the ideographic space, and counts as blank. The decoding
// is looser than valid_utf8; it only has to recognise spaces.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    // A sequence cut off at the end is no space, so the text counts as not blank. This also keeps
    // the loop below from reading beyond the text.
    if (i + n >= s.size() && n > 0) return false;
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_unicode_space(cp)) return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

// Maps the ways of saying "no particular device" to nullopt: no id, a blank one, or "default" in
// any ASCII case, which covers the "DEFAULT" entry of system_default_audio_device. Other ids come
// back exactly as given.
std::optional<std::string> normalize_audio_input_device_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  if (is_blank(*id)) return std::nullopt;
  // The length of "default". Testing it first lets the loop index both strings without a bounds
  // check and keeps longer ids that merely begin with the word from matching.
  if (id->size() == 7) {
    static constexpr std::string_view kDefault = "default";
    bool same = true;
    for (std::size_t i = 0; i < 7; ++i) {
      char c = (*id)[i];
      // Lowered by hand for A to Z, so the result does not depend on the process locale as tolower
      // would.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kDefault[i]) same = false;
    }
    if (same) return std::nullopt;
  }
  return id;
}

// ---- enumerations -------------------------------------------------------------------
std::string_view audio_sources_name(AudioSources sources) { return kAudioSources[static_cast<std::size_t>(sources)]; }
// These names are written into the stored state and into upload origins. Renaming one means that
// text stored earlier no longer matches the list in read_stop_reason.
std::string_view stop_reason_name(StopReason reason) { return kStopReasons[static_cast<std::size_t>(reason)]; }
std::string_view meeting_audio_type_name(MeetingAudioType type) {
  return kMeetingAudioTypes[static_cast<std::size_t>(type)];
}

Json stop_reason_json(const std::optional<StopReason>& reason) {
  return reason ? Json(std::string(stop_reason_name(*reason))) : Json(nullptr);
}

ReadResult<StopReason> read_stop_reason(const Json& value, const ReadContext& ctx) {
  auto i = apis::read_enum_index(value, ctx, "StopReason", {kStopReasons.begin(), kStopReasons.end()});
  if (!i) return tl::unexpected(i.error());
  // The position in the list is the enum value, the reverse of the lookup in stop_reason_name.
  return static_cast<StopReason>(*i);
}

// Classifies by the system audio's share of all active frames. With 285 microphone and 15 system
// frames the total is 300 and the share 0.05, which gives SystemAndMic; with 286 and 14 the share
// is about 0.047, which gives MicOnly.
MeetingAudioType meeting_audio_type(std::uint64_t mic_active_frames, std::uint64_t sys_active_frames) {
  const std::uint64_t total = mic_active_frames + sys_active_frames;
  // Too few active frames to judge by. The early return also keeps the division below away from a
  // total of zero, when neither side was active.
  if (total < 300) return MeetingAudioType::Unknown;
  if (static_cast<double>(sys_active_frames) / static_cast<double>(total) >= 0.05) return MeetingAudioType::SystemAndMic;
  return MeetingAudioType::MicOnly;
}

// ---- parameters ----------------------------------------------------------------------
tl::expected<Json, std::string> StartRecordingParams::to_json() const {
  Json out = Json::object();
  out["video_target"] = video_target ? video_target_json(*video_target) : Json(nullptr);
  out["audio_sources"] = std::string(audio_sources_name(audio_sources));
  out["microphone"] = microphone ? microphone->to_json() : Json(nullptr);
  out["system_output_id"] = opt_text(system_output_id);
  // A path that is not UTF-8 fails the whole conversion, here and for the earlier segments below;
  // the caller gets the error and no partial object.
  auto path = path_text(output_path);
  if (!path) return tl::unexpected(path.error());
  out["output_path"] = std::move(*path);
  out["user_event_group_id"] = opt_text(user_event_group_id);
  out["detected_platform"] = opt_text(detected_platform);
  // Unlike the optional fields above, which are written as null, an empty list and a missing start
  // time leave no key behind. The read side matches this: it falls back to an empty list and an
  // unset time.
  if (!prior_segment_filepaths.empty()) {
    auto prior = paths_json(prior_segment_filepaths);
    if (!prior) return tl::unexpected(prior.error());
    out["prior_segment_filepaths"] = std::move(*prior);
  }
  if (recording_started_at_unix_ms) out["recording_started_at_unix_ms"] = *recording_started_at_unix_ms;
  return out;
}

ReadResult<StartRecordingParams> StartRecordingParams::read(const Json& value, const ReadContext& ctx) {
  // The array form has the first eight; the start of a continued
  // recording is read from the object form only.
  static const std::vector<std::string_view> array_keys = {
      "video_target", "audio_sources",       "microphone",        "system_output_id",
      "output_path",  "user_event_group_id", "detected_platform", "prior_segment_filepaths"};
  // Built from array_keys, which must stay declared first: function statics are initialised as
  // control reaches them, and the lambda copies the finished list.
  static const std::vector<std::string_view> keys = [] {
    auto all = array_keys;
    all.push_back("recording_started_at_unix_ms");
    return all;
  }();
  // Five elements reach up to output_path, the last mandatory field in array order; anything
  // shorter could not be complete. Passing array_keys rather than keys means a ninth element is
  // refused as too many.
  auto object = as_object(value, "struct StartRecordingParams", array_keys, 5);
  if (!object) return tl::unexpected(object.error());
  auto reader = RecordReader::open(*object, "struct StartRecordingParams", ctx, fields_of(keys));
  if (!reader) return tl::unexpected(reader.error());
  StartRecordingParams p;
  reader->optional<VideoTarget>("video_target", p.video_target, read_video_target);
  reader->required<AudioSources>("audio_sources", p.audio_sources, read_audio_sources);
  reader->optional<AudioDevice>("microphone", p.microphone,
                                [](const Json& v, const ReadContext& c) { return AudioDevice::read(v, c); });
  reader->optional<std::string>("system_output_id", p.system_output_id, apis::read_string);
  reader->required<std::filesystem::path>("output_path", p.output_path, read_path);
  reader->optional<std::string>("user_event_group_id", p.user_event_group_id, apis::read_string);
  reader->optional<std::string>("detected_platform", p.detected_platform, apis::read_string);
  // An absent key gives the empty list passed last, matching to_json, which writes no key for an
  // empty list.
  reader->with_default<std::vector<std::filesystem::path>>("prior_segment_filepaths", p.prior_segment_filepaths,
                                                           read_paths, {});
  reader->optional<std::int64_t>("recording_started_at_unix_ms", p.recording_started_at_unix_ms, apis::read_i64);
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  return p;
}

std::string StartRecordingParams::debug() const {
  // The last two placeholders touch on purpose: the start time brings its own comma and label when
  // set and adds nothing otherwise.
  return fmt::format(
      "StartRecordingParams {{ video_target: {}, audio_sources: {}, microphone: {}, system_output_id: {}, "
      "output_path: {}, user_event_group_id: {}, detected_platform: {}, prior_segment_filepaths: {}{} }}",
      debug_opt_with(video_target, video_target_debug), audio_sources_name(audio_sources),
      debug_opt_with(microphone, [](const AudioDevice& d) { return d.debug(); }), debug_opt(system_output_id),
      quote_path(output_path), debug_opt(user_event_group_id), debug_opt(detected_platform),
      debug_paths(prior_segment_filepaths),
      recording_started_at_unix_ms ? fmt::format(", recording_started_at_unix_ms: {}", *recording_started_at_unix_ms)
                                   : std::string());
}

// ---- metadata -----------------------------------------------------------------------
Json recording_metadata_to_json(const RecordingMetadata& m) {
  // All nine keys are written whatever is set, with null for what is missing. This cannot fail as
  // the parameters can, because metadata holds no filesystem paths.
  Json out = Json::object();
  out["user_set_title"] = opt_text(m.user_set_title);
  out["calendar_event_id"] = opt_text(m.calendar_event_id);
  out["user_event_group_id"] = opt_text(m.user_event_group_id);
  out["session_id"] = opt_text(m.session_id);
  out["start_time"] = opt_text(m.start_time);
  out["end_time"] = opt_text(m.end_time);
  out["offline_id"] = opt_text(m.offline_id);
  out["final_filename"] = opt_text(m.final_filename);
  out["origin"] = m.origin ? origin_json(*m.origin) : Json(nullptr);
  return out;
}

ReadResult<RecordingMetadata> read_recording_metadata(const Json& value, const ReadContext& ctx) {
  static const std::vector<std::string_view> keys = {"user_set_title", "calendar_event_id", "user_event_group_id",
                                                     "session_id",     "start_time",        "end_time",
                                                     "offline_id",     "final_filename",    "origin"};
  // No field is mandatory, so the minimum is zero: even an empty array is accepted and gives
  // metadata with nothing set.
  auto object = as_object(value, "struct RecordingMetadata", keys, 0);
  if (!object) return tl::unexpected(object.error());
  auto reader = RecordReader::open(*object, "struct RecordingMetadata", ctx, fields_of(keys));
  if (!reader) return tl::unexpected(reader.error());
  RecordingMetadata m;
  reader->optional<std::string>("user_set_title", m.user_set_title, apis::read_string);
  reader->optional<std::string>("calendar_event_id", m.calendar_event_id, apis::read_string);
  reader->optional<std::string>("user_event_group_id", m.user_event_group_id, apis::read_string);
  reader->optional<std::string>("session_id", m.session_id, apis::read_string);
  reader->optional<std::string>("start_time", m.start_time, apis::read_string);
  reader->optional<std::string>("end_time", m.end_time, apis::read_string);
  reader->optional<std::string>("offline_id", m.offline_id, apis::read_string);
  reader->optional<std::string>("final_filename", m.final_filename, apis::read_string);
  reader->optional<upload_queue::UploadOrigin>("origin", m.origin, read_origin);
  if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
  return m;
}

// ---- capture state -------------------------------------------------------------------
std::string_view capture_state_name(const CaptureState& state) { return kStates[state.index()]; }

// Identifies a state by its position instead of its name: Stopped sits at index 3 and gives
// "Discriminant(3)". The number shifts if the variant's alternatives are reordered.
std::string capture_state_discriminant(const CaptureState& state) {
  return fmt::format("Discriminant({})", state.index());
}

// States without data become a bare string, the others an object whose one key is the state's
// name. Of those, Recording and Stopped can fail, because they carry paths, both directly and
// inside their parameters.
tl::expected<Json, std::string> capture_state_to_json(const CaptureState& state) {
  using namespace capture_state;
  Json inner = Json::object();
  if (std::holds_alternative<Idle>(state)) return Json("Idle");
  if (std::holds_alternative<Stopping>(state)) return Json("Stopping");
  if (const auto* r = std::get_if<Recording>(&state)) {
    inner["started_at_unix_ms"] = r->started_at_unix_ms;
    // The session and offline ids are left out when unset, not written as null as in the metadata;
    // the reader treats these keys as optional.
    if (r->session_id) inner["session_id"] = *r->session_id;
    if (r->offline_id) inner["offline_id"] = *r->offline_id;
    auto path = path_text(r->recording_filepath);
    if (!path) return tl::unexpected(path.error());
    inner["recording_filepath"] = std::move(*path);
    auto params = r->params.to_json();
    if (!params) return tl::unexpected(params.error());
    inner["params"] = std::move(*params);
  } else if (const auto* s = std::get_if<Stopped>(&state)) {
    auto paths = paths_json(s->recording_filepaths);
    if (!paths) return tl::unexpected(paths.error());
    inner["recording_filepaths"] = std::move(*paths);
    inner["metadata"] = recording_metadata_to_json(s->metadata);
    inner["started_at_unix_ms"] = s->started_at_unix_ms;
    if (s->session_id) inner["session_id"] = *s->session_id;
    if (s->offline_id) inner["offline_id"] = *s->offline_id;
    auto params = s->params.to_json();
    if (!params) return tl::unexpected(params.error());
    inner["params"] = std::move(*params);
    if (s->stop_reason) inner["stop_reason"] = std::string(stop_reason_name(*s->stop_reason));
  } else if (const auto* e = std::get_if<Error>(&state)) {
    inner["message"] = e->message;
  } else {
    // The last alternative is assumed, not tested. std::get would throw for a state added later
    // without a branch above.
    inner["reason"] = std::get<Cancelled>(state).reason;
  }
  Json out = Json::object();
  out[std::string(capture_state_name(state))] = std::move(inner);
  return out;
}

// Works in two stages: first the variant's name and its content, if there is any, are taken from
// either accepted shape, then the content is read by the rules of that state. Params and metadata
// inside it may themselves be arrays, as their own readers allow.
ReadResult<CaptureState> read_capture_state(const Json& value, const ReadContext& ctx) {
  using namespace capture_state;
  std::string name;
  const Json* content = nullptr;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) {
      return tl::unexpected(apis::invalid_value(value, "map with a single key (enum CaptureState)", ctx));
    }
    name = value.begin().key();
    // Points into `value` rather than copying; it stays valid because `value` outlives the call
    // and is not changed.
    content = &value.begin().value();
  } else {
    return tl::unexpected(apis::invalid_type(value, "enum CaptureState", ctx));
  }
  // One past the last valid index stands for "not found" and is tested after the search.
  std::size_t index = kStates.size();
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (kStates[i] == name) index = i;
  }
  if (index == kStates.size()) {
    return tl::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `Idle`, `Recording`, `Stopping`, `Stopped`, `Error`, `Cancelled`", name));
  }
  // Idle (0) and Stopping (2) carry no data. They are accepted as a bare string or with null as
  // content; {"Idle": {}} is an error.
  const bool unit = index == 0 || index == 2;
  if (unit) {
    if (content && !content->is_null()) return tl::unexpected(apis::invalid_type(*content, "unit variant", ctx));
    return index == 0 ? CaptureState(Idle{}) : CaptureState(Stopping{});
  }
  // A bare "Recording" or "Stopped" names a real state but lacks its fields. Returning here also
  // means the switch below can dereference content.
  if (!content) return tl::unexpected(fmt::format("invalid type: unit variant, expected struct variant{}", ctx.location()));
  const ReadContext inner = ctx.member(name);
  const std::string record = "struct variant CaptureState::" + name;
  // The case numbers are positions in kStates. Idle and Stopping have already returned and unknown
  // names were refused, so 1, 3, 4 and 5 remain and the default branch can only be Cancelled.
  switch (index) {
    case 1: {
      auto reader = RecordReader::open(
          *content, record, inner,
          fields_of({"started_at_unix_ms", "session_id", "offline_id", "recording_filepath", "params"}));
      if (!reader) return tl::unexpected(reader.error());
      Recording r;
      reader->required<std::int64_t>("started_at_unix_ms", r.started_at_unix_ms, apis::read_i64);
      reader->optional<std::string>("session_id", r.session_id, apis::read_string);
      reader->optional<std::string>("offline_id", r.offline_id, apis::read_string);
      reader->required<std::filesystem::path>("recording_filepath", r.recording_filepath, read_path);
      reader->required<StartRecordingParams>("params", r.params, [](const Json& v, const ReadContext& c) {
        return StartRecordingParams::read(v, c);
      });
      if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
      return CaptureState(std::move(r));
    }
    case 3: {
      auto reader = RecordReader::open(*content, record, inner,
                                       fields_of({"recording_filepaths", "metadata", "started_at_unix_ms", "session_id",
                                                  "offline_id", "params", "stop_reason"}));
      if (!reader) return tl::unexpected(reader.error());
      Stopped s;
      reader->required<std::vector<std::filesystem::path>>("recording_filepaths", s.recording_filepaths, read_paths);
      reader->required<RecordingMetadata>("metadata", s.metadata, [](const Json& v, const ReadContext& c) {
        return read_recording_metadata(v, c);
      });
      reader->required<std::int64_t>("started_at_unix_ms", s.started_at_unix_ms, apis::read_i64);
      reader->optional<std::string>("session_id", s.session_id, apis::read_string);
      reader->optional<std::string>("offline_id", s.offline_id, apis::read_string);
      reader->required<StartRecordingParams>("params", s.params, [](const Json& v, const ReadContext& c) {
        return StartRecordingParams::read(v, c);
      });
      // Optional, in step with the writer, which leaves the key out when no reason is known. A
      // reason that is present has to be one of the listed names.
      reader->optional<StopReason>("stop_reason", s.stop_reason,
                                   [](const Json& v, const ReadContext& c) { return read_stop_reason(v, c); });
      if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
      return CaptureState(std::move(s));
    }
    case 4: {
      auto reader = RecordReader::open(*content, record, inner, fields_of({"message"}));
      if (!reader) return tl::unexpected(reader.error());
      Error e;
      reader->required<std::string>("message", e.message, apis::read_string);
      if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
      return CaptureState(std::move(e));
    }
    default: {
      auto reader = RecordReader::open(*content, record, inner, fields_of({"reason"}));
      if (!reader) return tl::unexpected(reader.error());
      Cancelled c;
      reader->required<std::string>("reason", c.reason, apis::read_string);
      if (auto done = reader->finish(); !done) return tl::unexpected(done.error());
      return CaptureState(std::move(c));
    }
  }
}

std::string capture_state_debug(const CaptureState& state) {
  using namespace capture_state;
  // The states with data are tried one by one; Idle and Stopping fall through to the last line,
  // where the name alone says everything.
  if (const auto* r = std::get_if<Recording>(&state)) {
    return fmt::format(
        "Recording {{ started_at_unix_ms: {}, session_id: {}, offline_id: {}, recording_filepath: {}, params: {} }}",
        r->started_at_unix_ms, debug_opt(r->session_id), debug_opt(r->offline_id), quote_path(r->recording_filepath),
        r->params.debug());
  }
  if (const auto* s = std::get_if<Stopped>(&state)) {
    return fmt::format(
        "Stopped {{ recording_filepaths: {}, metadata: {}, started_at_unix_ms: {}, session_id: {}, offline_id: {}, "
        "params: {}, stop_reason: {} }}",
        debug_paths(s->recording_filepaths), metadata_debug(s->metadata), s->started_at_unix_ms,
        debug_opt(s->session_id), debug_opt(s->offline_id), s->params.debug(),
        debug_opt_with(s->stop_reason, [](StopReason r) { return std::string(stop_reason_name(r)); }));
  }
  if (const auto* e = std::get_if<Error>(&state)) return "Error { message: " + quote(e->message) + " }";
  if (const auto* c = std::get_if<Cancelled>(&state)) return "Cancelled { reason: " + quote(c->reason) + " }";
  return std::string(capture_state_name(state));
}

// ---- errors --------------------------------------------------------------------------
std::string RecordingError::display() const {
  switch (kind_) {
    case Kind::AlreadyRecording: return "A recording session is already in progress.";
    case Kind::NotRecording: return "No recording is currently in progress.";
    case Kind::NoRecordingToSave: return "No recording to save.";
    case Kind::PlatformError: return "Platform error: " + text_;
    case Kind::InvalidParameters: return "Invalid parameters: " + text_;
  }
  // Each listed kind returns from the switch; this line covers a value outside them, so that the
  // function still ends with a return. Leaving out a default lets the compiler warn when a new
  // kind has no case.
  return {};
}

// Names the kind itself, with the text quoted so that its limits stay visible, where display()
// forms a sentence for reading.
std::string RecordingError::debug() const {
  switch (kind_) {
    case Kind::AlreadyRecording: return "AlreadyRecording";
    case Kind::NotRecording: return "NotRecording";
    case Kind::NoRecordingToSave: return "NoRecordingToSave";
    case Kind::PlatformError: return "PlatformError(" + quote(text_) + ")";
    case Kind::InvalidParameters: return "InvalidParameters(" + quote(text_) + ")";
  }
  return {};
}

}  // namespace palvren::recording
