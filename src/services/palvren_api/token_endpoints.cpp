// The token endpoints. They send the refresh token as the bearer
// credential on a client of their own, outside the middleware chain, and
// read the new tokens from the reply's cookies. A 504 is sent again at once,
// at most three times, within one time limit for the whole call.

#include <fmt/format.h>

#include "logging/log.hpp"
#include "services/palvren_api/detail.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::palvren_api {

namespace {

using detail::kTarget;

constexpr int kGatewayTimeout = 504;
constexpr int kMaxRetries = 3;

}  // namespace

rt::Task<tl::expected<http::HttpResponse, PalvrenApiError>> PalvrenApiClient::token_request(
    std::string path, std::string refresh_token, std::string log_name) {
  auto address = detail::parse_address(url(path));
  if (!address) co_return tl::unexpected(general_error(std::move(address.error())));
  const std::string bearer = "Bearer " + refresh_token;
  if (!http::HeaderMap::is_valid_value(bearer)) {
    co_return tl::unexpected(general_error("the refresh token is not a valid header value"));
  }
  http::HeaderMap headers;
  add_app_info_header(headers);
  add_user_id_header(headers);
  headers.set("authorization", bearer);

  auto built = http::palvren_http_client_builder().timeout(options_.token_timeout).build();
  if (!built) co_return tl::unexpected(request_error(built.error()));
  const http::HttpClient client = std::move(*built);

  // The limit covers the whole exchange: each attempt gets what is left.
  const auto deadline = std::chrono::steady_clock::now() + options_.token_timeout;
  std::optional<http::HttpResponse> last;
  for (int attempt = 0; attempt <= kMaxRetries; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    http::HttpRequest request = detail::bare_request("POST", *address);
    request.headers = headers;
    request.timeout = left;
    auto send = client.send(std::move(request));
    auto reply = co_await std::move(send);
    if (!reply) {
      log::warn(kTarget, "{}: error: {}", log_name, reply.error().display());
      co_return tl::unexpected(request_error(reply.error()));
    }
    const int status = reply->status;
    last = std::move(*reply);
    if (status != kGatewayTimeout) break;
    log::warn(kTarget, "{}: gateway timeout, retrying request", log_name);
  }
  if (!last) {
    // The limit ran out between two 504 replies.
    co_return tl::unexpected(status_error(kGatewayTimeout));
  }
  if (!last->is_success()) co_return tl::unexpected(status_error(last->status));
  co_return std::move(*last);
}

rt::Task<tl::expected<std::optional<std::string>, PalvrenApiError>> PalvrenApiClient::get_access_token(
    std::string refresh_token) {
  auto task = token_request("/users/me/token", std::move(refresh_token), "get_access_token");
  auto reply = co_await std::move(task);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return get_cookie_value(*reply, "access_token");
}

rt::Task<tl::expected<auth::AuthTokens, PalvrenApiError>> PalvrenApiClient::get_access_and_refresh_token(
    std::string refresh_token) {
  auto task = token_request("/users/me/token/v2", std::move(refresh_token), "get_access_and_refresh_token");
  auto reply = co_await std::move(task);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  auto access = get_cookie_value(*reply, "access_token");
  if (!access) co_return tl::unexpected(general_error("/users/me/token/v2 did not return an access token cookie"));
  auto refresh = get_cookie_value(*reply, "refresh_token");
  if (!refresh) co_return tl::unexpected(general_error("/users/me/token/v2 did not return a refresh token cookie"));
  co_return auth::AuthTokens{std::move(*access), std::move(*refresh)};
}

}  // namespace palvren::services::palvren_api
