/*
 * Turns backend JSON into plain structs and structs back into JSON. Each parse function gives the
 * body text to read_document together with a reader for the root value. A record's reader opens a
 * RecordReader, fills the fields and lets finish decide whether the record stands; nested lists go
 * through read_list with the reader of one entry. The to_json functions build outgoing values, and
 * attach_json_body puts such a value into a request.
 */
#include "apis/report_records.hpp"

#include <fmt/format.h>

#include "http_client/request.hpp"

namespace palvren::apis {
namespace {

const Reader<std::string> kString = read_string;
const Reader<std::uint64_t> kU64 = read_u64;


// The results of the field calls are not looked at here: finish is the single check, so e must not
// be used before it succeeds.
ReadResult<ApiRecentReportsListEntity> read_recent_report(const Json& value, const ReadContext& ctx) {
  // The names here and in the calls below match one to one; a new field goes in both places.
  auto r = RecordReader::open(value, "struct ApiRecentReportsListEntity", ctx,
                              {{{"session_id"}}, {{"title"}}, {{"start_time"}}, {{"end_time"}},
                               {{"meeting_platform"}}, {{"state"}}, {{"processing_status"}}, {{"live_link"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  ApiRecentReportsListEntity e;
  r->required("session_id", e.session_id, kString);
  r->required("title", e.title, kString);
  r->required("start_time", e.start_time, kString);
  r->optional("end_time", e.end_time, kString);
  r->required("meeting_platform", e.meeting_platform, kString);
  r->required("state", e.state, kString);
  r->optional("processing_status", e.processing_status, kString);
  r->optional("live_link", e.live_link, kString);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return e;
}

ReadResult<ZendeskTicketFieldOption> read_option(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "struct ZendeskTicketFieldOption", ctx, {{{"name"}}, {{"value"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  ZendeskTicketFieldOption o;
  r->required("name", o.name, kString);
  r->required("value", o.value, kString);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return o;
}

ReadResult<ZendeskTicketField> read_ticket_field(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "struct ZendeskTicketField", ctx, {{{"id"}}, {{"title"}}, {{"options"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  ZendeskTicketField f;
  r->required("id", f.id, kU64);
  r->required("title", f.title, kString);
  // The lambda fixes read_option as the entry reader, which gives read_list the two-argument shape
  // of a Reader.
  r->required("options", f.options, Reader<std::vector<ZendeskTicketFieldOption>>([](const Json& v, const ReadContext& c) {
                return read_list<ZendeskTicketFieldOption>(v, c, read_option);
              }));
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return f;
}

ReadResult<TicketFieldsResponse> read_ticket_fields(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "struct TicketFieldsResponse", ctx, {{{"fields"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  TicketFieldsResponse t;
  r->required("fields", t.fields, Reader<std::vector<ZendeskTicketField>>([](const Json& v, const ReadContext& c) {
                return read_list<ZendeskTicketField>(v, c, read_ticket_field);
              }));
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return t;
}

// Reads an object whose values must all be strings. The first value that is not one ends the read
// with an error and the partly filled map is dropped; an empty object gives an empty map.
ReadResult<std::map<std::string, std::string>> read_string_map(const Json& value, const ReadContext& ctx) {
  if (!value.is_object()) return tl::unexpected(invalid_type(value, "a map", ctx));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    // The value is read under a context made from its key, not under that of the whole map.
    auto s = read_string(v, ctx.member(k));
    if (!s) return tl::unexpected(std::move(s.error()));
    out[k] = std::move(*s);
  }
  return out;
}

ReadResult<PresignPostResp> read_presign(const Json& value, const ReadContext& ctx) {
  auto r = RecordReader::open(value, "struct PresignPostResp", ctx, {{{"url"}}, {{"fields"}}, {{"recording_id"}}});
  if (!r) return tl::unexpected(std::move(r.error()));
  PresignPostResp p;
  r->required("url", p.url, kString);
  r->required("fields", p.fields, Reader<std::map<std::string, std::string>>(read_string_map));
  r->optional("recording_id", p.recording_id, kString);
  if (auto done = r->finish(); !done) return tl::unexpected(std::move(done.error()));
  return p;
}

// An empty optional writes nothing, so the key is missing instead of null; an optional holding an
// empty string is still written as "".
void put_if(Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

}  // namespace

ReadResult<std::vector<ApiRecentReportsListEntity>> parse_recent_reports(std::string_view body) {
  return read_document<std::vector<ApiRecentReportsListEntity>>(body, [](const Json& v, const ReadContext& c) {
    return read_list<ApiRecentReportsListEntity>(v, c, read_recent_report);
  });
}

// live_link is shown only as a count of 1 or 0, so its text stays out of the log line. The doubled
// braces are fmt's way to print a single one, and {:?} prints strings quoted and escaped.
std::string to_debug_string(const ApiRecentReportsListEntity& e) {
  return fmt::format(
      "ApiRecentReportsListEntity {{ session_id: {:?}, start_time: {:?}, end_time: {}, meeting_platform: {:?}, "
      "state: {:?}, processing_status: {}, live_link: {} link(s), .. }}",
      e.session_id, e.start_time, debug_optional(e.end_time), e.meeting_platform, e.state, debug_optional(e.processing_status),
      e.live_link ? 1 : 0);
}

ReadResult<TicketFieldsResponse> parse_ticket_fields_response(std::string_view body) {
  return read_document<TicketFieldsResponse>(body, read_ticket_fields);
}

// Builds from the inside out: options are finished before they are moved into their field.
// Json::array() makes an empty input come out as [] and not as null, for fields and for options
// alike.
Json to_json(const std::vector<ZendeskTicketField>& fields) {
  Json out = Json::array();
  for (const auto& f : fields) {
    Json options = Json::array();
    for (const auto& o : f.options) {
      Json oj = Json::object();
      oj["name"] = o.name;
      oj["value"] = o.value;
      options.push_back(std::move(oj));
    }
    Json fj = Json::object();
    fj["id"] = f.id;
    fj["title"] = f.title;
    fj["options"] = std::move(options);
    out.push_back(std::move(fj));
  }
  return out;
}

ReadResult<PresignPostResp> parse_presign_post_resp(std::string_view body) {
  return read_document<PresignPostResp>(body, read_presign);
}

Json to_json(const CreateRecordingIosReq& r) {
  Json j = Json::object();
  j["session_id"] = r.session_id;
  j["id"] = r.id;
  put_if(j, "start_time", r.start_time);
  put_if(j, "end_time", r.end_time);
  return j;
}

// The three put_if calls cover the optional values; the other four keys are written even when
// their strings are empty.
Json to_json(const CreateRecordingLegacyReq& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["file_name"] = r.file_name;
  j["title"] = r.title;
  put_if(j, "start_time", r.start_time);
  put_if(j, "end_time", r.end_time);
  put_if(j, "calendar_event_id", r.calendar_event_id);
  j["session_id"] = r.session_id;
  return j;
}

// The body is replaced in every case, while a content type set earlier stays, so a caller may set
// its own type first.
void attach_json_body(http::HttpRequest& request, const Json& json) {
  request.body = http::HttpBody::bytes(dump_compact(json));
  if (!request.headers.contains("content-type")) request.headers.set("content-type", "application/json");
}

}  // namespace palvren::apis
