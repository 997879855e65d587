/*
 * Gets new auth tokens through the token endpoints and writes them to the token store, turning
 * failures into an AuthTokenRefreshError. In shared mode a caller joins the flight held in
 * in_flight_ or starts one as a spawned task, which refreshes both tokens, records the result and
 * wakes the waiters through their oneshot channels. Otherwise the caller runs an access-token
 * refresh of its own and touches no flight. Credentials are read once before the request, and
 * their generation goes along with the later writes to the store. mutex_ is released before every
 * co_await.
 */
#include "services/palvren_api/auth_refresh.hpp"

#include <fmt/format.h>

#include "http_client/status.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace palvren::services::palvren_api {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::services::background_services::auth_token_refresher";

using Kind = AuthTokenRefreshError::Kind;
using ApiKind = auth::AuthTokenApiError::Kind;

AuthTokenRefreshError make_error(Kind kind, std::uint16_t status = 0) { return AuthTokenRefreshError{kind, status}; }

}  // namespace

std::string AuthTokenRefreshError::display() const {
  switch (kind) {
    case Kind::CouldNotGetCurrentRefreshToken: return "Could not get current refresh token from auth manager";
    case Kind::Unauthorized: return "Refresh token endpoint returned an unauthorized (401) response";
    case Kind::ApiError: return "Refresh token endpoint returned a failure state: " + http::status_text(status);
    case Kind::NoApiStatusProvided: return "No api status provided in the response";
    case Kind::ResponseIsMissingAuthTokens: return "Response is missing auth tokens";
  }
  return "No api status provided in the response";
}

std::string AuthTokenRefreshError::debug() const {
  switch (kind) {
    case Kind::CouldNotGetCurrentRefreshToken: return "CouldNotGetCurrentRefreshToken";
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::ApiError: return fmt::format("ApiError({})", status);
    case Kind::NoApiStatusProvided: return "NoApiStatusProvided";
    case Kind::ResponseIsMissingAuthTokens: return "ResponseIsMissingAuthTokens";
  }
  return "NoApiStatusProvided";
}

std::shared_ptr<SharedAuthRefresher> SharedAuthRefresher::create(std::shared_ptr<auth::AuthTokenApi> api,
                                                                 std::shared_ptr<auth::AuthTokenStore> store,
                                                                 SharedAuthRefresherOptions options) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr owner is needed
  // because join_or_start calls shared_from_this().
  return std::shared_ptr<SharedAuthRefresher>(new SharedAuthRefresher(std::move(api), std::move(store), std::move(options)));
}

bool SharedAuthRefresher::manage(const shell::App& app, const std::shared_ptr<SharedAuthRefresher>& refresher) {
  bool ok = app.manage<AuthRefresher>(refresher);
  // The call stands left of && so that the second registration is attempted even when the first
  // returned false.
  ok = app.manage<auth::OngoingRefreshWaiter>(refresher) && ok;
  return ok;
}

rt::Task<AuthRefreshOutcome> SharedAuthRefresher::attempt_auth_refresh() {
  const bool shared = !options_.shared_refresh_enabled || options_.shared_refresh_enabled();
  if (!shared) {
    auto task = refresh_access_token_only();
    co_return co_await std::move(task);
  }
  // Checked before joining, so a caller is deferred even if a flight is already running.
  if (options_.not_fully_awake) {
    if (auto state = options_.not_fully_awake()) {
      log::info(kTarget, "attempt_auth_refresh: deferring v2 refresh; power state = {}", *state);
      co_return AuthRefreshOutcome::deferred();
    }
  }
  auto receiver = join_or_start();
  auto result = co_await receiver.recv();
  // Two levels: the outer test is whether any result arrived, the inner one whether the refresh
  // succeeded.
  if (!result) co_return AuthRefreshOutcome::failed(make_error(Kind::NoApiStatusProvided));
  if (!*result) co_return AuthRefreshOutcome::failed(result->error());
  co_return AuthRefreshOutcome::refreshed();
}

rt::oneshot::Receiver<SharedAuthRefresher::Result> SharedAuthRefresher::join_or_start() {
  auto [tx, rx] = rt::oneshot::channel<Result>();
  std::shared_ptr<Flight> start;
  {
    std::lock_guard lock(mutex_);
    // A flight that has its result is finished and takes no more waiters, so the next caller
    // starts a new one. Adding the waiter under the same lock ensures that run_flight cannot
    // collect the list before this sender is in it.
    if (!in_flight_ || in_flight_->result) {
      in_flight_ = std::make_shared<Flight>();
      start = in_flight_;
    }
    in_flight_->waiters.push_back(std::move(tx));
  }
  // Runs as a task of its own: a caller that gives up does not stop the
  // refresh the others wait for.
  if (start) rt::spawn(run_flight(shared_from_this(), std::move(start)));
  return std::move(rx);
}

rt::Task<void> SharedAuthRefresher::run_flight(std::shared_ptr<SharedAuthRefresher> self, std::shared_ptr<Flight> flight) {
  // Preset to a failure, so that the waiters still get an answer when the refresh throws a
  // std::exception.
  Result result = tl::unexpected(make_error(Kind::NoApiStatusProvided));
  try {
    auto task = self->perform_refresh_access_and_refresh();
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    log::error(kTarget, "token refresh failed unexpectedly: {}", e.what());
  }
  std::vector<rt::oneshot::Sender<Result>> waiters;
  {
    std::lock_guard lock(self->mutex_);
    // Setting the result and taking the waiters in one locked step leaves no gap: a caller is
    // either in this list or sees the result and does not join. The sends follow after unlocking,
    // so mutex_ is not held while waiters are woken.
    flight->result = result;
    waiters = std::move(flight->waiters);
  }
  for (auto& waiter : waiters) waiter.send(result);
}

bool SharedAuthRefresher::has_ongoing_refresh() const {
  std::lock_guard lock(mutex_);
  return in_flight_ && !in_flight_->result;
}

rt::Task<void> SharedAuthRefresher::wait_for_ongoing_refresh() {
  auto [tx, rx] = rt::oneshot::channel<Result>();
  {
    std::lock_guard lock(mutex_);
    // Returns at once when nothing runs; unlike join_or_start it never starts a refresh.
    if (!in_flight_ || in_flight_->result) co_return;
    in_flight_->waiters.push_back(std::move(tx));
  }
  (void)co_await rx.recv();
}

rt::Task<tl::expected<void, AuthTokenRefreshError>> SharedAuthRefresher::perform_refresh_access_and_refresh() {
  const auth::RefreshCredentials credentials = store_->refresh_credentials();
  if (!credentials.refresh_token) co_return tl::unexpected(make_error(Kind::CouldNotGetCurrentRefreshToken));
  auto request = api_->get_access_and_refresh_token(*credentials.refresh_token);
  auto tokens = co_await std::move(request);
  if (tokens) {
    // succeeded_ counts only tokens the store accepted; the caller gets success even when
    // set_tokens returns false.
    if (store_->set_tokens(std::move(*tokens), credentials.generation)) ++succeeded_;
    co_return tl::expected<void, AuthTokenRefreshError>{};
  }
  const auth::AuthTokenApiError& e = tokens.error();
  switch (e.kind) {
    case ApiKind::Status:
      if (e.status == 401) {
        // Only when the token that was refused is still the stored one.
        if (store_->get_refresh_token() == credentials.refresh_token) {
          store_->clear_tokens_in_memory_only(auth::LogoutReason::Kind::TokenRefreshFailed401, credentials.generation);
        }
        co_return tl::unexpected(make_error(Kind::Unauthorized));
      }
      co_return tl::unexpected(make_error(Kind::ApiError, e.status.value_or(0)));
    // General drops the in-memory tokens, while the Request and Middleware failures below leave
    // them, so a lost connection does not end the sign-in.
    case ApiKind::General:
      store_->clear_tokens_in_memory_only(auth::LogoutReason::Kind::TokenRefreshFailedNoToken, credentials.generation);
      co_return tl::unexpected(make_error(Kind::ResponseIsMissingAuthTokens));
    case ApiKind::Request:
    case ApiKind::Middleware: co_return tl::unexpected(make_error(Kind::NoApiStatusProvided));
  }
  co_return tl::unexpected(make_error(Kind::NoApiStatusProvided));
}

rt::Task<AuthRefreshOutcome> SharedAuthRefresher::refresh_access_token_only() {
  const auth::RefreshCredentials credentials = store_->refresh_credentials();
  if (!credentials.refresh_token) {
    co_return AuthRefreshOutcome::failed(make_error(Kind::CouldNotGetCurrentRefreshToken));
  }
  auto request = api_->get_access_token(*credentials.refresh_token);
  auto token = co_await std::move(request);
  // token is an expected around an optional: the outer test is that the call succeeded, the inner
  // that it returned a token. The new access token is stored together with the refresh token that
  // was sent, since this call returns no new one.
  if (token && *token) {
    if (store_->set_tokens(auth::AuthTokens{std::move(**token), *credentials.refresh_token}, credentials.generation)) {
      ++succeeded_;
    }
    co_return AuthRefreshOutcome::refreshed();
  }
  if (token) {
    store_->clear_tokens_in_memory_only(auth::LogoutReason::Kind::TokenRefreshFailedNoToken, credentials.generation);
    co_return AuthRefreshOutcome::failed(make_error(Kind::ResponseIsMissingAuthTokens));
  }
  const auth::AuthTokenApiError& e = token.error();
  // General ends here too and clears nothing, unlike in perform_refresh_access_and_refresh.
  if (e.kind != ApiKind::Status || !e.status) co_return AuthRefreshOutcome::failed(make_error(Kind::NoApiStatusProvided));
  if (*e.status == 401) {
    store_->clear_tokens_in_memory_only(auth::LogoutReason::Kind::TokenRefreshFailed401, credentials.generation);
    co_return AuthRefreshOutcome::failed(make_error(Kind::Unauthorized));
  }
  co_return AuthRefreshOutcome::failed(make_error(Kind::ApiError, *e.status));
}

}  // namespace palvren::services::palvren_api
