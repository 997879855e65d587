#pragma once
// The second middleware layer: a request to the API host that comes back
// 401 has the token refreshed (the one refresh all callers share, through
// the AuthRefresher in the state registry) and is sent once more with the
// new access token. A request whose body cannot be sent again, a reply from
// any other host and a reply that is not 401 pass unchanged.

#include "http_client/middleware.hpp"
#include "shell/app.hpp"

namespace palvren::services::palvren_api {

class AuthRetryMiddleware final : public http::Middleware {
 public:
  explicit AuthRetryMiddleware(shell::App app) : app_(std::move(app)) {}
  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override;

 private:
  shell::App app_;
};

}  // namespace palvren::services::palvren_api
