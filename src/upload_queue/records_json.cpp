/*
 * Converts queue items and their errors to and from JSON, with the text helpers this needs.
 * Reading starts at read_stored_item, which hands each member to a reader for its type; a failure
 * travels up as an error text that the caller returns. Writing goes through the to_json overloads,
 * which refuse paths and metadata that are not UTF-8. The two sides are not symmetric: the reader
 * also accepts shapes the writer never produces, such as file_path, segment_paths and an error
 * given as plain text.
 */
#include "upload_queue/records_json.hpp"

#include <algorithm>

#include <limits>

#include <fmt/format.h>

#include "utils/ids.hpp"

namespace palvren::upload_queue {

using apis::Json;
using apis::ReadContext;
using apis::ReadResult;
using apis::RecordReader;

namespace {

// Position is meaning: read_error_type casts the index found here to the enum, and error_type_name
// indexes with the enum value. The order must match UploadQueueErrorType; swapping two names would
// change what stored errors mean.
constexpr std::string_view kErrorTypes[] = {"Defer",   "GeneralError", "FailedToReadRecordingFile",
                                            "UploadRecordingRequestFailed", "Discard", "Expired"};

ReadResult<std::int64_t> read_i64(const Json& value, const ReadContext& ctx) {
  if (value.is_number_integer()) {
    // The JSON library also counts unsigned numbers as integers. 9223372036854775808 is one above
    // the i64 maximum and would turn negative in the conversion, so it is refused here. A number
    // such as 1.0 is a float and fails as a wrong type.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(apis::invalid_value(value, "i64", ctx));
    }
    return value.get<std::int64_t>();
  }
  return tl::unexpected(apis::invalid_type(value, "i64", ctx));
}

ReadResult<std::uint32_t> read_u32(const Json& value, const ReadContext& ctx) {
  auto wide = apis::read_u64(value, ctx);
  if (!wide) return tl::unexpected(std::move(wide.error()));
  // Checked before the cast, which would otherwise wrap: 4294967296 would become 0.
  if (*wide > std::numeric_limits<std::uint32_t>::max()) return tl::unexpected(apis::invalid_value(value, "u32", ctx));
  return static_cast<std::uint32_t>(*wide);
}

// Returns the id rebuilt from its parsed bytes, not the text as read, so different spellings of
// one UUID come out the same. That matters because items are looked up by comparing id strings.
ReadResult<std::string> read_uuid_text(const Json& value, const ReadContext& ctx) {
  auto text = apis::read_string(value, ctx);
  if (!text) return text;
  auto bytes = util::parse_uuid(*text);
  if (!bytes) return tl::unexpected(fmt::format("UUID parsing failed{}", ctx.location()));
  return util::uuid_to_string(*bytes);
}

ReadResult<std::vector<std::string>> read_paths(const Json& value, const ReadContext& ctx) {
  return apis::read_list<std::string>(value, ctx, apis::read_string);
}

// The only key of a one-key object, or an error.
ReadResult<std::pair<std::string, const Json*>> single_key(const Json& value, std::string_view what,
                                                           const ReadContext& ctx) {
  if (!value.is_object() || value.size() != 1) return tl::unexpected(apis::invalid_type(value, what, ctx));
  auto it = value.begin();
  // The pointer leads into `value`, so it must be used while `value` is alive.
  return std::make_pair(it.key(), &it.value());
}

ReadResult<UploadQueueErrorType> read_error_type(const Json& value, const ReadContext& ctx) {
  std::vector<std::string_view> names(std::begin(kErrorTypes), std::end(kErrorTypes));
  auto index = apis::read_enum_index(value, ctx, "UploadQueueErrorType", names);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<UploadQueueErrorType>(*index);
}

// The reason stays a string in the record, but it must be one of kStopReasonNames; any other text
// is an error.
ReadResult<std::string> read_stop_reason_name(const Json& value, const ReadContext& ctx) {
  auto index = apis::read_enum_index(value, ctx, "StopReason", {kStopReasonNames.begin(), kStopReasonNames.end()});
  if (!index) return tl::unexpected(std::move(index.error()));
  return std::string(kStopReasonNames[*index]);
}

// The variant name is the key: {"Segmented": ["a", "b"]} holds a list of paths, {"Consolidated":
// "a"} a single one.
ReadResult<RecordingSource> read_source(const Json& value, const ReadContext& ctx) {
  auto key = single_key(value, "enum RecordingSource", ctx);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto& [name, inner] = *key;
  if (name == "Segmented") {
    auto paths = read_paths(*inner, ctx.member(name));
    if (!paths) return tl::unexpected(std::move(paths.error()));
    return RecordingSource(Segmented{std::move(*paths)});
  }
  if (name == "Consolidated") {
    auto path = apis::read_string(*inner, ctx.member(name));
    if (!path) return tl::unexpected(std::move(path.error()));
    return RecordingSource(Consolidated{std::move(*path)});
  }
  return tl::unexpected(fmt::format("unknown variant `{}`, expected `Segmented` or `Consolidated`{}", name, ctx.location()));
}

// A variant without data is a bare string, "UserSaved"; one with data is an object,
// {"OrphanRecovery": {"stop_reason": ...}}. The wrong form for a variant is refused, so the bare
// string "OrphanRecovery" fails. origin_json writes the same two forms.
ReadResult<UploadOrigin> read_origin(const Json& value, const ReadContext& ctx) {
  if (value.is_string()) {
    if (value.get<std::string>() == "UserSaved") return UploadOrigin(UserSaved{});
    return tl::unexpected(fmt::format("unknown variant, expected `UserSaved` or `OrphanRecovery`{}", ctx.location()));
  }
  auto key = single_key(value, "enum UploadOrigin", ctx);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto& [name, inner] = *key;
  if (name != "OrphanRecovery") {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected `UserSaved` or `OrphanRecovery`{}", name, ctx.location()));
  }
  const ReadContext inner_ctx = ctx.member(name);
  auto r = RecordReader::open(*inner, "OrphanRecovery", inner_ctx, {{{"stop_reason"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  OrphanRecovery origin;
  r->optional("stop_reason", origin.stop_reason, read_stop_reason_name);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return UploadOrigin(origin);
}

// Every member here is optional, so an empty object reads as metadata with nothing set.
ReadResult<RecordingMetadata> read_metadata(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "RecordingMetadata", ctx,
                              {{{"user_set_title"}}, {{"calendar_event_id"}}, {{"user_event_group_id"}}, {{"session_id"}},
                               {{"start_time"}}, {{"end_time"}}, {{"offline_id"}}, {{"final_filename"}}, {{"origin"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  RecordingMetadata m;
  r->optional("user_set_title", m.user_set_title, apis::read_string);
  r->optional("calendar_event_id", m.calendar_event_id, apis::read_string);
  r->optional("user_event_group_id", m.user_event_group_id, apis::read_string);
  r->optional("session_id", m.session_id, apis::read_string);
  r->optional("start_time", m.start_time, apis::read_string);
  r->optional("end_time", m.end_time, apis::read_string);
  r->optional("offline_id", m.offline_id, apis::read_string);
  r->optional("final_filename", m.final_filename, apis::read_string);
  r->optional("origin", m.origin, read_origin);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return m;
}

// In JSON the error sits inside the status, while QueueItem keeps the two in separate fields. This
// carries both from read_status to read_stored_item; `error` is set for Failed alone.
struct ReadStatus {
  UploadStatus status = UploadStatus::Pending;
  std::optional<UploadQueueError> error;
};

// The three states without data are bare strings. "Failed" as a bare string is refused, because a
// failed status has to bring its error along: {"Failed": {"error": ...}}.
ReadResult<ReadStatus> read_status(const Json& value, const ReadContext& ctx) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    if (name == "Pending") return ReadStatus{UploadStatus::Pending, std::nullopt};
    if (name == "Uploading") return ReadStatus{UploadStatus::Uploading, std::nullopt};
    if (name == "Completed") return ReadStatus{UploadStatus::Completed, std::nullopt};
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of `Pending`, `Uploading`, `Failed`, `Completed`{}",
                                      name, ctx.location()));
  }
  auto key = single_key(value, "enum UploadStatus", ctx);
  if (!key) return tl::unexpected(std::move(key.error()));
  const auto& [name, inner] = *key;
  if (name != "Failed") {
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of `Pending`, `Uploading`, `Failed`, `Completed`{}",
                                      name, ctx.location()));
  }
  const ReadContext inner_ctx = ctx.member(name);
  auto r = RecordReader::open(*inner, "Failed", inner_ctx, {{{"error"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  std::optional<UploadQueueError> error;
  apis::Json raw;
  // Taken as raw JSON first, because two shapes are accepted and each is tried below.
  r->required("error", raw, apis::read_any);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  // The record form first, then the plain text of earlier versions.
  if (auto record = read_upload_queue_error(raw, inner_ctx.member("error"))) {
    error = std::move(*record);
  } else if (raw.is_string()) {
    // Plain text carries no type or time, so it becomes a GeneralError that occurred at the moment
    // of reading.
    error = UploadQueueError::from_text(raw.get<std::string>());
  } else {
    return tl::unexpected(std::string("data did not match any variant of untagged enum UploadQueueErrorWrapper"));
  }
  return ReadStatus{UploadStatus::Failed, std::move(error)};
}

Json source_json(const RecordingSource& source) {
  Json j = Json::object();
  if (const auto* s = std::get_if<Segmented>(&source)) {
    j["Segmented"] = s->paths;
  } else {
    j["Consolidated"] = std::get<Consolidated>(source).path;
  }
  return j;
}

// A missing origin is written as null instead of being left out.
Json origin_json(const std::optional<UploadOrigin>& origin) {
  if (!origin) return nullptr;
  if (std::holds_alternative<UserSaved>(*origin)) return "UserSaved";
  Json inner = Json::object();
  inner["stop_reason"] = apis::or_null(std::get<OrphanRecovery>(*origin).stop_reason);
  Json j = Json::object();
  j["OrphanRecovery"] = std::move(inner);
  return j;
}

Json metadata_json(const RecordingMetadata& m) {
  Json j = Json::object();
  j["user_set_title"] = apis::or_null(m.user_set_title);
  j["calendar_event_id"] = apis::or_null(m.calendar_event_id);
  j["user_event_group_id"] = apis::or_null(m.user_event_group_id);
  j["session_id"] = apis::or_null(m.session_id);
  j["start_time"] = apis::or_null(m.start_time);
  j["end_time"] = apis::or_null(m.end_time);
  j["offline_id"] = apis::or_null(m.offline_id);
  j["final_filename"] = apis::or_null(m.final_filename);
  j["origin"] = origin_json(m.origin);
  return j;
}

Json status_json(const QueueItem& item) {
  if (item.status != UploadStatus::Failed) return std::string(status_name(item.status));
  Json inner = Json::object();
  // read_status requires an error for Failed, so an item without one gets a record with an empty
  // reason and the current time; otherwise the stored item could not be read back.
  inner["error"] = to_json(item.error.value_or(UploadQueueError::from_text("")));
  Json j = Json::object();
  j["Failed"] = std::move(inner);
  return j;
}

// Tells whether the listed text fields that are set are valid UTF-8. By default the JSON library
// throws when it dumps invalid UTF-8, so a new text field in RecordingMetadata belongs in this
// list too.
bool metadata_is_utf8(const RecordingMetadata& m) {
  for (const auto* field : {&m.user_set_title, &m.calendar_event_id, &m.user_event_group_id, &m.session_id,
                            &m.start_time, &m.end_time, &m.offline_id, &m.final_filename}) {
    if (*field && !is_valid_utf8(**field)) return false;
  }
  return true;
}

}  // namespace

std::string_view error_type_name(UploadQueueErrorType type) { return kErrorTypes[static_cast<std::size_t>(type)]; }

std::string_view status_name(UploadStatus status) {
  switch (status) {
    case UploadStatus::Pending: return "Pending";
    case UploadStatus::Uploading: return "Uploading";
    case UploadStatus::Completed: return "Completed";
    case UploadStatus::Failed: return "Failed";
  }
  // Reached just for a value outside the enumerators; the switch covers the four named states.
  return "Pending";
}

// Strict check: besides the byte pattern it decodes each code point and refuses overlong forms,
// surrogates and values above 0x10FFFF. `n` counts the bytes after the lead byte. E2 82 AC has n =
// 2 and builds 0x2, 0x82, 0x20AC, which passes. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte. For E2 82 at the end of a two-byte text that
    // is 2, not below the size, so the cut-off sequence is refused before reading past the end.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest code point, which rules out longer spellings of short ones: C0 80
    // decodes to 0 with n = 1 and fails. ED A0 80 decodes to 0xD800, a surrogate, and fails too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Gives both kinds of source as a list. A consolidated source yields exactly one entry, even when
// its path is empty, so callers cannot take a non-empty list as proof of a usable path.
std::vector<std::string> source_paths(const RecordingSource& source) {
  if (const auto* c = std::get_if<Consolidated>(&source)) return {c->path};
  return std::get<Segmented>(source).paths;
}

bool source_paths_are_utf8(const RecordingSource& source) {
  const auto paths = source_paths(source);
  return std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return is_valid_utf8(p); });
}

Json to_json(const UploadQueueError& error) {
  Json j = Json::object();
  j["error_type"] = std::string(error_type_name(error.error_type));
  j["error_reason"] = error.error_reason;
  j["occurred_at"] = error.occurred_at;
  j["resolved_session_id"] = apis::or_null(error.resolved_session_id);
  return j;
}

tl::expected<Json, std::string> to_json(const QueueItem& item) {
  // Both checks run before anything is built, so bad text becomes an error naming the item rather
  // than an exception when the JSON is dumped.
  if (!source_paths_are_utf8(item.source)) {
    return tl::unexpected(fmt::format("path of item {} is not valid UTF-8", item.id));
  }
  if (!metadata_is_utf8(item.metadata)) return tl::unexpected(fmt::format("metadata of item {} is not valid UTF-8", item.id));
  Json j = Json::object();
  j["id"] = item.id;
  j["status"] = status_json(item);
  j["source"] = source_json(item.source);
  j["metadata"] = metadata_json(item.metadata);
  j["created_at"] = item.created_at;
  j["retry_count"] = item.retry_count;
  j["recording_uploaded"] = item.recording_uploaded;
  // From here on, unset members are left out rather than written as null. read_stored_item reads
  // them as optional or with an empty default, so leaving them out loses nothing.
  if (item.recording_id) j["recording_id"] = *item.recording_id;
  if (item.sign_in) j["sign_in"] = *item.sign_in;
  if (item.user_id) j["user_id"] = *item.user_id;
  if (!item.missing_audio.empty()) {
    Json missing = Json::array();
    for (const auto& m : item.missing_audio) {
      missing.push_back(Json{{"at_ms", m.at_ms}, {"duration_ms", m.duration_ms}, {"silent", m.silent}});
    }
    j["missing_audio"] = std::move(missing);
  }
  return j;
}

// All or nothing: one item that cannot be written fails the whole list, so a caller never gets a
// list with items silently dropped.
tl::expected<Json, std::string> to_json(const std::vector<QueueItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    auto j = to_json(item);
    if (!j) return tl::unexpected(std::move(j.error()));
    out.push_back(std::move(*j));
  }
  return out;
}

// The stored form of each item plus frames_pending, which read_stored_item does not list among its
// members.
tl::expected<Json, std::string> to_json(const std::vector<FrontendQueueItem>& items) {
  Json out = Json::array();
  for (const auto& f : items) {
    auto j = to_json(f.item);
    if (!j) return tl::unexpected(std::move(j.error()));
    (*j)["frames_pending"] = f.frames_pending;
    out.push_back(std::move(*j));
  }
  return out;
}

// Needs type, reason and time; the session id may be missing. read_status relies on this failing
// for plain text before it tries the text form.
ReadResult<UploadQueueError> read_upload_queue_error(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "UploadQueueError", ctx,
                              {{{"error_type"}}, {{"error_reason"}}, {{"occurred_at"}}, {{"resolved_session_id"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  UploadQueueError e;
  r->required("error_type", e.error_type, read_error_type);
  r->required("error_reason", e.error_reason, apis::read_string);
  r->required("occurred_at", e.occurred_at, read_i64);
  r->optional("resolved_session_id", e.resolved_session_id, apis::read_string);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return e;
}

ReadResult<MissingAudio> read_missing_audio(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "MissingAudio", ctx, {{{"at_ms"}}, {{"duration_ms"}}, {{"silent"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  MissingAudio m;
  r->required("at_ms", m.at_ms, read_i64);
  r->required("duration_ms", m.duration_ms, read_i64);
  // An entry without `silent` counts as silent.
  r->with_default("silent", m.silent, apis::read_bool, true);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return m;
}

ReadResult<std::vector<MissingAudio>> read_missing_audio_list(const Json& value, const ReadContext& ctx) {
  return apis::read_list<MissingAudio>(value, ctx, read_missing_audio);
}

// Reads one stored item in any accepted shape. Id, status, metadata and creation time are
// required; the rest may be absent and fall back to defaults, such as a retry count of 0. The
// result has a source in every case, chosen below.
ReadResult<QueueItem> read_stored_item(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "LegacyQueueItem", ctx,
                              {{{"id"}}, {{"status"}}, {{"source"}}, {{"file_path"}}, {{"segment_paths"}}, {{"metadata"}},
                               {{"created_at"}}, {{"retry_count"}}, {{"recording_uploaded"}}, {{"recording_id"}},
                               {{"user_id"}}, {{"sign_in"}}, {{"missing_audio"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  QueueItem item;
  ReadStatus status;
  std::optional<RecordingSource> source;
  std::optional<std::string> file_path;
  std::vector<std::string> segment_paths;
  r->required("id", item.id, read_uuid_text);
  r->required("status", status, read_status);
  r->optional("source", source, read_source);
  r->optional("file_path", file_path, apis::read_string);
  r->with_default("segment_paths", segment_paths, read_paths, {});
  r->required("metadata", item.metadata, read_metadata);
  r->required("created_at", item.created_at, read_i64);
  r->with_default("retry_count", item.retry_count, read_u32, 0u);
  r->with_default("recording_uploaded", item.recording_uploaded, apis::read_bool, false);
  r->optional("recording_id", item.recording_id, apis::read_string);
  r->optional("user_id", item.user_id, apis::read_string);
  r->optional("sign_in", item.sign_in, apis::read_string);
  r->with_default("missing_audio", item.missing_audio, read_missing_audio_list, {});
  // Nothing that was read is used until finish() succeeds.
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  item.status = status.status;
  item.error = std::move(status.error);
  // The first one present wins: source, then segment_paths, then file_path. With segment_paths
  // ["a", "b"] and file_path "c" but no source, the item is Segmented with a and b, and c is
  // ignored. With none of them it becomes Consolidated with an empty path.
  if (source) {
    item.source = std::move(*source);
  } else if (!segment_paths.empty()) {
    item.source = Segmented{std::move(segment_paths)};
  } else {
    item.source = Consolidated{file_path.value_or("")};
  }
  return item;
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quote(*value)) : std::string("None");
}

std::string debug_error(const UploadQueueError& e) {
  return fmt::format("UploadQueueError {{ error_type: {}, error_reason: {}, occurred_at: {}, resolved_session_id: {} }}",
                     error_type_name(e.error_type), debug_quote(e.error_reason), e.occurred_at,
                     debug_optional(e.resolved_session_id));
}

// Lets the JSON dump do the quoting and escaping, so a"b becomes "a\"b". Invalid UTF-8 is replaced
// with U+FFFD instead of throwing, so text of any kind can be passed.
std::string debug_quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Dumps with replacement and parses the result, which cleans strings and object keys at every
// depth. Numbers JSON cannot express, NaN and infinity, come back as null.
Json to_utf8_json(const Json& value) {
  return Json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace palvren::upload_queue
