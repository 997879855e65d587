/*
 * Keeps the signed-in account: tokens and profile in memory, the refresh token in the keychain,
 * the sign-in's id and user in the desktop state store. A sign-in comes from the keychain at start
 * or from a callback link; both end by spawning a profile fetch that publishes the user and runs
 * the registered steps. mutex_ guards the in-memory fields and is released before events, stores
 * and steps are called. generation_ rises with each sign-out and each callback sign-in, and work
 * begun earlier compares its number before it applies a result.
 */
#include "auth/auth_manager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "auth/error_reporter.hpp"
#include "config/config.hpp"
#include "deep_link/deep_link_url.hpp"
#include "desktop/exit_app.hpp"
#include "logging/log.hpp"
#include "palvren/deployment_settings.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "services/app_state/app_state.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "utils/ids.hpp"
#include "utils/log_text.hpp"

namespace palvren::auth {

namespace app_state = services::app_state;

namespace {

constexpr const char* kTarget = "palvren_desktop::auth::auth_manager";
constexpr const char* kModulePath = "palvren_desktop::auth::auth_manager";
constexpr std::chrono::seconds kUserWait{5};
// The one window whose page may open the sign-in page.
constexpr const char* kSignInWindow = "main";
// A user fetch that failed for another reason than a refused token is tried
// again after 5 s, then after twice the last wait, at most 5 minutes apart.
constexpr std::chrono::seconds kFetchRetryFirst{5};
// With doubling from 5 s the waits are 5, 10, 20, 40, 80 and 160 s, then 300 s each time, since
// 320 is above this cap.
constexpr std::chrono::seconds kFetchRetryMax{300};
// How the API client words a reply of 401, which the token-refresh layer has
// already answered (a new token, or a sign-out): not tried again here.
constexpr std::string_view kRefusedFetch = "user request failed: status 401";

using platform::keychain::KeychainError;

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

std::string ascii_lower(std::string text) {
  // std::tolower is undefined for negative values, which a signed char holds for bytes above 127;
  // hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}


}  // namespace

// The value is not compared with anything: "0" disables the keychain just as "1" does. The
// environment is read on each call.
bool keyring_disabled() {
  const char* value = std::getenv("DISABLE_KEYRING");
  return value != nullptr && is_valid_utf8(value);
}

// Scheme and host are compared without regard to case, the path exactly, and a query is not looked
// at. Text that does not parse as an absolute URI with a host is no sign-in page.
bool is_sign_in_page_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" || parsed->encoded_path() != "/analytics/signin") return false;
  // The web application's own host: the same name and port, no other.
  const std::string web_app = std::string("https://") + deployment::kWebAppHost + "/";
  auto own = boost::urls::parse_absolute_uri(web_app);
  if (!own) return false;
  // A missing or empty port counts as 443, the https default, so an address that spells out :443
  // equals one that names no port.
  const auto port_of = [](const boost::urls::url_view& u) -> std::uint16_t {
    return u.has_port() && !u.port().empty() ? u.port_number() : 443;
  };
  return ascii_lower(std::string(parsed->host())) == ascii_lower(std::string(own->host())) && port_of(*parsed) == port_of(*own);
}

std::shared_ptr<AuthManager> AuthManager::create(shell::App app, std::shared_ptr<platform::keychain::Keychain> keychain) {
  // A keychain passed in wins over one registered in the app state, and the system keychain is the
  // last resort.
  if (!keychain) keychain = app.try_state<platform::keychain::Keychain>();
  if (!keychain) keychain = platform::keychain::make_system_keychain();
  // The manager has to live in a shared_ptr: clear_tokens and the user fetch call
  // shared_from_this(), and the hook below needs a weak_ptr to it.
  auto manager = std::shared_ptr<AuthManager>(new AuthManager(app, std::move(keychain)));
  // A sign-in that starts here opens the sign-in page through the opener.
  if (auto opener = app.try_state<shell::plugins::opener::Opener>()) {
    // A weak pointer, so that the hook kept by the opener does not keep the manager alive; once
    // the manager is gone the hook does nothing.
    std::weak_ptr<AuthManager> weak = manager;
    opener->on_url_opened([weak](const std::string& url) {
      if (!is_sign_in_page_url(url)) return;
      if (auto self = weak.lock()) self->note_sign_in_requested();
    });
    // A panel's page never starts a sign-in.
    opener->refuse_for_pages([](const std::string& url, const std::string& window_label) {
      return window_label != kSignInWindow && is_sign_in_page_url(url);
    });
  }
  return manager;
}

// Only the sending half of the watch channel is kept. Receivers come from
// subscribe_current_user(), and the channel starts with no user.
AuthManager::AuthManager(shell::App app, std::shared_ptr<platform::keychain::Keychain> keychain)
    : app_(std::move(app)),
      keychain_(std::move(keychain)),
      user_tx_(rt::watch::channel<std::optional<apis::ApiUser>>(std::nullopt).first) {}

// Reading, writing and deleting the keychain item all use this name. If it changed between two
// runs, the token stored under the old one would no longer be found.
std::string AuthManager::keyring_service_name() const {
  const std::string& id = app_.package_info().identifier;
  return id.empty() ? std::string("palvren-desktop") : id;
}

void AuthManager::emit_state() { app_.emit("auth-state-changed", page_state()); }

apis::Json AuthManager::page_state() const {
  bool waiting = false;
  {
    // True for a sign-in restored from the keychain: a refresh token is held, but no pair has been
    // stored since, so is_authenticated is still false. The lock ends with this block because
    // get_auth_state() takes the same mutex itself.
    std::lock_guard lock(mutex_);
    waiting = !state_.is_authenticated && state_.tokens && !state_.tokens->refresh_token.empty();
  }
  apis::Json out = auth_state_payload(get_auth_state());
  if (waiting) out["waiting_for_server"] = true;
  return out;
}

void AuthManager::write_stored_sign_in(const RecordOwner& owner) {
  auto store = app_.try_state<app_state::PersistedDesktopAppState>();
  // The record describes the token in the keychain, so with the keychain disabled there is nothing
  // for it to describe. A failed write is logged and the sign-in goes on.
  if (!store || keyring_disabled()) return;
  if (auto r = store->set(kStoredSignInKey, owner_to_json(owner)); !r) {
    log::warn(kTarget, "failed to store the sign-in's user: {}", r.error());
  }
}

void AuthManager::remove_stored_sign_in() {
  auto store = app_.try_state<app_state::PersistedDesktopAppState>();
  if (!store || !store->get(kStoredSignInKey)) return;
  if (auto r = store->remove(kStoredSignInKey); !r) log::warn(kTarget, "failed to remove the stored sign-in: {}", r.error());
}

std::optional<RecordOwner> AuthManager::current_owner() const {
  std::lock_guard lock(mutex_);
  // Without tokens there is no owner. With tokens the user may still be empty, until the profile
  // arrives and learn_user() fills it in.
  if (!state_.tokens) return std::nullopt;
  return RecordOwner{sign_in_id_, sign_in_user_};
}

void AuthManager::add_sign_in_step(std::function<void(const RecordOwner&)> step) {
  std::lock_guard lock(mutex_);
  // The steps run with the new id and no user whenever store_tokens() starts a sign-in; one added
  // later is not run for a sign-in already made.
  sign_in_steps_.push_back(std::move(step));
}

void AuthManager::set_recording_starting_reader(std::function<bool()> reader) {
  std::lock_guard lock(mutex_);
  recording_starting_ = std::move(reader);
}

void AuthManager::add_owner_known_step(OwnerStep step) {
  std::lock_guard lock(mutex_);
  owner_steps_.push_back(std::move(step));
}

void AuthManager::add_owner_known_step(std::function<void(const RecordOwner&)> step) {
  // Wraps a step that reports nothing into the reporting kind. Such a step runs for both fills and
  // cannot tell them apart, and its empty list adds no names to the warning in learn_user().
  add_owner_known_step([step = std::move(step)](const RecordOwner& owner, OwnerFill) {
    step(owner);
    return std::vector<std::string>{};
  });
}

std::vector<std::string> AuthManager::run_owner_steps(const RecordOwner& owner, OwnerFill fill) {
  std::vector<OwnerStep> steps;
  {
    std::lock_guard lock(mutex_);
    // The steps run from a copy with the lock released, so that a step can call back into the
    // manager, for instance current_owner(), without locking the mutex twice.
    steps = owner_steps_;
  }
  std::vector<std::string> rewritten;
  for (const auto& step : steps) {
    for (auto& name : step(owner, fill)) rewritten.push_back(std::move(name));
  }
  return rewritten;
}

void AuthManager::learn_user(std::uint64_t generation, const std::string& user_id) {
  // Ties the sign-in to the user its profile names. An unknown user is filled in where records
  // have none. If A was restored and the profile says B, `replaced` holds A, the steps run with
  // Rewrite and the rewritten records are named in a warning.
  RecordOwner owner;
  std::optional<std::string> replaced;
  {
    std::lock_guard lock(mutex_);
    // The same user as restored: the start's run of the steps filled it in.
    if (generation_ != generation || !state_.tokens || sign_in_user_ == user_id) return;
    replaced = sign_in_user_;
    sign_in_user_ = user_id;
    owner = RecordOwner{sign_in_id_, sign_in_user_};
  }
  if (auto store = app_.try_state<app_state::PersistedDesktopAppState>()) {
    // Only beside the refresh token of this very sign-in.
    auto stored = store->get(kStoredSignInKey);
    auto stored_owner = stored ? owner_from_json(*stored) : std::nullopt;
    // When the keychain write failed, no record with this id exists. Writing one here would give
    // this user to whatever older token the keychain still holds.
    if (stored_owner && stored_owner->sign_in == owner.sign_in) write_stored_sign_in(owner);
  }
  const auto rewritten = run_owner_steps(owner, replaced ? OwnerFill::Rewrite : OwnerFill::IfAbsent);
  if (!replaced) return;
  std::string names;
  for (const auto& name : rewritten) names += (names.empty() ? "" : ", ") + name;
  log::warn(kTarget,
            "the sign-in's profile names another user than the one stored with it; the profile's is kept and "
            "written into the records of this sign-in: {}",
            names.empty() ? std::string("none held another user") : names);
}

// The flag makes the next start drop a refresh token that a sign-out could not delete. If it
// cannot be recorded, init_user() would restore that token, hence an error in the log and not a
// warning as for a failed clear.
void AuthManager::record_logout_pending(bool pending) {
  auto store = app_.try_state<app_state::PersistedDesktopAppState>();
  if (!store) return;
  if (!pending) {
    if (!store->get(kLogoutPendingKey)) return;
    if (auto r = store->remove(kLogoutPendingKey); !r) {
      log::warn(kTarget, "failed to clear the pending keychain sign-out: {}", r.error());
    }
    return;
  }
  if (auto r = store->set(kLogoutPendingKey, true); !r) {
    log::error(kTarget, "failed to record the pending keychain sign-out: {}", r.error());
  }
}

// ---- start ----------------------------------------------------------------------

void AuthManager::init_user() {
  // Restores a sign-in without any request: the refresh token comes from the keychain, the id and
  // user from the state store. With the keychain disabled the app starts signed out.
  const std::string service = keyring_service_name();
  const bool disabled = keyring_disabled();
  log::info(kTarget, "AuthManager init: keyring_disabled={} service={}", bool_text(disabled), service);
  if (disabled) return;

  if (auto store = app_.try_state<app_state::PersistedDesktopAppState>()) {
    // The user had signed out, so the start stays signed out even if the deletion works now. The
    // flag is cleared only after a deletion that went through, so that a failed one is tried again
    // at the next start.
    if (auto pending = store->get(kLogoutPendingKey); pending && pending->is_boolean() && pending->get<bool>()) {
      log::info(kTarget, "a previous sign-out could not remove the stored refresh token; it is not restored");
      std::lock_guard keychain_lock(keychain_mutex_);
      if (auto deleted = clear_refresh_token_from_keyring(); deleted) {
        record_logout_pending(false);
      } else if (deleted.error().is_unavailable()) {
        log::info(kTarget, "no keychain reachable to remove the stored refresh token from: {}", deleted.error().display());
      } else {
        log::warn(kTarget, "the stored refresh token still cannot be removed: {}", deleted.error().display());
      }
      return;
    }
  }

  log::info(kTarget, "loading refresh token from keychain, service={}", service);
  auto password = keychain_->get_password(service, kKeychainAccount);
  // No item and a keychain error are treated alike: the app starts signed out and no event is
  // sent.
  if (!password) return;
  // The sign-in the refresh token was stored under, with its user when the
  // backend had said who it is: known before any request.
  std::optional<RecordOwner> stored;
  if (auto store = app_.try_state<app_state::PersistedDesktopAppState>()) {
    if (auto value = store->get(kStoredSignInKey)) stored = owner_from_json(*value);
  }
  // A token without a usable record gets a new id and no user. The id is written to the store
  // below so that the next start finds the same one.
  const bool fresh = !stored || stored->sign_in.empty();
  if (fresh) stored = RecordOwner{util::new_uuid_v4(), std::nullopt};
  {
    std::lock_guard lock(mutex_);
    // The access token is empty and is_authenticated stays false; both change when store_tokens()
    // takes a refreshed pair.
    state_.tokens = AuthTokens{std::string(), std::move(*password)};
    sign_in_id_ = stored->sign_in;
    sign_in_user_ = stored->user_id;
  }
  if (fresh) write_stored_sign_in(*stored);
  // A write of the user into a record that the last run missed (it ended
  // between the two writes, or a store could not be written) is made now.
  if (stored->user_id) (void)run_owner_steps(*stored, OwnerFill::IfAbsent);
  emit_state();
  spawn_fetch_current_user();
}

// ---- tokens ------------------------------------------------------------------------

bool AuthManager::store_tokens(AuthTokens tokens, std::optional<std::uint64_t> expected_generation, Store kind) {
  // Works in three stages: decide under the lock, write the keychain without holding mutex_, then
  // commit under it after comparing the generation again. False means that the tokens were not
  // taken into memory because a sign-out or another sign-in came between.
  bool should_persist = false;
  bool user_forgotten = false;
  bool starts_sign_in = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // A caller that gives no generation skips this check, but the two further down compare against
    // the number read here and apply to it as well.
    if (expected_generation && *expected_generation != generation_) return false;
    // A refreshed pair never lands while a sign-out runs: its deletion of
    // the keychain item would be undone.
    if (kind == Store::Refresh && sign_outs_running_ > 0) return false;
    // A refresh that brings a new access token with the same refresh token leaves the keychain
    // alone.
    should_persist = !state_.tokens || state_.tokens->refresh_token != tokens.refresh_token;
    // With 4 raised to 5 here, a refresh or user fetch that still carries 4 is refused when it
    // ends.
    if (kind == Store::NewSignIn) ++generation_;
    generation = generation_;
    // A refreshed pair starts a sign-in too when none has an id, as after a sign-out. It gets an
    // id and runs the sign-in steps, but does not raise the generation.
    starts_sign_in = kind == Store::NewSignIn || sign_in_id_.empty();
  }
  // A new sign-in may be another account: the stored sign-in no longer
  // names the keychain's token until that token is written.
  const std::string new_sign_in = starts_sign_in ? util::new_uuid_v4() : std::string();
  // An unchanged token counts as held already. After a failed or skipped write this stays false,
  // and no sign-in record is written for a token the keychain lacks.
  bool keychain_holds_new = !should_persist;
  if (starts_sign_in) remove_stored_sign_in();
  const std::string service = keyring_service_name();
  const bool disabled = keyring_disabled();
  log::info(kTarget, "set_tokens: disable_keyring={} should_persist={} service={}", bool_text(disabled),
            bool_text(should_persist), service);

  if (!disabled && should_persist) {
    // This is the outer lock: sign_in_generation() takes mutex_ inside it, and no code here nests
    // them the other way round. clear_tokens() raises the generation before it takes this lock, so
    // either the check below sees the new number or the deletion comes after this write and
    // removes it.
    std::lock_guard keychain_lock(keychain_mutex_);
    if (sign_in_generation() != generation) return false;  // signed out meanwhile: write nothing
    log::info(kTarget, "storing refresh token in keychain, service={}", service);
    if (auto written = keychain_->set_password(service, kKeychainAccount, tokens.refresh_token); !written) {
      // The failure is reported but does not end the sign-in: it goes on in memory, and the new
      // token is not there at the next start.
      reporting::report_failure(app_, kTarget, kModulePath, "Failed to store tokens in keyring",
                                reporting::error_context(written.error().debug()));
    } else {
      // The new token has replaced the item that an earlier sign-out left behind. With the flag
      // still set, the next start would delete this token.
      record_logout_pending(false);
      keychain_holds_new = true;
    }
  }

  {
    std::lock_guard lock(mutex_);
    // The keychain write can take time, and a sign-out or another sign-in may have happened during
    // it; the state then belongs to that one.
    if (generation_ != generation) return false;
    state_.tokens = std::move(tokens);
    state_.is_authenticated = true;
    state_.logout_reason.reset();
    if (starts_sign_in) {
      sign_in_id_ = new_sign_in;
      sign_in_user_.reset();
    }
    // A new sign-in may be another account: the profile of the one before
    // is not taken for it.
    if (kind == Store::NewSignIn && state_.current_user) {
      state_.current_user.reset();
      user_forgotten = true;
    }
  }
  if (user_forgotten) user_tx_.send(std::nullopt);
  // Written after the keychain holds the matching token. Beside an older token the record would
  // give the next start the wrong id.
  if (starts_sign_in && keychain_holds_new) write_stored_sign_in(RecordOwner{new_sign_in, std::nullopt});
  if (starts_sign_in) {
    std::vector<std::function<void(const RecordOwner&)>> steps;
    {
      std::lock_guard lock(mutex_);
      // A sign-in that has already been replaced or ended runs no steps. The user is still unknown
      // here; the owner steps bring it later.
      if (generation_ == generation) steps = sign_in_steps_;
    }
    for (const auto& step : steps) step(RecordOwner{new_sign_in, std::nullopt});
  }
  emit_state();
  spawn_fetch_current_user();
  return true;
}

// With no generation given, the pair goes to whatever sign-in is current, and it is dropped while
// a sign-out runs.
void AuthManager::set_tokens(AuthTokens tokens) { store_tokens(std::move(tokens), std::nullopt, Store::Refresh); }

bool AuthManager::set_tokens(AuthTokens tokens, std::uint64_t generation) {
  return store_tokens(std::move(tokens), generation, Store::Refresh);
}

AuthState AuthManager::get_auth_state() const {
  std::lock_guard lock(mutex_);
  // Copied field by field and without the tokens, because this copy is what page_state() turns
  // into the page's payload.
  AuthState copy;
  copy.is_authenticated = state_.is_authenticated;
  copy.current_user = state_.current_user;
  copy.logout_reason = state_.logout_reason;
  return copy;
}

std::optional<std::string> AuthManager::get_access_token() const {
  std::lock_guard lock(mutex_);
  if (!state_.tokens) return std::nullopt;
  // After a restore from the keychain this is an empty string and not nullopt, until a refreshed
  // pair is stored.
  return state_.tokens->access_token;
}

std::optional<std::string> AuthManager::get_refresh_token() const {
  std::lock_guard lock(mutex_);
  if (!state_.tokens) return std::nullopt;
  return state_.tokens->refresh_token;
}

RefreshCredentials AuthManager::refresh_credentials() const {
  std::lock_guard lock(mutex_);
  RefreshCredentials out;
  out.generation = generation_;
  // No refresh request goes out once a sign-out has started.
  if (state_.tokens && sign_outs_running_ == 0) out.refresh_token = state_.tokens->refresh_token;
  return out;
}

std::uint64_t AuthManager::sign_in_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

std::optional<apis::ApiUser> AuthManager::get_current_user() const {
  std::lock_guard lock(mutex_);
  return state_.current_user;
}

void AuthManager::set_current_user(std::optional<apis::ApiUser> user) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    state_.current_user = user;
    // Read in the same locked block that sets the user, so that learn_user() ignores the user if a
    // sign-out follows at once.
    generation = generation_;
  }
  if (user) learn_user(generation, user->id);
  user_tx_.send(std::move(user));
  emit_state();
}

rt::watch::Receiver<std::optional<apis::ApiUser>> AuthManager::subscribe_current_user() const {
  return user_tx_.subscribe();
}

void AuthManager::add_user_fetched_step(std::function<void(const apis::ApiUser&)> step) {
  std::lock_guard lock(mutex_);
  // The fetch copies this list when a user arrives, so a step added afterwards first runs with the
  // next fetched user. set_current_user() does not run these steps.
  steps_.push_back(std::move(step));
}

void AuthManager::add_account_switch_step(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  switch_steps_.push_back(std::move(step));
}

// ---- sign-out ---------------------------------------------------------------------------

bool AuthManager::sign_out_in_memory(const LogoutReason& reason, std::optional<std::uint64_t> expected_generation) {
  {
    std::lock_guard lock(mutex_);
    if (expected_generation && *expected_generation != generation_) return false;
    // clear_tokens() has already raised the number once when it comes here. This second rise also
    // ends work that began while that sign-out was running.
    ++generation_;
    state_.tokens.reset();
    state_.current_user.reset();
    sign_in_id_.clear();
    sign_in_user_.reset();
    state_.is_authenticated = false;
    // Kept for the page to show why the session ended, until store_tokens() resets it.
    state_.logout_reason = reason;
  }
  user_tx_.send(std::nullopt);
  emit_state();
  return true;
}

void AuthManager::clear_tokens_in_memory_only(LogoutReason reason) {
  log::info(kTarget, "clear_tokens_in_memory_only: clearing tokens from memory only. Reason: {}", reason.log_form());
  sign_out_in_memory(reason, std::nullopt);
}

bool AuthManager::clear_tokens_in_memory_only(LogoutReason reason, std::uint64_t generation) {
  // Spares the log a line about a sign-out that does not happen. The check that decides is the one
  // in sign_out_in_memory(), made under the same lock as the clearing, because the number can
  // change in between.
  if (sign_in_generation() != generation) return false;
  log::info(kTarget, "clear_tokens_in_memory_only: clearing tokens from memory only. Reason: {}", reason.log_form());
  return sign_out_in_memory(reason, generation);
}

tl::expected<void, KeychainError> AuthManager::clear_refresh_token_from_keyring() {
  auto deleted = keychain_->delete_password(keyring_service_name(), kKeychainAccount);
  // An item that is not there counts as deleted. Both callers hold keychain_mutex_ around this
  // call.
  if (!deleted && !deleted.error().is_not_found()) return tl::unexpected(deleted.error());
  return {};
}

// Counts a sign-out as running from its construction to its end, on every
// way out (a task dropped at shutdown included).
class AuthManager::SignOutRunning {
 public:
  // Does not raise the count itself: clear_tokens() does so in the locked block that raises the
  // generation, so that no refresh sees one change without the other. This object only takes the
  // count back.
  explicit SignOutRunning(std::shared_ptr<AuthManager> manager) : manager_(std::move(manager)) {}
  // A copy would lower the count a second time.
  SignOutRunning(const SignOutRunning&) = delete;
  SignOutRunning& operator=(const SignOutRunning&) = delete;
  ~SignOutRunning() {
    std::lock_guard lock(manager_->mutex_);
    --manager_->sign_outs_running_;
  }

 private:
  // Owned, because the destructor still needs the manager's mutex and counter.
  std::shared_ptr<AuthManager> manager_;
};

rt::Task<tl::expected<void, std::string>> AuthManager::clear_tokens(LogoutReason reason) {
  // Held in the coroutine's frame, so that the manager outlives the wait below even if the caller
  // lets go of it.
  std::shared_ptr<AuthManager> self = shared_from_this();
  log::info(kTarget, "clear_tokens: clearing tokens from memory and keyring. Reason: {}", reason.log_form());
  {
    // From here on no refresh result and no user fetch of the old sign-in
    // is applied, and no refresh hands out the refresh token again, until
    // the tokens are gone.
    std::lock_guard lock(self->mutex_);
    ++self->generation_;
    ++self->sign_outs_running_;
  }
  SignOutRunning running(self);
  // The wait comes before the keychain lock is taken, so no lock is held across the suspension.
  // The refresh can end in success, but its pair is refused because the sign-out is counted as
  // running.
  if (auto refresher = self->app_.try_state<OngoingRefreshWaiter>(); refresher && refresher->has_ongoing_refresh()) {
    log::info(kTarget, "clear_tokens: waiting for ongoing refresh request to finish before logging out");
    co_await refresher->wait_for_ongoing_refresh();
  }

  tl::expected<void, std::string> outcome;
  if (!keyring_disabled()) {
    std::lock_guard keychain_lock(self->keychain_mutex_);
    // A real failure becomes the caller's error, an unreachable keychain does not. Both record the
    // sign-out as pending, so that the next start deletes the item instead of restoring it.
    if (auto deleted = self->clear_refresh_token_from_keyring(); !deleted && !deleted.error().is_unavailable()) {
      reporting::report_failure(self->app_, kTarget, kModulePath, "Failed to remove tokens from keyring",
                                reporting::error_context(deleted.error().debug()));
      self->record_logout_pending(true);
      outcome = tl::unexpected("failed to remove the refresh token from the keychain: " + deleted.error().display());
    } else if (!deleted) {
      // No keychain to remove it from now; none can restore it either. A
      // later start that reaches one removes what it may still hold.
      log::info(kTarget, "clear_tokens: no keychain reachable ({}); its item is removed at a start that reaches one",
                deleted.error().display());
      self->record_logout_pending(true);
    } else {
      self->record_logout_pending(false);
    }
  }
  // Reached whatever the keychain answered: even when the caller gets an error, the record and the
  // tokens in memory are gone.
  self->remove_stored_sign_in();
  self->sign_out_in_memory(reason, std::nullopt);
  co_return outcome;
}

// ---- user fetch ------------------------------------------------------------------------

void AuthManager::spawn_fetch_current_user() {
  std::uint64_t generation = 0;
  std::uint64_t fetch = 0;
  std::function<void()> spawned_hook;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    // Each fetch gets its own number. A newer one, started by the next stored pair for example,
    // makes an older one stop retrying at its next check.
    fetch = ++fetches_;
    spawned_hook = fetch_spawned_hook_;
  }
  app_.runtime().spawn(fetch_current_user(shared_from_this(), generation, fetch));
  if (spawned_hook) spawned_hook();
}

void AuthManager::set_fetch_spawned_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  fetch_spawned_hook_ = std::move(hook);
}

bool AuthManager::fetch_still_wanted(std::uint64_t generation, std::uint64_t fetch) const {
  std::lock_guard lock(mutex_);
  // A user known by now (set by another path) ends the retries too.
  return generation_ == generation && fetches_ == fetch && state_.tokens.has_value() && !state_.current_user;
}

rt::Task<void> AuthManager::fetch_current_user(std::shared_ptr<AuthManager> self, std::uint64_t generation,
                                               std::uint64_t fetch) {
  std::shared_ptr<CurrentUserApi> api = self->app_.state<CurrentUserApi>();
  auto user = co_await api->get_current_user();
  // Until the backend answers, as long as this sign-in holds its tokens and
  // no later fetch took over.
  for (rt::Duration wait = kFetchRetryFirst; !user; wait = std::min<rt::Duration>(wait * 2, kFetchRetryMax)) {
    log::debug(kTarget, "fetch current user failed: {}", user.error());
    // A refused token ends this fetch for good. If the refresh layer obtains a new pair, storing
    // it spawns a fetch of its own.
    if (user.error().starts_with(kRefusedFetch) || !self->fetch_still_wanted(generation, fetch)) co_return;
    log::debug(kTarget, "fetching the current user again in {}s",
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    co_await rt::sleep(wait);
    // Asked again because up to five minutes have passed, and a sign-out or a newer fetch in that
    // time makes the request pointless.
    if (!self->fetch_still_wanted(generation, fetch)) co_return;
    user = co_await api->get_current_user();
  }
  std::vector<std::function<void(const apis::ApiUser&)>> steps;
  {
    std::lock_guard lock(self->mutex_);
    // Only the generation is compared, not the fetch number: an older fetch that succeeds asked
    // about the same sign-in, so its answer is still good.
    if (self->generation_ != generation) {
      log::debug(kTarget, "fetched user discarded: the sign-in changed while it was fetched");
      co_return;
    }
    self->state_.current_user = *user;
    steps = self->steps_;
  }
  // Comes before the user is published, so that the owner steps have run by the time subscribers
  // and the steps below see the profile.
  self->learn_user(generation, user->id);
  self->user_tx_.send(*user);
  self->emit_state();
  for (const auto& step : steps) step(*user);
}

// g++ 12 mistakes the coroutine frame allocator of the inlined wait for a
// mismatched new/delete pair here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::Task<std::optional<apis::ApiUser>> on_user_retrieved(std::shared_ptr<AuthManager> manager) {
  auto rx = manager->subscribe_current_user();
  // A nullopt, as a sign-out sends it, does not satisfy the predicate. Callers get nullopt when
  // the wait, limited to 5 s, ends without a user.
  auto user = co_await rx.wait_for([](const std::optional<apis::ApiUser>& u) { return u.has_value(); },
                                   std::chrono::duration_cast<rt::Duration>(kUserWait));
  if (!user) co_return std::nullopt;
  co_return *user;
}
#pragma GCC diagnostic pop

// ---- sign-in callback ----------------------------------------------------------------------

void AuthManager::note_sign_in_requested() {
  const rt::TimePoint now = app_.runtime().clock().now();
  std::lock_guard lock(mutex_);
  // One time point is kept, so opening the sign-in page again restarts the lifetime and does not
  // allow a second callback.
  sign_in_requested_at_ = now;
}

bool AuthManager::sign_in_pending() const {
  const rt::TimePoint now = app_.runtime().clock().now();
  std::lock_guard lock(mutex_);
  // Only looks at the request and leaves it in place, unlike take_pending_sign_in(). An age of
  // exactly the lifetime still counts.
  return sign_in_requested_at_ && now - *sign_in_requested_at_ <= kPendingSignInLifetime;
}

bool AuthManager::take_pending_sign_in() {
  const rt::TimePoint now = app_.runtime().clock().now();
  std::lock_guard lock(mutex_);
  const bool valid = sign_in_requested_at_ && now - *sign_in_requested_at_ <= kPendingSignInLifetime;
  // Cleared in the same locked block that reads it, expired or not, so one request admits one
  // callback. A second link then has to be confirmed.
  sign_in_requested_at_.reset();
  return valid;
}

// True means confirmed and false means another answer; nullopt means that there was no dialog
// backend or that the question failed. The caller treats nullopt as a refusal but logs it
// differently.
std::optional<bool> AuthManager::confirm_sign_in_from_link(const char* message) const {
  auto dialogs = app_.try_state<shell::plugins::dialog::DialogBackend>();
  if (!dialogs) return std::nullopt;
  shell::plugins::dialog::MessageRequest question;
  question.title = "Palvren";
  question.message = message;
  question.kind = "warning";
  question.buttons = {kConfirmSignInButton, kCancelSignInButton};
  // The question belongs to the main window: brought forward first (it may
  // be closed or minimised while a recording runs), so that the box sits
  // over it instead of anywhere on the screen.
  if (auto main = app_.get_webview_window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
  }
  auto answer = dialogs->ask(question);
  if (!answer) return std::nullopt;
  return *answer == kConfirmSignInButton;
}

// The link is checked completely before anything changes, so a malformed one does not use up the
// pending sign-in. Then come the question, the switch steps, the API host and last the tokens. A
// declined link is an outcome and not an error.
tl::expected<CallbackOutcome, std::string> AuthManager::handle_auth_callback(const deep_link::DeepLinkUrl& url) {
  const std::string& scheme = url.scheme();
  if (scheme != "palvren" && scheme != "palvren-staging" && scheme != "palvren-development") {
    return tl::unexpected(std::string("Invalid callback scheme"));
  }
  if (url.host() != "auth") return tl::unexpected(std::string("Invalid callback host"));
  if (url.path() != "/callback") return tl::unexpected(std::string("Invalid callback path"));
  const auto pairs = url.query_pairs();
  auto access_token = deep_link::form_value(pairs, "access_token");
  if (!access_token) return tl::unexpected(std::string("Missing access_token in callback"));
  auto refresh_token = deep_link::form_value(pairs, "refresh_token");
  if (!refresh_token) return tl::unexpected(std::string("Missing refresh_token in callback"));

  // The backend names the API host the client is to use from now on; only
  // hosts of our own backend are taken, and a callback naming another one
  // is refused as a whole.
  std::optional<std::string> api_host = deep_link::form_value(pairs, "api_host");
  if (api_host) {
    if (!config::CONFIG->api_host_pattern.full_match(*api_host)) {
      log::warn(kTarget, "sign-in callback refused: api_host \"{}\" is not an API host of this backend",
                util::address_for_log(*api_host));
      return tl::unexpected(std::string("Invalid api_host in callback"));
    }
    // The scheme is added after the match, so the pattern judges the text as the link gave it and
    // the stored host starts with it.
    if (!api_host->starts_with("https://")) *api_host = "https://" + *api_host;
  }

  // Any local program or page can open this address: sign in without asking
  // only when this app started the sign-in and nobody is signed in.
  const bool requested = take_pending_sign_in();
  const bool signed_in = [this] {
    std::lock_guard lock(mutex_);
    // Tokens decide here, not is_authenticated, so a restored sign-in that still waits for the
    // server also counts as signed in.
    return state_.tokens.has_value();
  }();
  if (!requested || signed_in) {
    // Another account's sign-in ends the recording of the one signed in
    // now (it is stopped and saved first): the question says so.
    const auto capture = app_.try_state<desktop::CaptureStateWatch>();
    // Any state but Idle, Error and Cancelled counts as a recording, stopping and saving included
    // if the watch has such states. Without a watch there is none.
    const bool recording = capture && capture->current() != desktop::CaptureState::Idle &&
                           capture->current() != desktop::CaptureState::Error &&
                           capture->current() != desktop::CaptureState::Cancelled;
    std::function<bool()> starting_reader;
    {
      std::lock_guard lock(mutex_);
      starting_reader = recording_starting_;
    }
    const bool starting = signed_in && starting_reader && starting_reader();
    // With nobody signed in the plain question is asked, whatever the capture does. Otherwise a
    // recording that is starting comes before one that runs: with both true, the message about
    // cancelling is shown.
    const char* message = !signed_in    ? kConfirmSignInMessage
                          : starting    ? kConfirmSignInCancelsRecordingMessage
                          : recording   ? kConfirmSignInStopsRecordingMessage
                                        : kConfirmSignInMessage;
    const std::optional<bool> confirmed = confirm_sign_in_from_link(message);
    // If no one could be asked, the answer is no.
    if (!confirmed.value_or(false)) {
      const char* why = !confirmed ? "no one could be asked to confirm it" : "the user did not confirm it";
      log::info(kTarget, "sign-in from a link declined: {}, {}",
                signed_in ? "another account is signed in" : "no sign-in was started here", why);
      return CallbackOutcome::Declined;
    }
  }
  if (signed_in) {
    std::vector<std::function<void()>> switching;
    {
      std::lock_guard lock(mutex_);
      // These steps run while the old account's tokens are still in place; store_tokens() replaces
      // them afterwards. They too are called from a copy, without the lock.
      switching = switch_steps_;
    }
    log::info(kTarget, "sign-in from a link replaces the signed-in account");
    for (const auto& step : switching) step();
  }

  // The host first: the user fetch that storing the tokens starts must
  // already go to it.
  if (auto stored = set_backend_provided_api_host(std::move(api_host)); !stored) return tl::unexpected(stored.error());
  store_tokens(AuthTokens{std::move(*access_token), std::move(*refresh_token)}, std::nullopt, Store::NewSignIn);
  return CallbackOutcome::SignedIn;
}

std::optional<std::string> AuthManager::get_backend_provided_api_host() const {
  auto store = app_.try_state<app_state::PersistedDesktopAppState>();
  if (!store) return std::nullopt;
  auto value = store->get("api_host");
  // A stored value that is not text counts as no host.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

tl::expected<void, std::string> AuthManager::set_backend_provided_api_host(std::optional<std::string> host) {
  auto store = app_.state<app_state::PersistedDesktopAppState>();
  // No host means removal, so a sign-in whose callback names none does not inherit the host of the
  // one before.
  if (host) {
    if (auto r = store->set("api_host", *host); !r) {
      return tl::unexpected("failed to set backend provided API host: " + r.error());
    }
  } else if (auto r = store->remove("api_host"); !r) {
    return tl::unexpected("failed to clear backend provided API host: " + r.error());
  }
  return {};
}

}  // namespace palvren::auth
