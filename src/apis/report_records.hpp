#pragma once
// Small backend records: the recent-reports list, the support-ticket
// fields, the presigned upload form and the two bodies of the request that
// registers an uploaded recording.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/json_reader.hpp"

namespace palvren::http {
struct HttpRequest;
}

namespace palvren::apis {

// One entry of GET "/sessions/poll/recent" (read only).
struct ApiRecentReportsListEntity {
  std::string session_id;
  std::string title;
  std::string start_time;  // as received
  std::optional<std::string> end_time;
  std::string meeting_platform;  // any text
  std::string state;             // any text
  std::optional<std::string> processing_status;
  std::optional<std::string> live_link;

  bool operator==(const ApiRecentReportsListEntity&) const = default;
};
// The reply body: a bare JSON array of entries.
ReadResult<std::vector<ApiRecentReportsListEntity>> parse_recent_reports(std::string_view body);
// For log lines; the title is left out.
std::string to_debug_string(const ApiRecentReportsListEntity& entry);

struct ZendeskTicketFieldOption {
  std::string name;
  std::string value;
  bool operator==(const ZendeskTicketFieldOption&) const = default;
};

struct ZendeskTicketField {
  std::uint64_t id = 0;
  std::string title;
  std::vector<ZendeskTicketFieldOption> options;
  bool operator==(const ZendeskTicketField&) const = default;
};

// GET "/integrations/zendesk/ticket-fields".
struct TicketFieldsResponse {
  std::vector<ZendeskTicketField> fields;
  bool operator==(const TicketFieldsResponse&) const = default;
};
ReadResult<TicketFieldsResponse> parse_ticket_fields_response(std::string_view body);
// The answer of the ticket-fields command: [{"id","title","options":[{"name","value"}]}].
Json to_json(const std::vector<ZendeskTicketField>& fields);

// A presigned upload form (read only).
struct PresignPostResp {
  std::string url;
  std::map<std::string, std::string> fields;  // form fields; every value a string
  std::optional<std::string> recording_id;
  bool operator==(const PresignPostResp&) const = default;
};
ReadResult<PresignPostResp> parse_presign_post_resp(std::string_view body);

// Bodies of POST "/recordings" (write only); absent values leave their key out.
struct CreateRecordingIosReq {
  std::string session_id;
  std::string id;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
};
struct CreateRecordingLegacyReq {
  std::string id;
  std::string file_name;
  std::string title;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::optional<std::string> calendar_event_id;
  std::string session_id;
};
Json to_json(const CreateRecordingIosReq& request);
Json to_json(const CreateRecordingLegacyReq& request);

// Sets `json` as the compact JSON body of `request`, with the content type
// "application/json" unless the request already names one.
void attach_json_body(http::HttpRequest& request, const Json& json);

}  // namespace palvren::apis
