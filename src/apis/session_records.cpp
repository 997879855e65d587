/*
 * Reads the state, platform and processing status of a session from JSON, and writes states and
 * titles back out. Text tables link JSON and enums: read_enum finds a text's index and casts it,
 * while the text functions index the tables by enum value. read_get_session_resp accepts two
 * shapes and brings the array form into record form first, so one set of field calls serves both.
 */
#include "apis/session_records.hpp"

namespace palvren::apis {
namespace {

// Same order as SessionState: HipaaCancelled is value 2 and finds "hipaa_cancelled" at index 2. A
// new state goes at the same position in the enum and in both tables.
const std::vector<std::string_view> kStateTexts = {"cancelled", "error",  "hipaa_cancelled", "pending",
                                                   "active",    "ended",  "manual",          "uploaded"};
const std::vector<std::string_view> kStateNames = {"Cancelled", "Error",  "HipaaCancelled", "Pending",
                                                   "Active",    "Ended",  "Manual",         "Uploaded"};
// Six texts for values 0 to 5; Other is 6, has no text here and must stay last in the enum.
const std::vector<std::string_view> kPlatformTexts = {"zoom", "meet", "teams", "webex", "mobile", "desktop"};
const std::vector<std::string_view> kProcessingTexts = {"pending", "completed", "errored"};

template <class E>
ReadResult<E> read_enum(const Json& value, const ReadContext& ctx, std::string_view name,
                        const std::vector<std::string_view>& texts, std::optional<std::size_t> fallback = {}) {
  auto index = read_enum_index(value, ctx, name, texts, fallback);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace

// No range check is made: state must be one of the named enumerators.
std::string_view display_name(SessionState state) { return kStateNames[static_cast<std::size_t>(state)]; }
std::string_view to_json_text(SessionState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

ReadResult<SessionState> read_session_state(const Json& value, const ReadContext& ctx) {
  return read_enum<SessionState>(value, ctx, "SessionState", kStateTexts);
}

ReadResult<MeetingPlatform> read_meeting_platform(const Json& value, const ReadContext& ctx) {
  return read_enum<MeetingPlatform>(value, ctx, "MeetingPlatform", kPlatformTexts,
                                    static_cast<std::size_t>(MeetingPlatform::Other));
}

ReadResult<SessionProcessingStatus> read_session_processing_status(const Json& value, const ReadContext& ctx) {
  return read_enum<SessionProcessingStatus>(value, ctx, "SessionProcessingStatus", kProcessingTexts);
}

ReadResult<GetSessionResp> read_get_session_resp(const Json& value, const ReadContext& ctx) {
  constexpr std::string_view kRecord = "struct GetSessionResp";
  // Declared outside the if because object may point to it until the function returns.
  Json from_sequence;
  const Json* object = &value;
  if (value.is_array()) {
    // Position decides the meaning: in ["zoom", false, "active", "pending"] the third value is the
    // state.
    auto converted = sequence_as_record(value, kRecord, {"meeting_platform", "opt_out", "state", "processing_status"});
    if (!converted) return tl::unexpected(std::move(converted.error()));
    from_sequence = std::move(*converted);
    object = &from_sequence;
  }
  auto r = RecordReader::open(*object, kRecord, ctx,
                              {{{"meeting_platform"}}, {{"opt_out"}}, {{"state"}}, {{"processing_status"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  GetSessionResp s;
  r->required("meeting_platform", s.meeting_platform,
              [](const Json& v, const ReadContext& c) { return read_meeting_platform(v, c); });
  r->required("opt_out", s.opt_out, read_bool);
  r->required("state", s.state, [](const Json& v, const ReadContext& c) { return read_session_state(v, c); });
  r->optional("processing_status", s.processing_status,
              [](const Json& v, const ReadContext& c) { return read_session_processing_status(v, c); });
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return s;
}

ReadResult<GetSessionResp> parse_get_session_resp(std::string_view body) {
  return read_document<GetSessionResp>(body, read_get_session_resp);
}

// Building the text through Json escapes quotes and backslashes in the title, which joining
// strings would not.
std::string to_json_text(const UpdateSessionTitleReq& request) {
  Json j = Json::object();
  j["title"] = std::string(request.title);
  return dump_compact(j);
}

}  // namespace palvren::apis
