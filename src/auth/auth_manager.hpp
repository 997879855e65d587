#pragma once
// The one owner of the sign-in state. It holds the access and refresh tokens
// in memory, keeps the refresh token across runs in the keychain (service =
// the application identifier, account "refresh_token"), holds the signed-in
// user's profile and publishes it on a single-value watch channel, and tells
// the web interface and native listeners of every change with
// "auth-state-changed" (tokens always null in that payload).
//
// One short lock guards the state; it is never held across the keychain, the
// network, an event or a wait. Keychain calls are ordered by a lock of their
// own, so that a sign-out's deletion never runs before a write it overtook.
//
// Sign-in generations: every sign-out and every sign-in through the callback
// starts a new generation. Results that were started under an older one (a
// token refresh, a user fetch) are dropped, so nothing signs a user back in
// after a sign-out.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "apis/api_user.hpp"
#include "auth/auth_api.hpp"
#include "auth/auth_types.hpp"
#include "platform/keychain/keychain.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::deep_link {
class DeepLinkUrl;
}

namespace palvren::auth {

inline constexpr const char* kKeychainAccount = "refresh_token";
// App-state key recording a sign-out whose keychain deletion failed.
inline constexpr const char* kLogoutPendingKey = "keychain_logout_pending";

// Whether DISABLE_KEYRING switches the keychain off: present with a value
// that is valid UTF-8, whatever the value ("", "0" and "false" included).
// Read anew at every call.
bool keyring_disabled();

class AuthManager final : public AuthTokenStore, public std::enable_shared_from_this<AuthManager> {
 public:
  // `keychain` null: the Keychain registered in the state registry, else the
  // platform's keychain. No input or output happens here.
  static std::shared_ptr<AuthManager> create(shell::App app, std::shared_ptr<platform::keychain::Keychain> keychain = nullptr);

  // Restores the refresh token from the keychain (once, at the start of the
  // full application): emits and starts the user fetch when one was read.
  void init_user();

  // A new sign-in with this pair: keychain (when the refresh token changed),
  // state, event, user fetch.
  void set_tokens(AuthTokens tokens);

  AuthState get_auth_state() const;  // tokens always absent
  std::optional<std::string> get_access_token() const;
  std::optional<std::string> get_refresh_token() const override;
  std::optional<apis::ApiUser> get_current_user() const;
  void set_current_user(std::optional<apis::ApiUser> user);

  // Full sign-out: waits for the token refresh in flight, deletes the
  // keychain item (a missing one is fine), clears the state and emits. A
  // deletion that fails is logged and reported and returned as the error;
  // the sign-out in memory still happens, and the next start does not
  // restore the item that could not be deleted.
  rt::Task<tl::expected<void, std::string>> clear_tokens(LogoutReason reason);
  // Sign-out that keeps the keychain item (a failed refresh).
  void clear_tokens_in_memory_only(LogoutReason reason);
  // Deletes the keychain item; a missing item is success.
  tl::expected<void, platform::keychain::KeychainError> clear_refresh_token_from_keyring();
  std::string keyring_service_name() const;

  // Completes a sign-in from the callback address "palvren://auth/callback"
  // (or the staging and development schemes) with "access_token",
  // "refresh_token" and an optional "api_host". An "api_host" that does not
  // match the configured API-host pattern refuses the callback before
  // anything is stored.
  tl::expected<void, std::string> handle_auth_callback(const deep_link::DeepLinkUrl& url);

  std::optional<std::string> get_backend_provided_api_host() const;
  tl::expected<void, std::string> set_backend_provided_api_host(std::optional<std::string> host);

  // Starts one detached user fetch (GET "/users/me").
  void spawn_fetch_current_user();
  rt::watch::Receiver<std::optional<apis::ApiUser>> subscribe_current_user() const;
  // Runs after every user fetch that stored its user, in the order added
  // (the settings service adds its steps).
  void add_user_fetched_step(std::function<void(const apis::ApiUser&)> step);

  // ---- AuthTokenStore (the token refresher) --------------------------------
  RefreshCredentials refresh_credentials() const override;
  bool set_tokens(AuthTokens tokens, std::uint64_t generation) override;
  bool clear_tokens_in_memory_only(LogoutReason reason, std::uint64_t generation) override;
  std::uint64_t sign_in_generation() const;

  const shell::App& app() const { return app_; }

 private:
  AuthManager(shell::App app, std::shared_ptr<platform::keychain::Keychain> keychain);

  enum class Store { Refresh, NewSignIn };
  bool store_tokens(AuthTokens tokens, std::optional<std::uint64_t> expected_generation, Store kind);
  bool sign_out_in_memory(const LogoutReason& reason, std::optional<std::uint64_t> expected_generation);
  void emit_state();
  void record_logout_pending(bool pending);
  static rt::Task<void> fetch_current_user(std::shared_ptr<AuthManager> self, std::uint64_t generation);

  shell::App app_;
  std::shared_ptr<platform::keychain::Keychain> keychain_;
  rt::watch::Sender<std::optional<apis::ApiUser>> user_tx_;

  mutable std::mutex mutex_;  // guards state_, generation_, steps_
  AuthState state_;
  std::uint64_t generation_ = 0;
  std::vector<std::function<void(const apis::ApiUser&)>> steps_;

  std::mutex keychain_mutex_;  // orders keychain writes and deletions
};

// The current user, waiting at most 5 s for one to be published.
rt::Task<std::optional<apis::ApiUser>> on_user_retrieved(std::shared_ptr<AuthManager> manager);

}  // namespace palvren::auth
