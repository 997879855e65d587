#pragma once
// Records of a backend session: its state, platform and processing status
// as the session lookup returns them, and the title-update body.

#include <optional>
#include <string>
#include <string_view>

#include "apis/json_reader.hpp"

namespace palvren::apis {

enum class SessionState { Cancelled, Error, HipaaCancelled, Pending, Active, Ended, Manual, Uploaded };
// The display text: "Cancelled", "HipaaCancelled", ...
std::string_view display_name(SessionState state);
// "cancelled", "hipaa_cancelled", ...
std::string_view to_json_text(SessionState state);

// Any text but the six known ones reads as Other.
enum class MeetingPlatform { Zoom, Meet, Teams, Webex, Mobile, Desktop, Other };

enum class SessionProcessingStatus { Pending, Completed, Errored };

struct GetSessionResp {
  MeetingPlatform meeting_platform = MeetingPlatform::Other;
  bool opt_out = false;
  SessionState state = SessionState::Pending;
  std::optional<SessionProcessingStatus> processing_status;
  bool operator==(const GetSessionResp&) const = default;
};

// The whole reply body: an object, or the four values as an array.
ReadResult<GetSessionResp> parse_get_session_resp(std::string_view body);
ReadResult<GetSessionResp> read_get_session_resp(const Json& value, const ReadContext& ctx);

ReadResult<SessionState> read_session_state(const Json& value, const ReadContext& ctx = {});
ReadResult<MeetingPlatform> read_meeting_platform(const Json& value, const ReadContext& ctx = {});
ReadResult<SessionProcessingStatus> read_session_processing_status(const Json& value, const ReadContext& ctx = {});

// Body of the title update.
struct UpdateSessionTitleReq {
  std::string_view title;
};
// {"title":"..."}: compact, UTF-8 kept as it is.
std::string to_json_text(const UpdateSessionTitleReq& request);

}  // namespace palvren::apis
