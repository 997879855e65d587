#pragma once
// The token refresh that a refused request (401) asks for, and the one
// implementation of it that every caller shares.
//
// AuthRefresher is what the token-refresh retry layer finds in the state
// registry. SharedAuthRefresher implements it over the token endpoints and
// the token store:
//  - shared mode (the feature gate "desktop_token_refresh_v2" on): one
//    refresh of both tokens at a time; every caller that asks while it runs
//    joins it and gets its result. While the machine is not fully awake the
//    refresh is deferred and nothing is sent.
//  - otherwise each caller refreshes the access token alone.
// Results are stored with the sign-in generation read before the request,
// so a refresh that ends after a sign-out signs nobody back in.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "auth/auth_api.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::services::palvren_api {

struct AuthTokenRefreshError {
  enum class Kind {
    CouldNotGetCurrentRefreshToken,
    Unauthorized,
    ApiError,  // `status`
    NoApiStatusProvided,
    ResponseIsMissingAuthTokens,
  };
  Kind kind = Kind::NoApiStatusProvided;
  std::uint16_t status = 0;

  // "Could not get current refresh token from auth manager", ...
  std::string display() const;
  // The variant name; ApiError(500).
  std::string debug() const;
  bool operator==(const AuthTokenRefreshError&) const = default;
};

struct AuthRefreshOutcome {
  enum class Kind { Refreshed, Deferred, Failed };
  Kind kind = Kind::Refreshed;
  std::optional<AuthTokenRefreshError> error;  // Failed only

  static AuthRefreshOutcome refreshed() { return {Kind::Refreshed, std::nullopt}; }
  static AuthRefreshOutcome deferred() { return {Kind::Deferred, std::nullopt}; }
  static AuthRefreshOutcome failed(AuthTokenRefreshError e) { return {Kind::Failed, e}; }
};

class AuthRefresher {
 public:
  virtual ~AuthRefresher() = default;
  virtual rt::Task<AuthRefreshOutcome> attempt_auth_refresh() = 0;
};

struct SharedAuthRefresherOptions {
  // Whether refreshes are shared (the gate "desktop_token_refresh_v2");
  // empty: always.
  std::function<bool()> shared_refresh_enabled;
  // Empty or nullopt while the machine is fully awake; otherwise the name of
  // its power state ("Unattended", "Sleeping"): shared refreshes wait.
  std::function<std::optional<std::string>()> not_fully_awake;
};

class SharedAuthRefresher final : public AuthRefresher,
                                  public auth::OngoingRefreshWaiter,
                                  public std::enable_shared_from_this<SharedAuthRefresher> {
 public:
  static std::shared_ptr<SharedAuthRefresher> create(std::shared_ptr<auth::AuthTokenApi> api,
                                                     std::shared_ptr<auth::AuthTokenStore> store,
                                                     SharedAuthRefresherOptions options = {});
  // Registers under AuthRefresher and OngoingRefreshWaiter.
  static bool manage(const shell::App& app, const std::shared_ptr<SharedAuthRefresher>& refresher);

  rt::Task<AuthRefreshOutcome> attempt_auth_refresh() override;

  bool has_ongoing_refresh() const override;
  std::uint64_t succeeded_refreshes() const override { return succeeded_.load(); }
  rt::Task<void> wait_for_ongoing_refresh() override;

  // Refreshes both tokens once, not shared (the body of a shared refresh).
  rt::Task<tl::expected<void, AuthTokenRefreshError>> perform_refresh_access_and_refresh();

 private:
  using Result = tl::expected<void, AuthTokenRefreshError>;
  struct Flight {
    std::optional<Result> result;
    std::vector<rt::oneshot::Sender<Result>> waiters;
  };

  SharedAuthRefresher(std::shared_ptr<auth::AuthTokenApi> api, std::shared_ptr<auth::AuthTokenStore> store,
                      SharedAuthRefresherOptions options)
      : api_(std::move(api)), store_(std::move(store)), options_(std::move(options)) {}

  rt::oneshot::Receiver<Result> join_or_start();
  static rt::Task<void> run_flight(std::shared_ptr<SharedAuthRefresher> self, std::shared_ptr<Flight> flight);
  rt::Task<AuthRefreshOutcome> refresh_access_token_only();

  std::shared_ptr<auth::AuthTokenApi> api_;
  std::shared_ptr<auth::AuthTokenStore> store_;
  SharedAuthRefresherOptions options_;

  mutable std::mutex mutex_;  // guards in_flight_ and its Flight
  std::shared_ptr<Flight> in_flight_;
  std::atomic<std::uint64_t> succeeded_{0};
};

}  // namespace palvren::services::palvren_api
