/*
 * Converts notification payloads and the page's event records between JSON and C++ structs, and
 * renders them as text for logs. Writing puts all twelve data keys in the object, with null for
 * absent values. Reading takes an object, or for all but CardEventPayload also an array, which is
 * first turned into an object and passed to the same read function again, so the field rules exist
 * once. Failures come back as ReadResult errors, not exceptions thrown here. The text tables are
 * indexed by enum value and the positional keys by array position, so their order matters.
 */
#include "notifications/payload.hpp"

#include <array>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace palvren::notifications {
namespace {

// Indexed by the numeric value of NotificationType, so the entries must stay in the enum's
// declaration order. A new kind needs an entry here and in kTypeDebug, and both array sizes
// raised. These texts are also the last part of the page route built by notification_route and the
// fallback card id.
constexpr std::array<std::string_view, 5> kTypeTexts = {"meeting-detected", "report-ready", "join-and-start-meeting",
                                                       "meeting-end-detected", "no-microphone-detected"};
constexpr std::array<std::string_view, 5> kTypeDebug = {"MeetingDetected", "ReportReady", "JoinAndStartMeeting",
                                                       "MeetingEndDetected", "NoMicrophoneDetected"};
// Position i names element i of the positional array form, so reordering these keys changes what
// such an array means. The same twelve names appear in to_json and in the field list of read; a
// new key has to go into all three.
constexpr std::array<std::string_view, 12> kDataKeys = {
    "id",           "meeting_name", "platform",      "platform_display_name", "detected_platform",
    "start_time_iso", "end_time_iso", "opt_in",      "meeting_links",          "detached_app",
    "user_event_group", "is_current_recording_active"};
constexpr std::string_view kDataRecord = "struct InteractiveNotificationPayloadData";

// Wraps each key as a field with a single name. The views are stored as they are, so the keys must
// outlive the fields; the callers here pass string literals, which do.
std::vector<apis::RecordReader::Field> fields_of(std::initializer_list<std::string_view> keys) {
  std::vector<apis::RecordReader::Field> out;
  for (std::string_view key : keys) out.push_back({{key}});
  return out;
}

// A null link is a valid list element and becomes an empty optional, so ["a", null] keeps two
// entries. Any other value has to pass read_string, and its error ends the read.
apis::ReadResult<std::optional<std::string>> read_link(const apis::Json& v, const apis::ReadContext& c) {
  if (v.is_null()) return std::optional<std::string>{};
  auto text = apis::read_string(v, c);
  if (!text) return tl::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

apis::ReadResult<std::uint32_t> read_u32(const apis::Json& v, const apis::ReadContext& c) {
  auto n = apis::read_u64(v, c);
  if (!n) return tl::unexpected(std::move(n.error()));
  // Checked before the cast, which would otherwise wrap: 4294967295 is accepted, while 4294967296
  // fails instead of becoming 0.
  if (*n > 0xffffffffULL) return tl::unexpected(apis::invalid_value(v, "u32", c));
  return static_cast<std::uint32_t>(*n);
}

std::string debug_text(const std::optional<std::string>& v) { return apis::debug_optional(v); }

// Keeps three cases apart: no list gives None, an empty list gives Some([]), and a null entry
// inside a list appears as its own element, separated by a comma and a space.
std::string debug_links(const std::optional<std::vector<std::optional<std::string>>>& links) {
  if (!links) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < links->size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text((*links)[i]);
  }
  return out + "])";
}

}  // namespace

// The value must be one of the declared enumerators; the array index is not range-checked.
std::string_view notification_type_text(NotificationType type) { return kTypeTexts[static_cast<std::size_t>(type)]; }
std::string_view notification_type_debug(NotificationType type) { return kTypeDebug[static_cast<std::size_t>(type)]; }

apis::ReadResult<NotificationType> read_notification_type(const apis::Json& value, const apis::ReadContext& ctx) {
  const std::vector<std::string_view> texts(kTypeTexts.begin(), kTypeTexts.end());
  auto index = apis::read_enum_index(value, ctx, "NotificationType", texts);
  if (!index) return tl::unexpected(std::move(index.error()));
  // The index refers to kTypeTexts, which follows the enum's order, so the cast gives the matching
  // enumerator: "report-ready" is index 1 and becomes ReportReady.
  return static_cast<NotificationType>(*index);
}

std::string rfc3339_utc(apis::UtcTime time, bool fraction) {
  // Floor, not truncation, keeps the remainder non-negative for times before 1970 too: a quarter
  // second before the epoch gives second -1 and 750000000 nanoseconds. It also gives the formatter
  // whole seconds, so %S prints no fraction of its own.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (fraction) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
    // Padded to nine digits, because the position of a digit carries its value: 5000000 ns has to
    // be written .005000000, not .5000000.
    out += fmt::format(".{:09d}", nanos);
  }
  return out + "+00:00";
}

// ---- data record ----------------------------------------------------------------

apis::Json InteractiveNotificationPayloadData::to_json() const {
  apis::Json out = apis::Json::object();
  out["id"] = apis::or_null(id);
  out["meeting_name"] = apis::or_null(meeting_name);
  out["platform"] = apis::or_null(platform);
  out["platform_display_name"] = apis::or_null(platform_display_name);
  out["detected_platform"] = apis::or_null(detected_platform);
  out["start_time_iso"] = apis::or_null(start_time_iso);
  out["end_time_iso"] = apis::or_null(end_time_iso);
  out["opt_in"] = apis::or_null(opt_in);
  // An absent list is written as null and an empty one as [], so the two stay distinct when read
  // back. Absent links inside the list become null elements, the form read_link accepts.
  if (meeting_links) {
    apis::Json links = apis::Json::array();
    for (const auto& link : *meeting_links) links.push_back(apis::or_null(link));
    out["meeting_links"] = std::move(links);
  } else {
    out["meeting_links"] = nullptr;
  }
  out["detached_app"] = apis::or_null(detached_app);
  out["user_event_group"] = user_event_group ? apis::to_json(*user_event_group) : apis::Json(nullptr);
  // The one data field that is not optional, so it is written as true or false and never as null.
  out["is_current_recording_active"] = is_current_recording_active;
  return out;
}

apis::ReadResult<InteractiveNotificationPayloadData> InteractiveNotificationPayloadData::read(
    const apis::Json& value, const apis::ReadContext& ctx) {
  // Only 11 or 12 elements are accepted. The bounds check also keeps kDataKeys[i] in range in the
  // loop below. With 11, is_current_recording_active is left out of the object and gets its
  // default.
  if (value.is_array()) {
    // The positional form may leave out the last position (false).
    if (value.size() < kDataKeys.size() - 1 || value.size() > kDataKeys.size()) {
      return tl::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.size(), kDataRecord,
                                        kDataKeys.size()));
    }
    apis::Json object = apis::Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kDataKeys[i])] = value[i];
    // The value is now an object, so this second call skips the array branch and the recursion
    // ends after one step.
    return read(object, ctx);
  }
  // Lists the keys the reader is told about; the calls below then bind each one to a member. Keep
  // both in step when a field is added.
  auto reader = apis::RecordReader::open(
      value, "InteractiveNotificationPayloadData", ctx,
      fields_of({"id", "meeting_name", "platform", "platform_display_name", "detected_platform", "start_time_iso",
                 "end_time_iso", "opt_in", "meeting_links", "detached_app", "user_event_group",
                 "is_current_recording_active"}));
  if (!reader) return tl::unexpected(std::move(reader.error()));
  InteractiveNotificationPayloadData out;
  reader->optional<std::string>("id", out.id, apis::read_string);
  reader->optional<std::string>("meeting_name", out.meeting_name, apis::read_string);
  reader->optional<std::string>("platform", out.platform, apis::read_string);
  reader->optional<std::string>("platform_display_name", out.platform_display_name, apis::read_string);
  reader->optional<std::string>("detected_platform", out.detected_platform, apis::read_string);
  reader->optional<std::string>("start_time_iso", out.start_time_iso, apis::read_string);
  reader->optional<std::string>("end_time_iso", out.end_time_iso, apis::read_string);
  reader->optional<bool>("opt_in", out.opt_in, apis::read_bool);
  reader->optional<std::vector<std::optional<std::string>>>(
      "meeting_links", out.meeting_links,
      [](const apis::Json& v, const apis::ReadContext& c) {
        return apis::read_list<std::optional<std::string>>(v, c, read_link);
      });
  reader->optional<std::string>("detached_app", out.detached_app, apis::read_string);
  reader->optional<apis::UserEventGroup>("user_event_group", out.user_event_group, apis::read_user_event_group);
  // Unlike the optional fields above, a missing key here has a definite value, false, which is
  // what makes the 11-element array form possible.
  reader->with_default<bool>("is_current_recording_active", out.is_current_recording_active, apis::read_bool, false);
  // The field calls above are not checked one by one; finish() gives the verdict for the whole
  // record, and out is returned only when it succeeds. queued_at and detection_key stay empty.
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

// With with_links false, the meeting_links part is dropped entirely and the event group is cut
// down to its id, because the group's full text would bring its links back in. Callers that write
// to the log should pass false, as show_interactive does.
std::string InteractiveNotificationPayloadData::debug_string(bool with_links) const {
  std::string group = "None";
  if (user_event_group) {
    if (with_links) {
      group = "Some(" + apis::to_debug_string(*user_event_group) + ")";
    } else {
      group = fmt::format("Some(UserEventGroup {{ id: \"{}\", .. }})", user_event_group->id);
    }
  }
  std::string out = fmt::format(
      "InteractiveNotificationPayloadData {{ id: {}, meeting_name: {}, platform: {}, platform_display_name: {}, "
      "detected_platform: {}, start_time_iso: {}, end_time_iso: {}, opt_in: {}, ",
      debug_text(id), debug_text(meeting_name), debug_text(platform), debug_text(platform_display_name),
      debug_text(detected_platform), debug_text(start_time_iso), debug_text(end_time_iso),
      opt_in ? fmt::format("Some({})", *opt_in) : std::string("None"));
  if (with_links) out += fmt::format("meeting_links: {}, ", debug_links(meeting_links));
  // queued_at appears here although it is not in the JSON, which makes the waiting time visible in
  // logs. detection_key is in neither.
  out += fmt::format("detached_app: {}, user_event_group: {}, is_current_recording_active: {}, queued_at: {} }}",
                     debug_text(detached_app), group, is_current_recording_active,
                     queued_at ? "Some(" + rfc3339_utc(*queued_at, true) + ")" : std::string("None"));
  return out;
}

// ---- payload ------------------------------------------------------------------------

apis::Json InteractiveNotificationPayload::to_json() const {
  apis::Json out = apis::Json::object();
  out["type"] = std::string(notification_type_text(notification_type));
  out["data"] = data.to_json();
  return out;
}


// Accepts [type, data] by turning it into an object first. Since data is read by its own read
// function, the inner value may be positional too, whatever form the outer one has.
apis::ReadResult<InteractiveNotificationPayload> InteractiveNotificationPayload::read(const apis::Json& value,
                                                                                    const apis::ReadContext& ctx) {
  if (value.is_array()) {
    auto object = apis::sequence_as_record(value, "struct InteractiveNotificationPayload", {"type", "data"});
    if (!object) return tl::unexpected(std::move(object.error()));
    return read(*object, ctx);
  }
  auto reader = apis::RecordReader::open(value, "InteractiveNotificationPayload", ctx, fields_of({"type", "data"}));
  if (!reader) return tl::unexpected(std::move(reader.error()));
  InteractiveNotificationPayload out;
  // Both keys are required. The MeetingDetected default of notification_type is therefore never
  // returned in place of a missing type.
  reader->required<NotificationType>("type", out.notification_type, read_notification_type);
  reader->required<InteractiveNotificationPayloadData>("data", out.data, InteractiveNotificationPayloadData::read);
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

std::string InteractiveNotificationPayload::debug_string(bool with_links) const {
  return fmt::format("InteractiveNotificationPayload {{ notification_type: {}, data: {} }}",
                     notification_type_debug(notification_type), data.debug_string(with_links));
}

// ---- page records -----------------------------------------------------------------------

apis::ReadResult<CardEventPayload> CardEventPayload::read(const apis::Json& value, const apis::ReadContext& ctx) {
  // There is no positional branch here, unlike in the other records: the value goes to the reader
  // as it came.
  auto reader = apis::RecordReader::open(value, "CardEventPayload", ctx, fields_of({"id"}));
  if (!reader) return tl::unexpected(std::move(reader.error()));
  CardEventPayload out;
  reader->required<std::string>("id", out.id, apis::read_string);
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

apis::ReadResult<UiReadyEventPayload> UiReadyEventPayload::read(const apis::Json& value,
                                                              const apis::ReadContext& ctx) {
  if (value.is_array()) {
    auto object = apis::sequence_as_record(value, "struct UiReadyEventPayload", {"id", "width", "height"});
    if (!object) return tl::unexpected(std::move(object.error()));
    return read(*object, ctx);
  }
  auto reader = apis::RecordReader::open(value, "UiReadyEventPayload", ctx, fields_of({"id", "width", "height"}));
  if (!reader) return tl::unexpected(std::move(reader.error()));
  UiReadyEventPayload out;
  reader->required<std::string>("id", out.id, apis::read_string);
  // The size may be missing, and then stays empty rather than 0; a given number must fit in 32
  // bits.
  reader->optional<std::uint32_t>("width", out.width, read_u32);
  reader->optional<std::uint32_t>("height", out.height, read_u32);
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

apis::ReadResult<ResizePayload> ResizePayload::read(const apis::Json& value, const apis::ReadContext& ctx) {
  if (value.is_array()) {
    auto object = apis::sequence_as_record(value, "struct ResizePayload", {"id", "width", "height"});
    if (!object) return tl::unexpected(std::move(object.error()));
    return read(*object, ctx);
  }
  auto reader = apis::RecordReader::open(value, "ResizePayload", ctx, fields_of({"id", "width", "height"}));
  if (!reader) return tl::unexpected(std::move(reader.error()));
  ResizePayload out;
  reader->required<std::string>("id", out.id, apis::read_string);
  // Here the size is required, since resize_interactive needs both numbers to size the window.
  reader->required<std::uint32_t>("width", out.width, read_u32);
  reader->required<std::uint32_t>("height", out.height, read_u32);
  if (auto done = reader->finish(); !done) return tl::unexpected(std::move(done.error()));
  return out;
}

std::string card_id(const InteractiveNotificationPayload& payload) {
  // Cards without an id of their own share the text of their kind: a MeetingDetected payload with
  // no id is named "meeting-detected".
  if (payload.data.id) return *payload.data.id;
  return std::string(notification_type_text(payload.notification_type));
}

// Takes the state by reference and does no locking, so a caller that passes the manager's current
// and queue must hold its mutex. The whole queue is searched, not just its front.
bool has_pending_meeting_detected(const std::optional<InteractiveNotificationPayload>& current,
                                  const std::deque<InteractiveNotificationPayload>& queue, std::string_view app_id) {
  auto matches = [&](const InteractiveNotificationPayload& p) {
    // A payload without detected_platform never matches, not even an empty app_id.
    return p.notification_type == NotificationType::MeetingDetected && p.data.detected_platform &&
           *p.data.detected_platform == app_id;
  };
  if (current && matches(*current)) return true;
  for (const auto& p : queue) {
    if (matches(p)) return true;
  }
  return false;
}

}  // namespace palvren::notifications
