#pragma once
// The backend API client: the one road by which the core talks to the
// backend. Every request is built on one frame (the base address, the
// application headers) and sent through the middleware layers registered
// with the shell's HTTP plugin when the client was built (bearer token on
// the API host, one token refresh and retry on 401, back-off on 429/5xx,
// byte counting).
//
//   auto api = PalvrenApiClient::create(app);          // the configured base
//   auto user = co_await api->get_current_user();
//
// Base address: the backend-provided API host stored at sign-in ("api_host"
// in the app-state store), re-checked at every read (it must be an https
// address on the configured API-host pattern), else the configured one.
// Ids placed into a path are percent-encoded as one path segment each.
//
// Every call returns its failure as a value; nothing here logs a request's
// body or a user's profile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "apis/api_user.hpp"
#include "apis/datetime.hpp"
#include "apis/json_reader.hpp"
#include "apis/report_records.hpp"
#include "apis/session_records.hpp"
#include "apis/user_event_group.hpp"
#include "auth/auth_api.hpp"
#include "http_client/middleware.hpp"
#include "runtime/task.hpp"
#include "services/palvren_api/api_error.hpp"
#include "services/palvren_api/session_api.hpp"
#include "shell/app.hpp"

namespace palvren::services::palvren_api {

inline constexpr const char* kAppInfoHeader = "X-Palvren-App-Info";
inline constexpr const char* kUserIdHeader = "X-Palvren-App-User-Id";
inline constexpr const char* kLocationHeader = "X-Palvren-App-Location";

// The overall limit of each backend request of the upload road (session
// read, link, rename and end, presign, recording create and read, session
// delete) on the shared client: a reply that trickles in never holds its
// caller for longer.
inline constexpr std::chrono::seconds kBackendRequestTimeout{60};

// Time limits of the calls that build a client of their own, and of the
// bounded backend requests. Only tests change them.
struct ApiClientOptions {
  std::chrono::milliseconds backend_request_timeout{kBackendRequestTimeout};
  std::chrono::milliseconds create_session_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds token_timeout{std::chrono::seconds(30)};  // whole call, retries included
  std::chrono::milliseconds ticket_fields_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ticket_submit_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds storage_upload_timeout{std::chrono::seconds(1800)};
  // When set, every request of the client is refused, before it is sent,
  // once the authentication manager has left this sign-in generation (a
  // sign-out, or another account's sign-in): work done for one account
  // never goes on with another account's token.
  std::optional<std::uint64_t> sign_in_generation;
};

// The error text of a request refused for that reason.
inline constexpr const char* kSignInChangedError = "the signed-in account changed while the request was under way";

enum class SortDirection { Asc, Desc };

// One custom field of a support request.
struct CustomFieldValue {
  std::uint64_t id = 0;
  std::string value;
  bool operator==(const CustomFieldValue&) const = default;
};

// Share of an upload body handed to the connection, 0-100; called on the
// HTTP client's transfer thread, one call per piece, never decreasing.
using UploadProgress = std::function<void(std::uint8_t percent)>;

class PalvrenApiClient final : public auth::CurrentUserApi, public auth::AuthTokenApi, public SessionApiCalls {
 public:
  // `base`: none gives the configured API base address; a text that starts
  // with neither "http://" nor "https://" gets "https://" in front. The
  // client wears the middleware layers registered so far.
  static std::shared_ptr<PalvrenApiClient> create(shell::App app, std::optional<std::string> base = std::nullopt,
                                                  ApiClientOptions options = {});
  // create() with the configured base.
  static std::shared_ptr<PalvrenApiClient> from_app(shell::App app);
  // Registers `client` in the state registry under PalvrenApiClient and the
  // interfaces it serves (CurrentUserApi, AuthTokenApi, SessionApiCalls).
  // False when one of them was registered already.
  static bool manage(const shell::App& app, const std::shared_ptr<PalvrenApiClient>& client);

  // ---- frame --------------------------------------------------------------
  // The base address for the next request (see above).
  std::string get_base_url() const;
  // An absolute "http://" / "https://" path unchanged; otherwise the base
  // without trailing "/" followed by `path`.
  std::string url(std::string_view path) const;
  // The parsed address of "/sessions/<id>" followed by `rest` (already
  // encoded), or why there is none: an id that is empty, only dots or holds
  // a path separator names no session and is refused before any request.
  tl::expected<std::string, std::string> session_address(std::string_view session_id,
                                                         std::string_view rest = {}) const;
  // X-Palvren-App-Info, then X-Palvren-App-User-Id when a user is loaded.
  http::HeaderMap get_default_headers() const;
  // "@app/desktop:v<version>".
  void add_app_info_header(http::HeaderMap& headers) const;
  // The signed-in user's id; nothing when none is loaded (or no AuthManager
  // is registered) or the id is not a valid header value.
  void add_user_id_header(http::HeaderMap& headers) const;
  // "palvren://app" + the path of the main window's address.
  void add_location_header(http::HeaderMap& headers) const;

  const std::string& base_url() const { return base_url_; }
  const http::ClientWithMiddleware& client() const { return client_; }
  const shell::App& app() const { return app_; }
  const ApiClientOptions& options() const { return options_; }

  // ---- current user -----------------------------------------------------------
  // GET "/users/me": "user request failed: {}", "user request failed: status
  // {}", "failed to read user body: {}", "failed to parse user json: {}
  // body=<n bytes>", or the address's parse error.
  rt::Task<tl::expected<apis::ApiUser, std::string>> get_current_user() override;

  // ---- token endpoints (own client, outside the middleware chain) ----------------
  // POST "/users/me/token" with the refresh token as bearer credential: the
  // "access_token" cookie, or nullopt when the reply has none.
  rt::Task<tl::expected<std::optional<std::string>, PalvrenApiError>> get_access_token(
      std::string refresh_token) override;
  // POST "/users/me/token/v2": both cookies.
  rt::Task<tl::expected<auth::AuthTokens, PalvrenApiError>> get_access_and_refresh_token(
      std::string refresh_token) override;

  // ---- sessions ---------------------------------------------------------------------
  // POST "/sessions" on a client of its own with a 5 s limit.
  rt::Task<tl::expected<std::string, CreateSessionError>> create_session(std::string title,
                                                                         std::string meeting_id) override;
  // GET "/sessions/{id}?include_summary_fields=false".
  rt::Task<tl::expected<apis::GetSessionResp, GetSessionError>> get_session(std::string session_id) override;
  // DELETE "/sessions/{id}". A send failure or a failure status is an error.
  rt::Task<tl::expected<void, std::string>> delete_session(std::string session_id) override;
  rt::Task<tl::expected<void, std::string>> associate_session_with_event(std::string session_id,
                                                                         std::string user_event_group_id) override;
  // PATCH "/sessions/{id}/user_event_group/{ueg}?share_with_participants=false" with "{}".
  rt::Task<tl::expected<void, std::string>> associate_session_with_user_event_group(std::string session_id,
                                                                                   std::string user_event_group_id);
  // PATCH "/sessions/{id}" {"state":"ended", "start_time"?, "end_time"?}. A
  // send failure (also logged and reported) or a failure status is an error.
  rt::Task<tl::expected<void, std::string>> end_session(std::string session_id, std::optional<std::string> start_time,
                                                        std::optional<std::string> end_time) override;
  // PATCH "/sessions/{id}" {"title": title}.
  rt::Task<tl::expected<void, std::string>> update_session_title(std::string session_id, std::string title);
  // GET "/recordings/{id}": the reply body as JSON.
  rt::Task<tl::expected<apis::Json, std::string>> get_recording(std::string recording_id);
  // POST "/recordings" with the current body; on any status but 2xx and 409
  // once more with the legacy body (a 409 of that one is verified with
  // get_recording).
  rt::Task<tl::expected<void, std::string>> create_recording(std::string session_id, std::string recording_id,
                                                             std::string file_name,
                                                             std::optional<std::string> start_time,
                                                             std::optional<std::string> end_time,
                                                             std::optional<std::string> calendar_event_id);

  // ---- presigned uploads ---------------------------------------------------------------
  // POST `path` with the query pairs (in order, form-encoded), no body.
  rt::Task<tl::expected<apis::PresignPostResp, std::string>> generate_presigned_post(
      std::string path, std::vector<std::pair<std::string, std::string>> query);
  // Posts the file at the path `file` to the form as multipart/form-data
  // (boundary "----palvrenboundary<uuid>"), read from disk as it is sent in
  // about 100 pieces with one progress call each, on a client of its own
  // without middleware. The limit is the larger of storage_upload_timeout
  // and the body's size at 50 kB/s. Names, values or a file name holding CR,
  // LF, '"' (values: CR or LF) or the boundary are refused before anything
  // is sent.
  rt::Task<tl::expected<void, std::string>> s3_multipart_post(std::string form_url,
                                                              std::map<std::string, std::string> fields,
                                                              std::string file_name, std::string file,
                                                              UploadProgress progress);

  // ---- reports and calendar ----------------------------------------------------------------
  // GET "/sessions/poll/recent?start_after=...[&sort_direction=...][&limit=...]".
  rt::Task<tl::expected<std::vector<apis::ApiRecentReportsListEntity>, std::string>> poll_for_recent_reports(
      apis::UtcTime start_after, std::optional<SortDirection> sort_direction, std::optional<std::uint32_t> limit);
  // GET "/user-event-groups?start_date=...&end_date=...".
  rt::Task<tl::expected<std::vector<apis::UserEventGroup>, std::string>> list_event_groups(apis::UtcTime start_date,
                                                                                          apis::UtcTime end_date);

  // ---- support ---------------------------------------------------------------------------
  // GET "/integrations/zendesk/ticket-fields" (30 s limit).
  rt::Task<tl::expected<std::vector<apis::ZendeskTicketField>, std::string>> get_zendesk_ticket_fields();
  // POST "/integrations/zendesk/requests" as multipart/form-data (120 s limit).
  rt::Task<tl::expected<void, std::string>> submit_zendesk_request(
      std::string subject, std::string description, std::optional<std::vector<CustomFieldValue>> custom_fields,
      std::vector<std::string> tags, std::string archive, std::string archive_name);

  // ---- audio frames ------------------------------------------------------------------------
  // PUT "/sessions/{id}/audio/{frame}?sample_rate={rate}": mono s16le PCM;
  // `t` is the frame's start ("%Y-%m-%d %H:%M:%S%.6f", UTC).
  rt::Task<tl::expected<void, FrameUploadError>> put_frame_audio(std::string session_id, std::string frame_id,
                                                                 std::uint32_t sample_rate, std::string t,
                                                                 std::string pcm);
  // POST "/sessions/{id}/batch_frames_metadata" with a JSON body.
  rt::Task<tl::expected<void, PalvrenApiError>> post_batch_frames_metadata(std::string session_id, std::string body);
  // GET "/sessions/{id}/bot-poll".
  rt::Task<tl::expected<void, std::string>> bot_poll(std::string session_id);

 private:
  PalvrenApiClient(shell::App app, std::string base_url, http::ClientWithMiddleware client, ApiClientOptions options);

  // POST `path` of a token endpoint: the last reply with a 2xx status.
  rt::Task<tl::expected<http::HttpResponse, PalvrenApiError>> token_request(std::string path,
                                                                            std::string refresh_token,
                                                                            std::string log_name);
  // A recording that a 409 refused exists: read it (twice at most).
  rt::Task<tl::expected<void, std::string>> verify_recording_exists(std::string recording_id);

  shell::App app_;
  std::string base_url_;
  http::ClientWithMiddleware client_;
  ApiClientOptions options_;
};

// Sends `request` through `client`'s chain after applying `headers` with
// replace semantics (each name in `headers` replaces every value of that
// name on the request).
rt::Task<http::HttpResult> execute_with_middleware(http::ClientWithMiddleware client, http::HttpRequest request,
                                                   http::HeaderMap headers);

// The value of the first Set-Cookie cookie called exactly `name`.
std::optional<std::string> get_cookie_value(const http::HttpResponse& response, std::string_view name);

// Whether a refusal's body says that the workspace disabled desktop
// recordings: {"detail": {"error_code": "app_recording_disabled"}}.
bool is_app_recording_disabled_reason(std::string_view body);

// The base rule of create(): "https://" in front of a text without scheme.
std::string normalize_base_url(std::optional<std::string> base);

// A stored backend-provided API host as a base address, always https: a
// bare host gets "https://" in front, a plain "http://" one is taken up to
// https; nullopt when the result is not an address on the configured
// API-host pattern (or carries user info or a port).
std::optional<std::string> checked_api_host(std::string_view stored);

// RFC 3339 with six fraction digits and "+00:00" (the query form of the
// report and calendar polls).
std::string query_time(apis::UtcTime time);

// The pieces of a streamed storage upload: max(100, length * 0.01).
std::size_t upload_piece_size(std::size_t body_length);
// The progress of `sent` of `total` bytes, rounded (halves away from zero),
// 0-255.
std::uint8_t upload_percent(std::uint64_t sent, std::uint64_t total);

// The multipart body of a presigned form: the fields in map order, then
// the part "file" (application/octet-stream), then the closing line. The
// head is everything before the file's bytes, the tail everything after.
std::string storage_form_head(const std::map<std::string, std::string>& fields, std::string_view file_name,
                              std::string_view boundary);
std::string storage_form_tail(std::string_view boundary);
// The refusal of a form whose names, values or file name would break its
// framing; nullopt when it is sound.
std::optional<std::string> refused_form_value(const std::map<std::string, std::string>& fields,
                                              std::string_view file_name, std::string_view boundary);
// Whether `address` is an https URL (the scheme in any case): storage posts
// go nowhere else.
bool is_https_address(std::string_view address);
// max(floor, body_length at 50 kB/s).
std::chrono::milliseconds storage_upload_limit(std::uint64_t body_length, std::chrono::milliseconds floor);
std::string storage_form_body(const std::map<std::string, std::string>& fields, std::string_view file_name,
                              std::string_view file, std::string_view boundary);

}  // namespace palvren::services::palvren_api
