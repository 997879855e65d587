/*
 * Runs a periodic process whose tick awaits one refresh attempt on the shared refresher. The tick
 * is static and receives the refresher as its state, so it does not use this object; the runtime
 * is a plain pointer and must still exist when start() is called.
 */
#include "services/background_services/auth_token_refresher.hpp"

#include "logging/log.hpp"

namespace palvren::services::background_services {
namespace {
constexpr const char* kTarget = "palvren_desktop::services::background_services::auth_refresher";
}

rt::Task<void> AuthTokenRefresher::tick(std::shared_ptr<palvren_api::AuthRefresher> refresher) {
  auto attempt = refresher->attempt_auth_refresh();
  const auto outcome = co_await std::move(attempt);
  // Other outcomes, and a failure that carries no error, pass without a log line.
  if (outcome.kind == palvren_api::AuthRefreshOutcome::Kind::Failed && outcome.error) {
    log::warn(kTarget, "Failed to refresh auth tokens: {}", outcome.error->display());
  }
}

void AuthTokenRefresher::start(std::shared_ptr<background::BackgroundService>, background::StopFlag stop,
                               std::shared_ptr<background::PowerStateService> power) {
  background::spawn_background_process(*runtime_, "auth_refresher", kPeriodSeconds, refresher_, std::move(stop),
                                       std::move(power), &AuthTokenRefresher::tick);
}

}  // namespace palvren::services::background_services
