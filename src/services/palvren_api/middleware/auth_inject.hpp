#pragma once
// The outermost middleware layer: the bearer token and the application
// headers on requests to the backend API host, and on no other request.

#include "http_client/middleware.hpp"
#include "shell/app.hpp"

namespace palvren::services::palvren_api {

// Whether `url` is an https address whose whole host matches the
// configured API-host pattern (the API host or a regional "prod-<letters>-"
// host of it). A plain-http address never is: the token would travel in the
// clear. The host is matched as written (letters compared in lower case):
// a host holding "/", "%" or "@", escaped or not, never matches.
bool should_inject_auth_for_url(std::string_view url);

// For a request to the API host that carries no Authorization header yet:
// "Authorization: Bearer <access token>" when one is in memory (and is a
// valid header value), then the application headers of the registered
// PalvrenApiClient (info, user id, location). Any other request passes
// unchanged. Never fails by itself.
class AuthInjectMiddleware final : public http::Middleware {
 public:
  explicit AuthInjectMiddleware(shell::App app) : app_(std::move(app)) {}
  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override;

 private:
  shell::App app_;
};

}  // namespace palvren::services::palvren_api
