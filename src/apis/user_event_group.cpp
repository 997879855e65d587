/*
 * Converts event groups between JSON, UserEventGroup and log text. The entry points differ in what
 * they take: one JSON value, a value that may be null, or a whole text with a list; all of them
 * end in read_user_event_group. That function turns an array into a record, opens it and reads
 * each field with one of the Reader constants above it. to_json writes the group back under the
 * snake_case keys, which the reader accepts as well.
 */
#include "apis/user_event_group.hpp"

#include <fmt/format.h>

namespace palvren::apis {
namespace {

constexpr std::string_view kRecord = "struct UserEventGroup";
// The order must agree with the enumerator values, since read_status casts an index to the enum
// and to_json_text does the reverse.
const std::vector<std::string_view> kStatusTexts = {"accepted", "declined", "tentative"};
// Position gives the meaning in the array form: the third value is opt_in, the last
// user_response_status. Reordering changes how arrays are read.
const std::vector<std::string_view> kSequenceKeys = {"id",         "title",         "opt_in",        "start_time",
                                                     "end_time",   "calendar_event_id", "meeting_platform",
                                                     "meeting_links", "attendee_count", "user_response_status"};

ReadResult<AttendeeResponseStatus> read_status(const Json& value, const ReadContext& ctx) {
  auto index = read_enum_index(value, ctx, "AttendeeResponseStatus", kStatusTexts);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<AttendeeResponseStatus>(*index);
}

const Reader<std::string> kString = read_string;
const Reader<bool> kBool = read_bool;
const Reader<std::int32_t> kI32 = read_i32;
const Reader<UtcTime> kTime = [](const Json& v, const ReadContext& c) { return deserialize_datetime(v, c); };
// A null link is kept as an empty optional, so the list keeps its length and order.
const Reader<std::vector<std::optional<std::string>>> kLinks = [](const Json& v, const ReadContext& c) {
  return read_list<std::optional<std::string>>(v, c, nullable<std::string>(read_string));
};
const Reader<std::vector<AttendeeResponseStatus>> kStatuses = [](const Json& v, const ReadContext& c) {
  return read_list<AttendeeResponseStatus>(v, c, read_status);
};



}  // namespace

std::string_view to_json_text(AttendeeResponseStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

std::string_view display_name(AttendeeResponseStatus status) {
  switch (status) {
    case AttendeeResponseStatus::Accepted: return "Accepted";
    case AttendeeResponseStatus::Declined: return "Declined";
    case AttendeeResponseStatus::Tentative: return "Tentative";
  }
  // Reached by a value that none of the cases names; without it the function could run off its
  // end, which is undefined.
  return "Accepted";
}

std::string untitled_meeting_title() { return "Untitled Meeting"; }

ReadResult<UserEventGroup> read_user_event_group(const Json& value, const ReadContext& ctx) {
  // The converted record lives here, outside the if, so that object stays valid while r reads it.
  Json from_sequence;
  const Json* object = &value;
  if (value.is_array()) {
    auto converted = sequence_as_record(value, kRecord, kSequenceKeys);
    if (!converted) return tl::unexpected(std::move(converted.error()));
    from_sequence = std::move(*converted);
    object = &from_sequence;
  }
  // Where two keys stand together, either spelling is accepted, such as opt_in or optIn; the read
  // calls below use the first one. id, title and calendar_event_id have a single spelling.
  auto r = RecordReader::open(*object, kRecord, ctx,
                              {{{"id"}},
                               {{"title"}},
                               {{"opt_in", "optIn"}},
                               {{"start_time", "startTime"}},
                               {{"end_time", "endTime"}},
                               {{"calendar_event_id"}},
                               {{"meeting_platform", "meetingPlatform"}},
                               {{"meeting_links", "meetingLinks"}},
                               {{"attendee_count", "attendeeCount"}},
                               {{"user_response_status", "userResponseStatus"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  UserEventGroup g;
  r->required("id", g.id, kString);
  // A group without a title becomes "Untitled Meeting" and is not refused.
  r->with_default("title", g.title, kString, untitled_meeting_title());
  r->required("opt_in", g.opt_in, kBool);
  r->required("start_time", g.start_time, kTime);
  r->required("end_time", g.end_time, kTime);
  r->optional("calendar_event_id", g.calendar_event_id, kString);
  r->optional("meeting_platform", g.meeting_platform, kString);
  r->required("meeting_links", g.meeting_links, kLinks);
  r->required("attendee_count", g.attendee_count, kI32);
  r->optional("user_response_status", g.user_response_status, kStatuses);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return g;
}

ReadResult<UserEventGroup> user_event_group_from_json(const nlohmann::json& value) {
  return read_value<UserEventGroup>(value, read_user_event_group);
}

// null is a good result with no group in it; a malformed group is an error. Callers must test the
// outer result before the inner optional.
ReadResult<std::optional<UserEventGroup>> optional_user_event_group_from_json(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<UserEventGroup>{};
  auto g = user_event_group_from_json(value);
  if (!g) return tl::unexpected(std::move(g.error()));
  return std::optional<UserEventGroup>(std::move(*g));
}

ReadResult<std::vector<UserEventGroup>> parse_user_event_groups(std::string_view text) {
  return read_document<std::vector<UserEventGroup>>(text, [](const Json& v, const ReadContext& c) {
    return read_list<UserEventGroup>(v, c, read_user_event_group);
  });
}

// Absent optionals are written as null, so all ten keys appear in every output. Times go out
// through format_datetime, statuses as their lower-case JSON texts.
Json to_json(const UserEventGroup& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["title"] = g.title;
  j["opt_in"] = g.opt_in;
  j["start_time"] = format_datetime(g.start_time);
  j["end_time"] = format_datetime(g.end_time);
  j["calendar_event_id"] = or_null(g.calendar_event_id);
  j["meeting_platform"] = or_null(g.meeting_platform);
  Json links = Json::array();
  for (const auto& l : g.meeting_links) links.push_back(or_null(l));
  j["meeting_links"] = std::move(links);
  j["attendee_count"] = g.attendee_count;
  // An absent list gives null, an empty one gives []: the two stay distinct.
  if (g.user_response_status) {
    Json statuses = Json::array();
    for (auto s : *g.user_response_status) statuses.push_back(std::string(to_json_text(s)));
    j["user_response_status"] = std::move(statuses);
  } else {
    j["user_response_status"] = nullptr;
  }
  return j;
}

std::string to_debug_string(const UserEventGroup& g) {
  // Meeting links can carry a join secret and these lines reach support
  // archives: only their number is written.
  const std::string links = fmt::format("{} link(s)", g.meeting_links.size());
  std::string statuses = "None";
  // Accepted and Declined give "Some([Accepted, Declined])", an empty list gives "Some([])", and
  // an absent one stays "None".
  if (g.user_response_status) {
    std::string inner;
    for (std::size_t i = 0; i < g.user_response_status->size(); ++i) {
      inner += fmt::format("{}{}", i == 0 ? "" : ", ", display_name((*g.user_response_status)[i]));
    }
    statuses = fmt::format("Some([{}])", inner);
  }
  return fmt::format(
      "UserEventGroup {{ id: {:?}, opt_in: {}, start_time: {}, end_time: {}, calendar_event_id: {}, "
      "meeting_platform: {}, meeting_links: {}, attendee_count: {}, user_response_status: {}, .. }}",
      g.id, g.opt_in, format_datetime(g.start_time), format_datetime(g.end_time), debug_optional(g.calendar_event_id),
      debug_optional(g.meeting_platform), links, g.attendee_count, statuses);
}

// Each group is written by the function above, so what that leaves out is missing here too; no
// groups give "[]".
std::string to_debug_string(const std::vector<UserEventGroup>& groups) {
  std::string out = "[";
  for (std::size_t i = 0; i < groups.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", to_debug_string(groups[i]));
  return out + "]";
}

}  // namespace palvren::apis
