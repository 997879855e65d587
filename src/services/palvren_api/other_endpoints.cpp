// The calls of the background services, the support desk and the audio
// frame uploader.

#include <date/date.h>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "services/palvren_api/detail.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "shell/plugins/http/plugin.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::services::palvren_api {

namespace {

using detail::kTarget;
using detail::segment;
using detail::status_text;

// Joins the pairs in the map's own order, with the separator written before every pair but the
// first; an empty map gives "{}".
std::string headers_debug(const http::HeaderMap& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", debug_quote(name), debug_quote(value));
    first = false;
  }
  return out + "}";
}

// One part of a multipart/form-data body (RFC 7578).
void add_form_part(std::string& body, std::string_view boundary, std::string_view name, std::string_view content,
                   std::optional<std::string_view> file_name = std::nullopt,
                   std::optional<std::string_view> content_type = std::nullopt) {
  // Name, file name and content go in as given, so a caller must clean a file name first (see
  // form_safe). The line break that ends each part puts the next "--boundary" at the start of a
  // line, where a parser looks for it.
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, name);
  if (file_name) body += fmt::format("; filename=\"{}\"", *file_name);
  body += "\r\n";
  if (content_type) body += fmt::format("Content-Type: {}\r\n", *content_type);
  // The empty line ends the part's headers; without it the content would be read as more headers.
  body += "\r\n";
  body += content;
  body += "\r\n";
}

// A quoted-string parameter of Content-Disposition may hold neither a
// double quote nor a line break.
std::string form_safe(std::string_view text) {
  // Each unfit character is replaced on its own: a"b becomes a%22b, and a CR LF pair becomes two
  // spaces.
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// GET of a poll: the 2xx reply, or "request failed: {}" / "request failed:
// status {}".
rt::Task<tl::expected<http::HttpResponse, std::string>> get_polled(http::ClientWithMiddleware client,
                                                                   std::string address, http::HeaderMap headers) {
  // The client, address and headers are taken by value, so this coroutine owns them while it is
  // suspended and the caller's copies may go.
  auto send = execute_with_middleware(std::move(client), detail::bare_request("GET", std::move(address)),
                                      std::move(headers));
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("request failed: " + reply.error().display());
  // Only the status goes into the text; the body of a refused poll is dropped.
  if (!reply->is_success()) co_return tl::unexpected("request failed: status " + status_text(reply->status));
  co_return std::move(*reply);
}

}  // namespace

// The microsecond type is what makes %S print six fraction digits, so half past second 5 is
// written "05.500000" and a whole second still gets ".000000". Finer digits are cut by floor,
// which also goes to the earlier instant for times before 1970. The offset is plain text because
// the input is already UTC.
std::string query_time(apis::UtcTime time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  return date::format("%Y-%m-%dT%H:%M:%S", micros) + "+00:00";
}

// ---- reports and calendar --------------------------------------------------------

rt::Task<tl::expected<std::vector<apis::ApiRecentReportsListEntity>, std::string>>
PalvrenApiClient::poll_for_recent_reports(apis::UtcTime start_after, std::optional<SortDirection> sort_direction,
                                          std::optional<std::uint32_t> limit) {
  // Checked before the query is added, so a bad base address is reported without a request being
  // sent.
  auto parsed = detail::parse_address(url("/sessions/poll/recent"));
  if (!parsed) co_return tl::unexpected("invalid url: " + parsed.error());
  detail::Query query{{"start_after", query_time(start_after)}};
  // An option the caller leaves out is not sent at all, which leaves the choice to the backend; a
  // limit of 0 is a given value and is sent as "0".
  if (sort_direction) query.emplace_back("sort_direction", *sort_direction == SortDirection::Asc ? "asc" : "desc");
  if (limit) query.emplace_back("limit", std::to_string(*limit));
  auto fetch = get_polled(client_, detail::append_query(*parsed, query), get_default_headers());
  auto reply = co_await std::move(fetch);
  // The text from get_polled passes on unchanged; only a 2xx reply whose body does not parse gets
  // the prefix below.
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto entries = apis::parse_recent_reports(reply->body);
  if (!entries) co_return tl::unexpected("failed to parse recent reports: " + entries.error());
  co_return std::move(*entries);
}

rt::Task<tl::expected<std::vector<apis::UserEventGroup>, std::string>> PalvrenApiClient::list_event_groups(
    apis::UtcTime start_date, apis::UtcTime end_date) {
  auto parsed = detail::parse_address(url("/user-event-groups"));
  if (!parsed) co_return tl::unexpected("invalid url: " + parsed.error());
  // Both bounds are sent, in the same time form as the report poll; they are not compared here.
  const std::string address =
      detail::append_query(*parsed, {{"start_date", query_time(start_date)}, {"end_date", query_time(end_date)}});
  auto fetch = get_polled(client_, address, get_default_headers());
  auto reply = co_await std::move(fetch);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto groups = apis::parse_user_event_groups(reply->body);
  if (!groups) co_return tl::unexpected("failed to parse events: " + groups.error());
  // The debug form leaves the meeting titles out.
  log::debug(kTarget, "events: {}", apis::to_debug_string(*groups));
  co_return std::move(*groups);
}

// ---- support desk ----------------------------------------------------------------------

rt::Task<tl::expected<std::vector<apis::ZendeskTicketField>, std::string>>
PalvrenApiClient::get_zendesk_ticket_fields() {
  auto address = detail::parse_address(url("/integrations/zendesk/ticket-fields"));
  if (!address) co_return tl::unexpected(std::move(address.error()));
  // The time limit belongs to the client, not to the request, so this call builds its own instead
  // of using client_. It is then wrapped in the plugin's middleware, so token handling and
  // back-off apply here as well.
  auto built = http::palvren_http_client_builder().timeout(options_.ticket_fields_timeout).build();
  if (!built) co_return tl::unexpected("failed to build HTTP client: " + built.error().display());
  auto client = shell::plugins::http::build_client_with_middleware(app_, std::move(*built));
  auto send = execute_with_middleware(client, detail::bare_request("GET", *address), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("get zendesk ticket fields failed: " + reply.error().display());
  if (!reply->is_success()) {
    // Unlike the polls above, the error carries an excerpt of the reply, so the backend's reason
    // reaches the caller.
    co_return tl::unexpected(fmt::format("get ticket fields failed ({}): {}", status_text(reply->status),
                                         detail::reply_excerpt(reply->body)));
  }
  auto fields = apis::parse_ticket_fields_response(reply->body);
  if (!fields) co_return tl::unexpected("failed to parse ticket fields: " + fields.error());
  log::info(kTarget, "Fetched {} ticket fields", fields->fields.size());
  co_return std::move(fields->fields);
}

rt::Task<tl::expected<void, std::string>> PalvrenApiClient::submit_zendesk_request(
    std::string subject, std::string description, std::optional<std::vector<CustomFieldValue>> custom_fields,
    std::vector<std::string> tags, std::string archive, std::string archive_name) {
  auto address = detail::parse_address(url("/integrations/zendesk/requests"));
  if (!address) co_return tl::unexpected(std::move(address.error()));
  // Stays empty when the caller gave no list, and then the form has no custom_fields part. A given
  // but empty list is still sent, as "[]"; one field with id 7 and value "x" becomes
  // [{"id":7,"value":"x"}].
  std::optional<std::string> custom_json;
  if (custom_fields) {
    apis::Json list = apis::Json::array();
    for (const auto& field : *custom_fields) {
      apis::Json item = apis::Json::object();
      item["id"] = field.id;
      item["value"] = field.value;
      list.push_back(std::move(item));
    }
    custom_json = apis::dump_compact(list);
  }
  auto built = http::palvren_http_client_builder().timeout(options_.ticket_submit_timeout).build();
  if (!built) co_return tl::unexpected("failed to build HTTP client: " + built.error().display());
  auto client = shell::plugins::http::build_client_with_middleware(app_, std::move(*built));

  // A new random boundary for each request makes it practically impossible for the archive's bytes
  // to contain the delimiter, which would end the part early.
  const std::string boundary = "palvren-form-" + detail::random_uuid();
  std::string body;
  // Room for the archive plus the part headers and short texts, to spare copying the archive when
  // the string grows. It is only a hint: a longer description still fits.
  body.reserve(archive.size() + 4096);
  add_form_part(body, boundary, "subject", subject);
  add_form_part(body, boundary, "comment_body", description);
  // The archive's name is the one part parameter that comes from the caller, hence form_safe; the
  // part names are literals.
  add_form_part(body, boundary, "file", archive, form_safe(archive_name), "application/zip");
  if (custom_json) add_form_part(body, boundary, "custom_fields", *custom_json);
  // All tags travel in one part as a JSON array, such as ["a","b"]; the part is sent even when
  // there are none.
  add_form_part(body, boundary, "tags", apis::dump_compact(apis::Json(tags)));
  // The two dashes after the boundary mark the end of the form; without them a parser would take
  // the body as cut short.
  body += fmt::format("--{}--\r\n", boundary);

  http::HttpRequest request = detail::bare_request("POST", *address);
  // Must name the very boundary used in the body, or the receiver cannot split the parts.
  request.headers.set("content-type", "multipart/form-data; boundary=" + boundary);
  request.body = http::HttpBody::bytes(std::move(body));
  auto send = execute_with_middleware(client, std::move(request), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("zendesk request failed: " + reply.error().display());
  if (!reply->is_success()) {
    co_return tl::unexpected(fmt::format("zendesk request failed ({}): {}", status_text(reply->status),
                                         detail::reply_excerpt(reply->body)));
  }
  co_return tl::expected<void, std::string>{};
}

// ---- audio frames ------------------------------------------------------------------------------

rt::Task<tl::expected<void, FrameUploadError>> PalvrenApiClient::put_frame_audio(std::string session_id,
                                                                                 std::string frame_id,
                                                                                 std::uint32_t sample_rate,
                                                                                 std::string t, std::string pcm) {
  // The frame id is encoded here because session_address takes its second argument as already
  // encoded; the session id it checks and encodes itself.
  auto parsed = session_address(session_id, "/audio/" + segment(frame_id));
  if (!parsed) {
    // Only the message is set: kind keeps its default, and there is no address or status to report
    // since nothing was sent.
    FrameUploadError e;
    e.message = parsed.error();
    co_return tl::unexpected(std::move(e));
  }
  const std::string address = detail::append_query(*parsed, {{"sample_rate", std::to_string(sample_rate)}});
  http::HttpRequest request = detail::bare_request("PUT", address);
  request.headers.set("content-type", "application/octet-stream");
  // Raw PCM has no header of its own, so the channel count and sample format travel as request
  // headers and the rate in the query. They must change together with what the recorder delivers.
  request.headers.set("channels", "1");
  request.headers.set("encoding", "s16le");
  request.headers.set("meeting-platform", "zoom");
  request.headers.set("palvren-stream-metadata", R"({"live_notes_enabled":false})");
  // A start time that cannot stand in a header is left out, and the frame is uploaded without it.
  if (http::HeaderMap::is_valid_value(t)) request.headers.set("t", t);
  request.body = http::HttpBody::bytes(std::move(pcm));
  auto send = execute_with_middleware(client_, std::move(request), get_default_headers());
  auto reply = co_await std::move(send);
  FrameUploadError e;
  // No reply arrived, so url and status stay unset; kind tells this case from a refusal by the
  // backend.
  if (!reply) {
    e.kind = FrameUploadError::Kind::Transport;
    e.message = reply.error().display();
    co_return tl::unexpected(std::move(e));
  }
  if (reply->is_success()) co_return tl::expected<void, FrameUploadError>{};
  e.url = address;
  e.status = reply->status;
  // For any other failure the address and status are enough; the body is examined only for a 403.
  if (reply->status != 403) {
    e.kind = FrameUploadError::Kind::Status;
    co_return tl::unexpected(std::move(e));
  }
  e.kind = FrameUploadError::Kind::Forbidden;
  e.body = detail::reply_excerpt(reply->body);
  // The detail is filled only from an object whose "detail" is a string: {"detail":"x"} gives "x".
  // With {"detail":{...}}, an array or a body that is not JSON it stays unset, and the excerpt in
  // e.body still tells what came.
  if (auto doc = apis::parse_json_document(reply->body); doc && doc->value.is_object()) {
    auto detail = doc->value.find("detail");
    if (detail != doc->value.end() && detail->is_string()) e.detail = detail->get<std::string>();
  }
  // The reply's body is escaped and limited to kLoggedBodyBytes, so a long or multi-line reply
  // cannot flood or split the log entry.
  log::warn(kTarget, "[palvren_api] frame upload forbidden: status={} url={} headers={} body={}",
            status_text(reply->status), address, headers_debug(reply->headers),
            util::escape_for_log(reply->body, detail::kLoggedBodyBytes));
  co_return tl::unexpected(std::move(e));
}

// The body is sent as it comes, without a check that it is JSON. Failures keep their source apart:
// general_error for an address that cannot be built, send_error for no reply, status_error for a
// reply outside 2xx.
rt::Task<tl::expected<void, PalvrenApiError>> PalvrenApiClient::post_batch_frames_metadata(std::string session_id,
                                                                                          std::string body) {
  auto address = session_address(session_id, "/batch_frames_metadata");
  if (!address) co_return tl::unexpected(general_error(std::move(address.error())));
  http::HttpRequest request = detail::json_request("POST", *address, std::move(body));
  request.headers.set("meeting-platform", "zoom");
  request.headers.set("recording-status", "recording");
  auto send = execute_with_middleware(client_, std::move(request), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected(send_error(reply.error()));
  if (!reply->is_success()) co_return tl::unexpected(status_error(reply->status));
  co_return tl::expected<void, PalvrenApiError>{};
}

// Only the status counts: a 2xx reply is success and its body is not read.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::bot_poll(std::string session_id) {
  auto address = session_address(session_id, "/bot-poll");
  if (!address) co_return tl::unexpected(std::move(address.error()));
  auto send = execute_with_middleware(client_, detail::bare_request("GET", *address), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("bot poll failed: " + reply.error().display());
  if (!reply->is_success()) co_return tl::unexpected("bot poll failed: status " + status_text(reply->status));
  co_return tl::expected<void, std::string>{};
}

}  // namespace palvren::services::palvren_api
