/*
 * Adds the bearer token and the client's application headers to a request whose address passes the
 * API-host check, then hands every request on to the next layer. The token comes from AuthManager
 * and the headers from PalvrenApiClient, both looked up at each request, so either may be absent.
 */
#include "services/palvren_api/middleware/auth_inject.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "auth/auth_manager.hpp"
#include "config/config.hpp"
#include "http_client/url.hpp"
#include "services/palvren_api/palvren_api_client.hpp"

namespace palvren::services::palvren_api {

bool should_inject_auth_for_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed || !parsed->has_authority()) return false;
  std::string scheme(parsed->scheme());
  // std::tolower needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return false;
  // The host as written, never its percent-decoded form: "%2F" would
  // otherwise turn the rest of a foreign host into a path the pattern
  // accepts. A host that holds "/", "%" or "@" in any form is refused.
  const auto encoded = parsed->encoded_host();
  std::string host(encoded.data(), encoded.size());
  if (host.empty() || host.find_first_of("/%@") != std::string::npos) return false;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return config::CONFIG->api_host_pattern.full_match(host);
}

rt::Task<http::HttpResult> AuthInjectMiddleware::handle(http::HttpRequest request, http::Extensions extensions,
                                                        http::Next next) {
  // A caller's own Authorization header is kept, and such a request gets none of the application
  // headers here either.
  if (should_inject_auth_for_url(request.url) && !request.headers.contains("authorization")) {
    if (auto auth = app_.try_state<auth::AuthManager>()) {
      if (auto token = auth->get_access_token()) {
        std::string bearer = "Bearer " + *token;
        // With an unusable token the request still goes out, only without the header.
        if (http::HeaderMap::is_valid_value(bearer)) request.headers.set("authorization", std::move(bearer));
      }
    }
    // Independent of the token, so a signed-out request still carries the application info.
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
