/*
 * Sends a request down the chain and, when a 401 comes back from an address that takes the token,
 * waits for the refresh and sends a copy. The first reply is kept throughout: the caller gets it
 * when the refresher or the auth manager is not registered, the refresh is deferred or no token is
 * held. The second reply is returned whatever its status, so a repeated 401 starts no further
 * refresh here.
 */
#include "services/palvren_api/middleware/auth_retry.hpp"

#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "services/palvren_api/middleware/auth_inject.hpp"

namespace palvren::services::palvren_api {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::apis::middleware::auth_retry";

}  // namespace

rt::Task<http::HttpResult> AuthRetryMiddleware::handle(http::HttpRequest request, http::Extensions extensions,
                                                       http::Next next) {
  // Cloned before the move below gives the original away; the address is copied for the same
  // reason.
  std::optional<http::HttpRequest> copy = request.try_clone();
  const std::string address = request.url;
  auto first = next.run(std::move(request), extensions);
  http::HttpResult result = co_await std::move(first);
  if (!result || result->status != 401 || !copy || !should_inject_auth_for_url(address)) co_return result;

  auto refresher = app_.try_state<AuthRefresher>();
  auto auth = app_.try_state<auth::AuthManager>();
  if (!refresher || !auth) co_return result;

  auto attempt = refresher->attempt_auth_refresh();
  const AuthRefreshOutcome outcome = co_await std::move(attempt);
  if (outcome.kind == AuthRefreshOutcome::Kind::Deferred) co_return result;
  if (outcome.kind == AuthRefreshOutcome::Kind::Failed && outcome.error) {
    log::warn(kTarget, "on_unauthorized: Failed to refresh auth tokens: {}", outcome.error->debug());
  }

  // A failed refresh does not end the call: the token held now decides whether there is a resend.
  auto token = auth->get_access_token();
  if (!token) {
    log::warn(kTarget, "on_unauthorized: No new_access_token found");
    co_return result;
  }
  std::string bearer = "Bearer " + *token;
  if (http::HeaderMap::is_valid_value(bearer)) copy->headers.set("authorization", std::move(bearer));
  auto retry = next.run(std::move(*copy), std::move(extensions));
  co_return co_await std::move(retry);
}

}  // namespace palvren::services::palvren_api
