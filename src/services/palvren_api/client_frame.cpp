// The frame of every request: base address, application headers, the
// middleware client, and GET "/users/me".

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <mutex>

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "http_client/status.hpp"
#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "services/app_state/app_state.hpp"
#include "services/palvren_api/detail.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "utils/ids.hpp"

namespace palvren::services::palvren_api {

namespace {

using detail::kTarget;

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// Decides in normalize_base_url() and url() whether a text already carries its scheme; "/users/me"
// does not.
bool is_absolute(std::string_view text) { return text.starts_with(kHttp) || text.starts_with(kHttps); }

// A refused stored host is logged once per value, not at every request.
void warn_refused_api_host(std::string_view stored) {
  // Shared by all clients in the process, hence the mutex. Only the latest refused value is kept,
  // so the sequence A, A, B, A logs three times.
  static std::mutex mutex;
  static std::string last;
  std::lock_guard lock(mutex);
  if (last == stored) return;
  last = std::string(stored);
  // The value itself stays out of the log; only its length is given.
  log::warn(kTarget, "stored api_host is not an https address of the API host; using the configured base ({} bytes)",
            stored.size());
}

}  // namespace

// ---- detail -------------------------------------------------------------------

namespace detail {

// Checks in three steps (URL syntax, scheme, then the HTTP client's own parser) and returns the
// text exactly as it came in. The scheme is lowered only for the comparison, so "HTTPS" in
// capitals passes that step while "ftp" is refused.
tl::expected<std::string, std::string> parse_address(std::string_view address) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(address.data(), address.size()));
  if (!parsed) return tl::unexpected(fmt::format("invalid URL `{}`: {}", address, parsed.error().message()));
  const std::string scheme = http::to_lower_ascii(std::string_view(parsed->scheme().data(), parsed->scheme().size()));
  if (scheme != "http" && scheme != "https") {
    return tl::unexpected(fmt::format("invalid URL `{}`: the scheme is not http or https", address));
  }
  if (!http::parse_http_url(address)) return tl::unexpected(fmt::format("invalid URL `{}`: no usable host", address));
  return std::string(address);
}

std::string append_query(std::string address, const Query& query) {
  for (const auto& [name, value] : query) {
    // Looked up again for each pair, because the first one may have added the "?". Pairs a=1 and
    // b=2 on an address without a query give "?a=1&b=2"; on one that ends in "?x=0" they give
    // "?x=0&a=1&b=2". An empty query leaves the address unchanged.
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += http::url_query_component(name);
    address += '=';
    address += http::url_query_component(value);
  }
  return address;
}

std::string segment(std::string_view id) { return http::url_path_segment(id); }

std::string status_text(int status) { return http::status_text(status); }

std::string random_uuid() {
  return util::new_uuid_v4();
}

http::HttpRequest json_request(std::string method, std::string address, std::string body) {
  http::HttpRequest request = bare_request(std::move(method), std::move(address));
  request.headers.set("content-type", "application/json");
  request.body = http::HttpBody::bytes(std::move(body));
  return request;
}

http::HttpRequest bare_request(std::string method, std::string address) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(address);
  return request;
}

http::HttpRequest limited(http::HttpRequest request, std::chrono::milliseconds limit) {
  // Overwrites a limit that was set on the request earlier.
  request.timeout = limit;
  return request;
}

}  // namespace detail

// ---- base address -------------------------------------------------------------------

std::string normalize_base_url(std::optional<std::string> base) {
  if (!base) return config::CONFIG->api_base_url;
  if (is_absolute(*base)) return *base;
  return std::string(kHttps) + *base;
}

std::optional<std::string> checked_api_host(std::string_view stored) {
  std::string_view rest = stored;
  // Always https: a plain-http value is taken up to https, never used as is.
  if (rest.starts_with(kHttps)) {
    rest.remove_prefix(kHttps.size());
  } else if (rest.starts_with(kHttp)) {
    rest.remove_prefix(kHttp.size());
  }
  std::string value = std::string(kHttps) + std::string(rest);
  if (!config::CONFIG->api_host_pattern.full_match(value)) return std::nullopt;
  auto parts = http::parse_http_url(value);
  if (!parts || parts->scheme != "https" || parts->has_userinfo || parts->port) return std::nullopt;
  return value;
}

namespace {

// Refuses a request once the sign-in it was made for has ended. It stands
// outermost, before the token goes in, and innermost, before every attempt
// the retry layers make.
class SignInGenerationGuard final : public http::Middleware {
 public:
  SignInGenerationGuard(shell::App app, std::uint64_t generation) : app_(std::move(app)), generation_(generation) {}
  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override {
    auto auth = app_.try_state<auth::AuthManager>();
    // A guard made for generation 4 refuses once the manager reports 5, and the request goes no
    // further down the chain. Without a registered AuthManager there is nothing to compare and the
    // request passes.
    if (auth && auth->sign_in_generation() != generation_) {
      co_return tl::unexpected(http::HttpError::middleware(kSignInChangedError));
    }
    auto task = next.run(std::move(request), std::move(extensions));
    co_return co_await std::move(task);
  }

 private:
  shell::App app_;
  std::uint64_t generation_;
};

}  // namespace

std::shared_ptr<PalvrenApiClient> PalvrenApiClient::create(shell::App app, std::optional<std::string> base,
                                                           ApiClientOptions options) {
  std::string base_url = normalize_base_url(std::move(base));
  auto client = shell::plugins::http::build_client_with_middleware(app, http::palvren_http_client());
  if (options.sign_in_generation) {
    auto guard = std::make_shared<SignInGenerationGuard>(app, *options.sign_in_generation);
    // The list becomes guard, plugin layers, guard. One object can stand at both ends because it
    // holds only the app handle and the generation, no state of a single request. Without the
    // plugin state the two guards are the only layers.
    http::MiddlewareList layers{guard};
    if (auto state = app.try_state<shell::plugins::http::HttpPluginState>()) {
      for (auto& layer : state->layers()) layers.push_back(std::move(layer));
    }
    layers.push_back(guard);
    client = http::ClientWithMiddleware(http::palvren_http_client(), std::move(layers));
  }
  return std::shared_ptr<PalvrenApiClient>(
      new PalvrenApiClient(std::move(app), std::move(base_url), std::move(client), options));
}

std::shared_ptr<PalvrenApiClient> PalvrenApiClient::from_app(shell::App app) { return create(std::move(app)); }

// Registers one and the same client under its own type and three interfaces, so that code can look
// it up by the interface it needs. Each registration is attempted even after an earlier one
// failed; the result is true only if all four succeed.
bool PalvrenApiClient::manage(const shell::App& app, const std::shared_ptr<PalvrenApiClient>& client) {
  bool ok = app.manage(client);
  ok = app.manage<auth::CurrentUserApi>(client) && ok;
  ok = app.manage<auth::AuthTokenApi>(client) && ok;
  ok = app.manage<SessionApiCalls>(client) && ok;
  return ok;
}

PalvrenApiClient::PalvrenApiClient(shell::App app, std::string base_url, http::ClientWithMiddleware client,
                                   ApiClientOptions options)
    : app_(std::move(app)), base_url_(std::move(base_url)), client_(std::move(client)), options_(options) {}

// Read anew at each call, so a changed "api_host" takes effect with the next address built,
// without a new client. A missing manager, store or value, a value that is not a string, and a
// refused host all fall back to base_url_.
std::string PalvrenApiClient::get_base_url() const {
  auto auth = app_.try_state<auth::AuthManager>();
  if (!auth) return base_url_;
  auto store = auth->app().try_state<app_state::PersistedDesktopAppState>();
  if (!store) return base_url_;
  auto value = store->get("api_host");
  if (!value || !value->is_string()) return base_url_;
  // This is a reference into value, which therefore has to stay alive until the function returns.
  const auto& stored = value->get_ref<const std::string&>();
  auto checked = checked_api_host(stored);
  if (!checked) {
    warn_refused_api_host(stored);
    return base_url_;
  }
  return *checked;
}

std::string PalvrenApiClient::url(std::string_view path) const {
  if (is_absolute(path)) return std::string(path);
  // Trailing slashes go, because paths such as "/users/me" bring their own leading one; a base
  // ending in "/" would otherwise give "//users/me".
  std::string base = get_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

tl::expected<std::string, std::string> PalvrenApiClient::session_address(std::string_view session_id,
                                                                         std::string_view rest) const {
  // The id is checked before it becomes part of a path. A refused id is escaped in the error text,
  // with 128 passed as the limit, since that text may end up in a log.
  if (!util::is_segment_safe_id(session_id)) {
    return tl::unexpected(fmt::format("invalid session id `{}`", util::escape_for_log(session_id, 128)));
  }
  // Only the id is percent-encoded here; rest is appended as given, so the caller must pass it
  // already encoded.
  return detail::parse_address(url("/sessions/" + detail::segment(session_id) + std::string(rest)));
}

// ---- headers ---------------------------------------------------------------------------

http::HeaderMap PalvrenApiClient::get_default_headers() const {
  http::HeaderMap headers;
  add_app_info_header(headers);
  add_user_id_header(headers);
  return headers;
}

void PalvrenApiClient::add_app_info_header(http::HeaderMap& headers) const {
  // Version 1.2.3 gives "@app/desktop:v1.2.3".
  headers.set(kAppInfoHeader, "@app/desktop:v" + app_.package_info().version);
}

void PalvrenApiClient::add_user_id_header(http::HeaderMap& headers) const {
  auto auth = app_.try_state<auth::AuthManager>();
  if (!auth) return;
  auto user = auth->get_current_user();
  if (!user) return;
  // An id that cannot be a header value costs the request this header, not the whole call. The
  // warning names the header and leaves out the id.
  if (!http::HeaderMap::is_valid_value(user->id)) {
    log::warn(kTarget, "user id is not a valid header value; {} left out", kUserIdHeader);
    return;
  }
  headers.set(kUserIdHeader, user->id);
}

void PalvrenApiClient::add_location_header(http::HeaderMap& headers) const {
  auto window = app_.get_webview_window("main");
  if (!window || !window->is_open()) return;
  const std::string address = window->url();
  auto parsed = boost::urls::parse_uri_reference(boost::core::string_view(address.data(), address.size()));
  if (!parsed) return;
  const auto path = parsed->encoded_path();
  std::string value = "palvren://app" + std::string(path.data(), path.size());
  if (!http::HeaderMap::is_valid_value(value)) return;
  headers.set(kLocationHeader, std::move(value));
}

// ---- sending ------------------------------------------------------------------------------

rt::Task<http::HttpResult> execute_with_middleware(http::ClientWithMiddleware client, http::HttpRequest request,
                                                   http::HeaderMap headers) {
  // Merged before execute(), so the middleware layers already see these headers. The client is a
  // by-value parameter, which keeps it alive in the coroutine frame while the request is
  // suspended.
  request.headers.replace_from(headers);
  auto task = client.execute(std::move(request));
  co_return co_await std::move(task);
}

// Sets no Authorization header itself; the bearer token has to come from the middleware layers in
// client_. An invalid address, a send failure, a status other than success and an unparsable body
// each end in their own error text.
rt::Task<tl::expected<apis::ApiUser, std::string>> PalvrenApiClient::get_current_user() {
  auto address = detail::parse_address(url("/users/me"));
  if (!address) co_return tl::unexpected(std::move(address.error()));
  auto send = execute_with_middleware(client_, detail::bare_request("GET", *address), get_default_headers());
  auto reply = co_await std::move(send);
  if (!reply) co_return tl::unexpected("user request failed: " + reply.error().display());
  if (!reply->is_success()) co_return tl::unexpected("user request failed: status " + detail::status_text(reply->status));
  auto user = apis::parse_api_user(reply->body);
  // The body is a profile (e-mail, names): only its size goes into the text.
  if (!user) co_return tl::unexpected(fmt::format("failed to parse user json: {} body=<{} bytes>", user.error(), reply->body.size()));
  co_return std::move(*user);
}

// ---- reply helpers ----------------------------------------------------------------------------

std::optional<std::string> get_cookie_value(const http::HttpResponse& response, std::string_view name) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  // A reply can carry several Set-Cookie headers, one cookie in each, so all of them are searched
  // and the first match wins.
  for (const std::string& header : response.headers.get_all("set-cookie")) {
    if (!auth::is_valid_utf8(header)) continue;
    std::string_view pair(header);
    // Attributes are cut off at the first ";" and the name ends at the first "=": "sid=a=b;
    // Path=/" gives the name "sid" and the value "a=b". Headers without "=" or with an empty name
    // are skipped.
    pair = pair.substr(0, pair.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view cookie_name = trim(pair.substr(0, eq));
    if (cookie_name.empty()) continue;
    if (cookie_name == name) return std::string(trim(pair.substr(eq + 1)));
  }
  return std::nullopt;
}

// True only for a body shaped like {"detail": {"error_code": "app_recording_disabled"}}. Text that
// is not JSON, or a "detail" that is a plain string, gives false rather than an error.
bool is_app_recording_disabled_reason(std::string_view body) {
  auto doc = apis::parse_json_document(body);
  if (!doc || !doc->value.is_object()) return false;
  auto detail = doc->value.find("detail");
  if (detail == doc->value.end() || !detail->is_object()) return false;
  auto code = detail->find("error_code");
  return code != detail->end() && code->is_string() && code->get_ref<const std::string&>() == "app_recording_disabled";
}

}  // namespace palvren::services::palvren_api
