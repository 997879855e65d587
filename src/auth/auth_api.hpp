#pragma once
// What the sign-in code needs of the backend API client and of the token
// refresher, as interfaces. The API client implements CurrentUserApi and
// AuthTokenApi and registers itself under both types in the state registry;
// the token refresher implements OngoingRefreshWaiter and registers itself
// under that type; AuthManager implements AuthTokenStore.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "apis/api_user.hpp"
#include "auth/auth_types.hpp"
#include "runtime/task.hpp"

namespace palvren::auth {

// GET "/users/me" through the middleware chain.
class CurrentUserApi {
 public:
  virtual ~CurrentUserApi() = default;
  // The profile, or the error's display text.
  virtual rt::Task<tl::expected<apis::ApiUser, std::string>> get_current_user() = 0;
};

// A failure of a token endpoint.
struct AuthTokenApiError {
  enum class Kind {
    Status,      // the reply's status code is in `status`
    Request,     // connection, TLS, time limit: no reply
    Middleware,  // never from the token endpoints
    General,     // e.g. a reply without the token cookies
  };
  Kind kind = Kind::General;
  std::optional<std::uint16_t> status;
  std::string message;
};

// The token endpoints ("/users/me/token" and "/users/me/token/v2"); both
// send the refresh token as the bearer credential.
class AuthTokenApi {
 public:
  virtual ~AuthTokenApi() = default;
  // A new access token; nullopt when the reply carried no "access_token"
  // cookie. A failure carries the status code when there was a reply.
  virtual rt::Task<tl::expected<std::optional<std::string>, AuthTokenApiError>> get_access_token(
      std::string refresh_token) = 0;
  // A new token pair.
  virtual rt::Task<tl::expected<AuthTokens, AuthTokenApiError>> get_access_and_refresh_token(
      std::string refresh_token) = 0;
};

// The refresh token and the sign-in it belongs to, read together.
struct RefreshCredentials {
  std::uint64_t generation = 0;
  std::optional<std::string> refresh_token;
};

// The token store the refresher works on. Every sign-out and every new
// sign-in through the callback starts a new sign-in generation; a refresh
// reads the credentials first and hands the generation back with its result,
// so that a refresh that ends after a sign-out (or after another account
// signed in) changes nothing.
class AuthTokenStore {
 public:
  virtual ~AuthTokenStore() = default;
  virtual std::optional<std::string> get_refresh_token() const = 0;
  virtual RefreshCredentials refresh_credentials() const = 0;
  // Stores a refreshed pair; false (nothing stored, nothing written to the
  // keychain, no event) when the sign-in generation moved on.
  virtual bool set_tokens(AuthTokens tokens, std::uint64_t generation) = 0;
  // Signs out in memory only (the keychain item stays); false when the
  // generation moved on.
  virtual bool clear_tokens_in_memory_only(LogoutReason reason, std::uint64_t generation) = 0;
};

// The token refresher's shared refresh in flight, as the sign-out sees it.
class OngoingRefreshWaiter {
 public:
  virtual ~OngoingRefreshWaiter() = default;
  // Whether a shared refresh is recorded and has not finished.
  virtual bool has_ongoing_refresh() const = 0;
  // Ends when the refresh in flight (if any) has ended, whatever its outcome.
  virtual rt::Task<void> wait_for_ongoing_refresh() = 0;
  // How many refreshes have stored new tokens in this run (a refusal that
  // outlives one is not the token's).
  virtual std::uint64_t succeeded_refreshes() const { return 0; }
};

}  // namespace palvren::auth
