#pragma once
// One calendar meeting of the signed-in user ("/user-event-groups"). Read
// with snake_case keys or (all but calendar_event_id) camelCase keys;
// written with snake_case keys, every key present.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "apis/datetime.hpp"
#include "apis/json_reader.hpp"

namespace palvren::apis {

enum class AttendeeResponseStatus { Accepted, Declined, Tentative };
// "accepted", "declined", "tentative".
std::string_view to_json_text(AttendeeResponseStatus status);
// "Accepted", "Declined", "Tentative".
std::string_view display_name(AttendeeResponseStatus status);

// "Untitled Meeting": the title of a record that has none.
std::string untitled_meeting_title();

struct UserEventGroup {
  std::string id;
  std::string title;
  bool opt_in = false;
  UtcTime start_time{};
  UtcTime end_time{};
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> meeting_platform;  // free text
  std::vector<std::optional<std::string>> meeting_links;
  std::int32_t attendee_count = 0;
  std::optional<std::vector<AttendeeResponseStatus>> user_response_status;

  bool operator==(const UserEventGroup&) const = default;
};

ReadResult<UserEventGroup> read_user_event_group(const Json& value, const ReadContext& ctx);
ReadResult<UserEventGroup> user_event_group_from_json(const nlohmann::json& value);
// null: no record; anything else must read.
ReadResult<std::optional<UserEventGroup>> optional_user_event_group_from_json(const nlohmann::json& value);
// The backend list: one bad record fails the whole list.
ReadResult<std::vector<UserEventGroup>> parse_user_event_groups(std::string_view text);

Json to_json(const UserEventGroup& group);

// For log lines: every field but the title, which never reaches a log.
// "UserEventGroup { id: \"g1\", opt_in: true, start_time: 2025-...Z, ..., .. }"
std::string to_debug_string(const UserEventGroup& group);
std::string to_debug_string(const std::vector<UserEventGroup>& groups);

}  // namespace palvren::apis
