#pragma once
// The sign-in service that renews the tokens every 585 seconds through the
// refresher every other caller shares.

#include <memory>

#include "runtime/runtime.hpp"
#include "services/background/background_service.hpp"
#include "services/palvren_api/auth_refresh.hpp"

namespace palvren::services::background_services {

class AuthTokenRefresher final : public background::BackgroundService {
 public:
  static constexpr std::uint64_t kPeriodSeconds = 585;
  AuthTokenRefresher(rt::Runtime& runtime, std::shared_ptr<palvren_api::AuthRefresher> refresher)
      : runtime_(&runtime), refresher_(std::move(refresher)) {}

  // A failed refresh logs "Failed to refresh auth tokens: {}" (warning).
  void start(std::shared_ptr<background::BackgroundService> self, background::StopFlag stop,
             std::shared_ptr<background::PowerStateService> power) override;
  bool requires_authenticated_user() const override { return true; }

  static rt::Task<void> tick(std::shared_ptr<palvren_api::AuthRefresher> refresher);

 private:
  rt::Runtime* runtime_;
  std::shared_ptr<palvren_api::AuthRefresher> refresher_;
};

}  // namespace palvren::services::background_services
