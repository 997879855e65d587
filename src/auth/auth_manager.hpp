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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "apis/api_user.hpp"
#include "auth/auth_api.hpp"
#include "auth/auth_types.hpp"
#include "platform/keychain/keychain.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::deep_link {
class DeepLinkUrl;
}

namespace palvren::auth {

inline constexpr const char* kKeychainAccount = "refresh_token";
// App-state key recording a sign-out whose keychain deletion failed.
inline constexpr const char* kLogoutPendingKey = "keychain_logout_pending";
// App-state key of the stored sign-in: {"sign_in", "user_id"}, the id of the
// sign-in whose refresh token the keychain holds and its user id once known
// (the id is no secret; the tokens stay in the keychain).
inline constexpr const char* kStoredSignInKey = "stored_sign_in";
// How long a sign-in started here (its page opened) waits for its callback.
inline constexpr std::chrono::minutes kPendingSignInLifetime{15};
// The question asked before a sign-in nobody started here, and its answers.
inline constexpr const char* kConfirmSignInMessage = "Sign in to Palvren with the account from this link?";
// The same question while a recording runs under the account signed in now:
// the switch stops and saves it first.
inline constexpr const char* kConfirmSignInStopsRecordingMessage =
    "Sign in to Palvren with the account from this link? The recording that is running will be stopped and saved "
    "first.";
// The same question while a recording is starting (its capture not running
// yet): the switch cancels it, and nothing of it is kept.
inline constexpr const char* kConfirmSignInCancelsRecordingMessage =
    "Sign in to Palvren with the account from this link? The recording that is starting will be cancelled.";
inline constexpr const char* kConfirmSignInButton = "Sign In";
inline constexpr const char* kCancelSignInButton = "Cancel";

// Whether `url` is the web application's sign-in page: an https address on
// the web application's host (and port, 443 unless the build names one)
// whose path is "/analytics/signin". Only the main window's page may open it.
bool is_sign_in_page_url(std::string_view url);

// What became of a well-formed sign-in callback.
enum class CallbackOutcome {
  SignedIn,  // tokens stored
  Declined,  // the user did not confirm it: nothing changed
};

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
  // What the pages are told ("auth-state-changed", get_auth_state): the
  // state's record, and while a sign-in restored from the keychain still
  // waits for the server to confirm it, "waiting_for_server": true after
  // the four members.
  apis::Json page_state() const;
  std::optional<std::string> get_access_token() const;
  std::optional<std::string> get_refresh_token() const override;
  std::optional<apis::ApiUser> get_current_user() const;
  void set_current_user(std::optional<apis::ApiUser> user);

  // Full sign-out: waits for the token refresh in flight, deletes the
  // keychain item (a missing one is fine), clears the state and emits. From
  // its start no refresh request goes out (`refresh_credentials` hands out
  // no refresh token) and no refreshed pair is stored, so nothing writes the
  // item again after its deletion. A deletion that fails is logged and
  // reported and returned as the error; the sign-out in memory still
  // happens, and the next start does not restore the item that could not be
  // deleted. Without a reachable keychain (Unavailable) the sign-out
  // succeeds; a later start that reaches one removes the item first.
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
  // anything is stored. The API host is stored before the tokens, so the
  // first user fetch already goes to it.
  //
  // Any program can open such an address. It signs in at once only when a
  // sign-in started here is pending (its page was opened less than 15
  // minutes ago; each start is used by one callback) and no account is
  // signed in. Otherwise the user is asked first through the dialog backend
  // ("Sign In" / "Cancel"); without a dialog backend or without "Sign In"
  // the callback is declined: nothing changes and one info line, without
  // the tokens, says so. A confirmed sign-in while an account is signed in
  // is an account switch: the switch steps run before the new tokens are
  // stored, and the old account's profile is gone until the new one is
  // fetched.
  tl::expected<CallbackOutcome, std::string> handle_auth_callback(const deep_link::DeepLinkUrl& url);
  // Runs, in the order added, when a sign-in from a link replaces the
  // signed-in account, while the old account's tokens and profile are still
  // the current ones (the recording services stop its recording for it).
  void add_account_switch_step(std::function<void()> step);
  // Whether a recording flow is starting now (it has not reached its
  // capture): the question before a switch says that it is cancelled.
  void set_recording_starting_reader(std::function<bool()> reader);

  // Notes that the sign-in page was opened (the opener's hook does this for
  // every sign-in page it opens). Valid for kPendingSignInLifetime on the
  // runtime's clock.
  void note_sign_in_requested();
  // Whether a noted sign-in is still waiting for its callback.
  bool sign_in_pending() const;

  std::optional<std::string> get_backend_provided_api_host() const;
  tl::expected<void, std::string> set_backend_provided_api_host(std::optional<std::string> host);

  // Starts one detached user fetch (GET "/users/me"). A fetch that fails
  // for another reason than a refused token (401) is tried again with a
  // back-off (5 s doubling to 5 min on the runtime's clock) until it
  // succeeds, the sign-in changes (a sign-out, a new sign-in) or a later
  // fetch takes over.
  void spawn_fetch_current_user();
  // Tests only: runs right after each user fetch is spawned, so that a test
  // can start the fetch at once, as a free worker of the runtime would.
  void set_fetch_spawned_hook_for_testing(std::function<void()> hook);
  rt::watch::Receiver<std::optional<apis::ApiUser>> subscribe_current_user() const;
  // Runs after every user fetch that stored its user, in the order added
  // (the settings service adds its steps).
  void add_user_fetched_step(std::function<void(const apis::ApiUser&)> step);

  // The owner of a record made now: the current sign-in and its user id when
  // known (the stored one of a restored sign-in, else the fetched profile's).
  // None while no tokens are held.
  std::optional<RecordOwner> current_owner() const;
  // Runs, in the order added, when a sign-in's user id becomes known (its
  // profile arrived), before the profile is published: the stores fill it
  // into the records made under that sign-in. It runs once more at start for
  // a restored sign-in that knows its user (IfAbsent: a write missed by the
  // last run is made), and with Rewrite when the profile names another user
  // than the one stored; a step returns the records it rewrote, by name.
  using OwnerStep = std::function<std::vector<std::string>(const RecordOwner&, OwnerFill)>;
  void add_owner_known_step(OwnerStep step);
  void add_owner_known_step(std::function<void(const RecordOwner&)> step);
  // Runs, in the order added, when a new sign-in holds its tokens (its user
  // not known yet): the stores give it what was made while nobody was
  // signed in.
  void add_sign_in_step(std::function<void(const RecordOwner&)> step);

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
  // The user `user_id` signed in under `generation`: kept with the sign-in
  // (and beside its stored refresh token) and announced to the owner steps.
  void learn_user(std::uint64_t generation, const std::string& user_id);
  // Runs the owner steps; the names of the records they rewrote.
  std::vector<std::string> run_owner_steps(const RecordOwner& owner, OwnerFill fill);
  void write_stored_sign_in(const RecordOwner& owner);
  void remove_stored_sign_in();
  void record_logout_pending(bool pending);
  // Takes the pending sign-in (true when one was valid).
  bool take_pending_sign_in();
  // Whether the user confirmed; nullopt when no one could be asked.
  // `message`: the question's text.
  std::optional<bool> confirm_sign_in_from_link(const char* message) const;
  // Whether this fetch is the latest one and its sign-in still holds tokens.
  bool fetch_still_wanted(std::uint64_t generation, std::uint64_t fetch) const;
  static rt::Task<void> fetch_current_user(std::shared_ptr<AuthManager> self, std::uint64_t generation,
                                           std::uint64_t fetch);

  shell::App app_;
  std::shared_ptr<platform::keychain::Keychain> keychain_;
  rt::watch::Sender<std::optional<apis::ApiUser>> user_tx_;

  class SignOutRunning;

  mutable std::mutex mutex_;  // guards state_, generation_, sign_outs_running_, fetches_, steps_, switch_steps_, sign_in_*,
                              // recording_starting_
  AuthState state_;
  std::uint64_t generation_ = 0;
  // Full sign-outs under way: while there is one, no refresh gets the
  // refresh token and no refreshed pair is stored.
  std::uint32_t sign_outs_running_ = 0;
  std::uint64_t fetches_ = 0;  // user fetches started
  std::function<void()> fetch_spawned_hook_;  // tests only
  std::vector<std::function<void(const apis::ApiUser&)>> steps_;
  std::vector<std::function<void()>> switch_steps_;
  std::function<bool()> recording_starting_;
  std::optional<rt::TimePoint> sign_in_requested_at_;
  // The current sign-in's id (empty while none) and its user once known.
  std::string sign_in_id_;
  std::optional<std::string> sign_in_user_;
  std::vector<OwnerStep> owner_steps_;
  std::vector<std::function<void(const RecordOwner&)>> sign_in_steps_;

  std::mutex keychain_mutex_;  // orders keychain writes and deletions
};

// The current user, waiting at most 5 s for one to be published.
rt::Task<std::optional<apis::ApiUser>> on_user_retrieved(std::shared_ptr<AuthManager> manager);

}  // namespace palvren::auth
