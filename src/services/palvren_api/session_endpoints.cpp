// The session calls: create, read, link to a calendar event, end, rename,
// delete, and the recording reads and writes of the upload.

#include <fmt/format.h>

#include "auth/error_reporter.hpp"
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

// The session id of a creation reply: the first of "sessionId",
// "session_id" and "id" that is present, which must be a string.
std::optional<std::string> session_id_of(const apis::Json& reply) {
  // A reply that is valid JSON but not an object, such as an array, has no id to offer.
  if (!reply.is_object()) return std::nullopt;
  for (const char* key : {"sessionId", "session_id", "id"}) {
    auto it = reply.find(key);
    if (it == reply.end()) continue;
    // The first key present decides, even when its value is unusable: {"sessionId": 5, "id": "a"}
    // gives no id rather than "a". Only an absent key lets the search move on.
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Every failure but one becomes Other, with a text that tells the stages apart: address, client
// build, request, parse, missing id or status. The exception is RecordingDisabled, which callers
// can test for without reading the text.
rt::Task<tl::expected<std::string, CreateSessionError>> PalvrenApiClient::create_session(std::string title,
                                                                                         std::string meeting_id) {
  auto address = detail::parse_address(url("/sessions"));
  if (!address) co_return tl::unexpected(CreateSessionError::other(std::move(address.error())));
  http::HeaderMap headers = get_default_headers();

  // A client of its own: the short limit applies to this call only.
  auto builder = http::palvren_http_client_builder();
  // The limit has to be set before build(), and it replaces detail::limited, which the other calls
  // in this file use on the shared client_.
  builder.timeout(options_.create_session_timeout);
  auto built = builder.build();
  if (!built) co_return tl::unexpected(CreateSessionError::other(built.error().display()));
  // The separate client is wrapped with the middleware too, so the request still goes through
  // execute_with_middleware like the calls on client_.
  auto client = shell::plugins::http::build_client_with_middleware(app_, std::move(*built));

  apis::Json body = apis::Json::object();
  body["title"] = title;
  body["meeting_id"] = meeting_id;
  body["meeting_platform"] = "desktop";
  body["creation_reason"] = "desktop_app";
  auto send = execute_with_middleware(client, detail::json_request("POST", *address, apis::dump_compact(body)),
                                      std::move(headers));
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected(CreateSessionError::other("request failed: " + debug_text(reply.error())));
  // A success status is not enough: the body must also parse and hold a string id, since the id is
  // the whole result of this call.
  if (reply->is_success()) {
    auto doc = apis::parse_json_document(reply->body);
    if (!doc) co_return tl::unexpected(CreateSessionError::other("parse failed: " + doc.error()));
    auto id = session_id_of(doc->value);
    if (!id) co_return tl::unexpected(CreateSessionError::other("missing session id"));
    co_return std::move(*id);
  }
  // Both conditions are needed. A 403 with some other body falls through to the general error
  // below, which keeps its status and an excerpt of the body.
  if (reply->status == 403 && is_app_recording_disabled_reason(reply->body)) {
    co_return tl::unexpected(CreateSessionError::recording_disabled());
  }
  co_return tl::unexpected(CreateSessionError::other(
      fmt::format("status={} url={} body={}", status_text(reply->status), *address, detail::reply_excerpt(reply->body))));
}

// The status in the error tells whether the backend answered. It is empty for an unusable address
// or a request without a reply, and set once a reply came, so is_not_found() can be true only for
// a real 404.
rt::Task<tl::expected<apis::GetSessionResp, GetSessionError>> PalvrenApiClient::get_session(std::string session_id) {
  auto address = session_address(session_id);
  if (!address) co_return tl::unexpected(GetSessionError{std::nullopt, std::move(address.error())});
  // The query is added to the parsed address, and the full form is what the request uses and what
  // the failure text names.
  const std::string full = detail::append_query(*address, {{"include_summary_fields", "false"}});
  auto send = execute_with_middleware(
      client_, detail::limited(detail::bare_request("GET", full), options_.backend_request_timeout), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) {
    co_return tl::unexpected(GetSessionError{
        std::nullopt, fmt::format("[get_session] request failed: Request failed for {}. {}", full, reply.error().display())});
  }
  if (!reply->is_success()) {
    co_return tl::unexpected(GetSessionError{
        static_cast<int>(reply->status),
        fmt::format("[get_session] GET /sessions/{} returned status={}", session_id, status_text(reply->status))});
  }
  // A reply that can't be parsed keeps its success status in the error, for example 200. A set
  // status therefore does not by itself mean that the backend refused the read.
  auto session = apis::parse_get_session_resp(reply->body);
  if (!session) {
    co_return tl::unexpected(
        GetSessionError{static_cast<int>(reply->status), "[get_session] parse failed: " + session.error()});
  }
  co_return *session;
}

// Success is returned only for a success status. A 404 is an error here as well, so a caller that
// wants to treat an already missing session as deleted has to decide that itself, and the error is
// only text.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::delete_session(std::string session_id) {
  auto address = session_address(session_id);
  if (!address) co_return tl::unexpected(std::move(address.error()));
  auto send = execute_with_middleware(
      client_, detail::limited(detail::bare_request("DELETE", *address), options_.backend_request_timeout),
      get_default_headers());
  auto reply = co_await std::move(send);
  // The caller must not believe a session is gone when it is not.
  if (!reply) co_return tl::unexpected("[delete_session] request failed: " + reply.error().display());
  if (!reply->is_success()) {
    co_return tl::unexpected(
        fmt::format("[delete_session] DELETE /sessions/{} returned status={}", session_id, status_text(reply->status)));
  }
  co_return tl::expected<void, std::string>{};
}

// Implements the interface's call by handing both ids to the method below, which does the request.
// Its result is passed on unchanged.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::associate_session_with_event(
    std::string session_id, std::string user_event_group_id) {
  auto task = associate_session_with_user_event_group(std::move(session_id), std::move(user_event_group_id));
  co_return co_await std::move(task);
}

// Links the session by a PATCH to a path below the session's own address. Both ids are in the
// path, so the JSON body is an empty object, and the sharing choice travels in the query.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::associate_session_with_user_event_group(
    std::string session_id, std::string user_event_group_id) {
  // The group id becomes part of the path, so it goes through segment() before it is joined on.
  auto parsed = session_address(session_id, "/user_event_group/" + segment(user_event_group_id));
  if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
  // The reference points into parsed, which lives in the coroutine frame until the call ends, so
  // it stays valid across the co_await below. Moving the value out of parsed would change the
  // address that the later error text prints.
  const std::string& address = *parsed;
  log::debug(kTarget, "palvren_api: PATCH association start: session_id={} user_event_group_id={} url={}",
             session_id, user_event_group_id, address);
  // The query is kept out of address, so the debug line above and the status error below show the
  // address without it.
  const std::string full = detail::append_query(address, {{"share_with_participants", "false"}});
  auto send = execute_with_middleware(
      client_, detail::limited(detail::json_request("PATCH", full, "{}"), options_.backend_request_timeout),
      get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("associate session->ueg failed: " + reply.error().display());
  if (!reply->is_success()) {
    co_return tl::unexpected(fmt::format("associate session->ueg failed: status={} url={} body={}",
                                         status_text(reply->status), address, detail::reply_excerpt(reply->body)));
  }
  log::debug(kTarget, "palvren_api: PATCH association success: session_id={} user_event_group_id={}", session_id,
             user_event_group_id);
  co_return tl::expected<void, std::string>{};
}

// Ends a session by patching its state at the same address that update_session_title patches. The
// two calls differ only in the members they send, so neither body should carry members that belong
// to the other.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::end_session(std::string session_id,
                                                                        std::optional<std::string> start_time,
                                                                        std::optional<std::string> end_time) {
  auto address = session_address(session_id);
  if (!address) co_return tl::unexpected(std::move(address.error()));
  http::HeaderMap headers = get_default_headers();
  apis::Json body = apis::Json::object();
  body["state"] = "ended";
  // An unknown time is left out of the body instead of being sent as null. With only an end time,
  // the body holds "state" and "end_time" and nothing else.
  if (start_time) body["start_time"] = *start_time;
  if (end_time) body["end_time"] = *end_time;
  log::info(kTarget, "Ending session {} at {}", session_id, debug_optional(end_time));

  auto send = execute_with_middleware(
      client_,
      detail::limited(detail::json_request("PATCH", *address, apis::dump_compact(body)), options_.backend_request_timeout),
      std::move(headers));
  auto reply = co_await std::move(send);
  // Only a request that got no reply is passed to the failure reporter. A failure status is logged
  // and returned to the caller, but not reported.
  if (!reply) {
    nlohmann::json context = nlohmann::json::object();
    context["error"] = debug_text(reply.error());
    reporting::report_failure(app_, kTarget, detail::kModulePath,
                              "[end_session] Ran into an error while ending session", std::move(context));
    co_return tl::unexpected("[end_session] request failed: " + reply.error().display());
  }
  // Written for any reply, before its status is checked, so the body of a refused request reaches
  // the debug log too. The error returned below carries only the status.
  log::debug(kTarget, "Ended session {}. Status Code: {}, Body {}", session_id, status_text(reply->status),
             util::escape_for_log(reply->body, detail::kLoggedBodyBytes));
  if (!reply->is_success()) {
    co_return tl::unexpected(
        fmt::format("[end_session] PATCH /sessions/{} returned status={}", session_id, status_text(reply->status)));
  }
  co_return tl::expected<void, std::string>{};
}

// Shares the address and method of end_session, but the body comes from the typed request, which
// does the JSON escaping of the title.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::update_session_title(std::string session_id,
                                                                                 std::string title) {
  auto address = session_address(session_id);
  if (!address) co_return tl::unexpected(std::move(address.error()));
  const std::string body = apis::to_json_text(apis::UpdateSessionTitleReq{title});
  auto send = execute_with_middleware(
      client_, detail::limited(detail::json_request("PATCH", *address, body), options_.backend_request_timeout),
      get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected(fmt::format("Request failed for {}. {}", *address, reply.error().display()));
  if (!reply->is_success()) {
    co_return tl::unexpected(
        fmt::format("update_session_title failed: status={} body={}", status_text(reply->status),
                    detail::reply_excerpt(reply->body)));
  }
  co_return tl::expected<void, std::string>{};
}

// Returns the parsed document as it came, without checking its members. Any valid JSON under a
// success status counts as a successful read, which is all that verify_recording_exists asks for.
rt::Task<tl::expected<apis::Json, std::string>> PalvrenApiClient::get_recording(std::string recording_id) {
  auto address = detail::parse_address(url("/recordings/" + segment(recording_id)));
  if (!address) co_return tl::unexpected(std::move(address.error()));
  auto send = execute_with_middleware(
      client_, detail::limited(detail::bare_request("GET", *address), options_.backend_request_timeout),
      get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("get recording request failed: " + reply.error().display());
  if (!reply->is_success()) {
    co_return tl::unexpected(fmt::format("get recording failed: status={} url={}", status_text(reply->status), *address));
  }
  auto doc = apis::parse_json_document(reply->body);
  if (!doc) co_return tl::unexpected("get recording parse failed: " + doc.error());
  co_return std::move(doc->value);
}

// Confirms after a 409 that the recording can really be read. It tries at most twice, the second
// time at once and after any kind of failure, be it a 404, a lost connection or a parse error.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::verify_recording_exists(std::string recording_id) {
  auto first = get_recording(recording_id);
  auto read = co_await std::move(first);
  if (read) {
    log::info(kTarget, "create_recording 409 conflict: verified recording {} exists, proceeding.", recording_id);
    co_return tl::expected<void, std::string>{};
  }
  // The first error is dropped. If this read fails too, its error is the one the caller sees.
  auto second = get_recording(recording_id);
  auto again = co_await std::move(second);
  if (again) co_return tl::expected<void, std::string>{};
  co_return tl::unexpected("create_recording 409 conflict but verification failed: " + again.error());
}

// Tries the current request form first and the legacy form second, both at the same address. For
// example, a 422 to the first, a 409 to the second and a 200 to the verifying read end in success.
// Each request is given its own time limit, so the whole call can last several times
// backend_request_timeout.
rt::Task<tl::expected<void, std::string>> PalvrenApiClient::create_recording(
    std::string session_id, std::string recording_id, std::string file_name, std::optional<std::string> start_time,
    std::optional<std::string> end_time, std::optional<std::string> calendar_event_id) {
  auto address = detail::parse_address(url("/recordings"));
  if (!address) co_return tl::unexpected(std::move(address.error()));

  // The current form has no place for the file name or the calendar event id. They reach the
  // backend only if the legacy form is sent.
  apis::CreateRecordingIosReq current{session_id, recording_id, start_time, end_time};
  auto send = execute_with_middleware(
      client_,
      detail::limited(detail::json_request("POST", *address, apis::dump_compact(apis::to_json(current))),
                      options_.backend_request_timeout),
      get_default_headers());
  auto reply = co_await std::move(send);
  // Without a reply the call ends here. The legacy form is tried only after the backend has
  // answered and refused the current one.
  if (!reply) co_return tl::unexpected("create recording failed: " + reply.error().display());
  // A 409 to the current form counts as done without a read, so repeating the call for a recording
  // that exists succeeds. Any other failure status leads on to the legacy form.
  if (reply->is_success() || reply->status == 409) co_return tl::expected<void, std::string>{};

  // The members are filled by position, and the file name is given twice on purpose of two
  // members. Several neighbours have the same type, so a swapped pair would still compile.
  apis::CreateRecordingLegacyReq legacy{recording_id, file_name,        file_name, start_time,
                                        end_time,     calendar_event_id, session_id};
  auto fallback = execute_with_middleware(
      client_,
      detail::limited(detail::json_request("POST", *address, apis::dump_compact(apis::to_json(legacy))),
                      options_.backend_request_timeout),
      get_default_headers());
  auto second = co_await std::move(fallback);
  if (!second) co_return tl::unexpected("create recording failed: " + second.error().display());
  if (second->is_success()) co_return tl::expected<void, std::string>{};
  // Unlike the 409 above, this one is believed only after the recording has been read back by its
  // id.
  if (second->status == 409) {
    auto verify = verify_recording_exists(recording_id);
    co_return co_await std::move(verify);
  }
  // The text describes the legacy attempt. The status and body of the first refusal are not kept.
  co_return tl::unexpected(
      fmt::format("create recording failed: status={} body={}", status_text(second->status),
                  detail::reply_excerpt(second->body)));
}

}  // namespace palvren::services::palvren_api
