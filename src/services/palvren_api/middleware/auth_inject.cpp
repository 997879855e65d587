#include "services/palvren_api/middleware/auth_inject.hpp"

#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "http_client/url.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::palvren_api {

bool should_inject_auth_for_url(std::string_view url) {
  auto parts = http::parse_http_url(url);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return false;
  return config::CONFIG->api_host_pattern.full_match(parts->host);
}

rt::Task<http::HttpResult> AuthInjectMiddleware::handle(http::HttpRequest request, http::Extensions extensions,
                                                        http::Next next) {
  if (should_inject_auth_for_url(request.url) && !request.headers.contains("authorization")) {
    if (auto auth = app_.try_state<auth::AuthManager>()) {
      if (auto token = auth->get_access_token()) {
        std::string bearer = "Bearer " + *token;
        if (http::HeaderMap::is_valid_value(bearer)) request.headers.set("authorization", std::move(bearer));
      }
    }
    if (auto client = app_.try_state<PalvrenApiClient>()) {
      client->add_app_info_header(request.headers);
      client->add_user_id_header(request.headers);
      client->add_location_header(request.headers);
    }
  }
  auto task = next.run(std::move(request), std::move(extensions));
  co_return co_await std::move(task);
}

}  // namespace palvren::services::palvren_api
