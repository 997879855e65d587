/*
 * Fills the HTTP plugin's middleware list, where order decides what a resend passes through: the
 * layers registered after the token-refresh one run again for its second send, the one before it
 * does not.
 */
#include "services/palvren_api/middleware/layers.hpp"

#include "apis/middleware/retry_backoff.hpp"
#include "services/palvren_api/middleware/auth_inject.hpp"
#include "services/palvren_api/middleware/auth_retry.hpp"
#include "shell/plugins/http/plugin.hpp"

namespace palvren::services::palvren_api {

void add_api_middleware_layers(const shell::App& app, std::shared_ptr<apis::NetworkBytesAccumulator> accumulator) {
  using namespace std::chrono_literals;
  namespace plugin = shell::plugins::http;
  plugin::add_middleware_layer(app, std::make_shared<AuthInjectMiddleware>(app));
  plugin::add_middleware_layer(app, std::make_shared<AuthRetryMiddleware>(app));
  // Inside the token-refresh layer, so the resend with the new token has back-off too.
  plugin::add_middleware_layer(app, std::make_shared<apis::RetryBackoffMiddleware>(2s, 30s, 3));
  plugin::add_middleware_layer(app, std::make_shared<apis::TrackNetworkIoMiddleware>(std::move(accumulator)));
}

}  // namespace palvren::services::palvren_api
