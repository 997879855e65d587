/*
 * Takes the account service of a headless application through sign-in, restart, token refresh,
 * keychain failures and sign-out. A test scripts the profile reply and the dialog answer first,
 * then acts through a link or the manager, and then polls or advances the runtime, because user
 * fetches are spawned work that does not run by itself. Results are read from the recorded events,
 * the simulated keychain, the stored application state, the error reports and the log. A restart
 * is a second application built over the first one's shared keychain and home folder, after the
 * first has been destroyed.
 */
#include "auth/auth_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "auth/accounts_fixture.hpp"
#include "deep_link/deep_link_handler.hpp"
#include "deep_link/deep_link_url.hpp"
#include "palvren/deployment_settings.hpp"
#include "services/app_state/app_state.hpp"
#include "shell/webview.hpp"

namespace {

using namespace std::chrono_literals;
using palvren::auth::AuthTokens;
using palvren::auth::LogoutReason;
using palvren::deep_link::DeepLinkUrl;
using palvren::platform::keychain::KeychainError;
using palvren::platform::keychain::SimulatedKeychain;
using palvren::testing::AccountsApp;
using palvren::testing::EnvVar;
using palvren::testing::make_user;

// The same service name is used by the fixture's stored_refresh_token, so an item planted under it
// is the one init_user finds and the one the assertions read.
constexpr const char* kService = "com.palvren.desktop";
// Both tokens contain the word SECRET, so one search of a log or file finds either of them.
constexpr const char* kCallback =
    "palvren://auth/callback?access_token=acc-SECRET-1&refresh_token=ref-SECRET-1";

// Gives a test one running application with the keychain enabled: DISABLE_KEYRING is unset before
// the test body runs, whatever the surrounding environment holds. Tests that need another start
// replace app_ themselves.
class AuthManagerTest : public ::testing::Test {
 protected:
  // This registers the link handler on the first application only. A test that replaces app_ and
  // then calls open_url has to register it again on the new one.
  void SetUp() override { palvren::deep_link::register_open_url_handler(app_->app()); }
  // A new application over the same keychain and home, whose keychain
  // deletes again.
  void restart_with_working_deletion() {
    // The copy holds shared pointers to the home folder and keychain, which keeps both alive while
    // no application exists.
    auto shared = app_->shared();
    // The old application has to go first. Its destructor uninstalls the log capture, so building
    // the new one before destroying the old would leave the new one without its capture.
    app_.reset();
    shared.keychain->set_failure(SimulatedKeychain::Op::Delete, std::nullopt);
    app_ = std::make_unique<AccountsApp>(shared);
  }
  std::unique_ptr<AccountsApp> app_ = std::make_unique<AccountsApp>();
  EnvVar keyring_ = EnvVar::unset("DISABLE_KEYRING");
};

TEST_F(AuthManagerTest, DeepLinkSignInSurvivesARestartAndSignOutClearsEverything) {
  app_->user_api().reply_with(make_user("42"));
  // Opening the page marks a sign-in as started here, which lets the callback below pass without a
  // question.
  app_->open_sign_in_page();
  app_->open_url(kCallback);
  app_->settle();

  EXPECT_EQ(app_->stored_refresh_token(), "ref-SECRET-1");
  EXPECT_TRUE(app_->dialogs().messages().empty());  // started here: nothing to ask
  // The first state change comes from storing the tokens, the last from the user fetch that settle
  // runs. The two events between them belong to the callback itself.
  EXPECT_EQ(app_->events().names(),
            (std::vector<std::string>{"auth-state-changed", "auth-callback-handled", "navigate-to-home",
                                      "auth-state-changed"}));
  auto signed_in = app_->events().last("auth-state-changed")->payload;
  EXPECT_EQ(signed_in["is_authenticated"], true);
  // Pages learn that somebody is signed in but get no tokens; those are read through the manager,
  // as the access token is below.
  EXPECT_TRUE(signed_in["tokens"].is_null());
  EXPECT_EQ(signed_in["current_user"]["id"], "42");
  EXPECT_EQ(app_->auth().get_access_token(), "acc-SECRET-1");

  // Restart: a new application over the same keychain and home.
  auto shared = app_->shared();
  app_.reset();
  app_ = std::make_unique<AccountsApp>(shared);
  // The scripted profile endpoint belongs to one application run, so the new one starts with its
  // default 401 reply and has to be told again.
  app_->user_api().reply_with(make_user("42"));
  app_->auth().init_user();
  // Only the refresh token is kept in the keychain. The restored sign-in therefore has an empty
  // access token and does not count as authenticated until a refresh supplies one.
  EXPECT_EQ(app_->auth().get_access_token(), "");
  EXPECT_EQ(app_->auth().get_refresh_token(), "ref-SECRET-1");
  ASSERT_EQ(app_->events().count("auth-state-changed"), 1u);
  EXPECT_EQ(app_->events().last("auth-state-changed")->payload["is_authenticated"], false);
  app_->settle();
  EXPECT_EQ(app_->auth().get_current_user()->id, "42");
  // The token refresh of the API client signs the restored session in.
  auto credentials = app_->auth().refresh_credentials();
  // The generation was taken together with the refresh token. No sign-out came in between, so it
  // still matches and the new tokens are accepted.
  EXPECT_TRUE(app_->auth().set_tokens(AuthTokens{"acc-2", "ref-SECRET-1"}, credentials.generation));
  EXPECT_TRUE(app_->auth().get_auth_state().is_authenticated);

  // clear_tokens is a coroutine, so it needs the runtime to carry it to its end; the in-memory
  // variant used elsewhere is a plain call.
  auto logout = app_->runtime().run_value(app_->auth().clear_tokens(LogoutReason::Kind::UserLogout));
  EXPECT_TRUE(logout);
  EXPECT_EQ(app_->stored_refresh_token(), std::nullopt);
  const auto state = app_->auth().get_auth_state();
  EXPECT_FALSE(state.is_authenticated);
  EXPECT_FALSE(state.current_user);
  EXPECT_EQ(app_->events().last("auth-state-changed")->payload["logout_reason"], "user_logout");
  EXPECT_EQ(app_->auth().get_refresh_token(), std::nullopt);
  // No token ever reached a log line.
  EXPECT_FALSE(app_->logs().contains("SECRET")) << app_->logs().all();
}

// The user id of a stored sign-in is kept beside it (the tokens stay in the
// keychain), so a restored sign-in knows whose it is before any request; a
// new sign-in whose token the keychain did not take names nobody, and a
// sign-out forgets it.
TEST_F(AuthManagerTest, ARestoredSignInKnowsItsUserBeforeAnyRequest) {
  namespace app_state = palvren::services::app_state;
  // Reads through this, not through a particular application, so it follows app_ across the
  // restarts below. A missing entry comes back as JSON null.
  auto stored = [this]() -> nlohmann::json {
    auto value = app_->app().state<app_state::PersistedDesktopAppState>()->get(palvren::auth::kStoredSignInKey);
    return value ? nlohmann::json(*value) : nlohmann::json();
  };
  // The list is shared with the step registered in the manager, so it stays valid for as long as
  // that step exists.
  auto known = std::make_shared<std::vector<palvren::auth::RecordOwner>>();
  auto note_owners = [&known](AccountsApp& app) {
    app.auth().add_owner_known_step([known](const palvren::auth::RecordOwner& owner) { known->push_back(owner); });
  };
  note_owners(*app_);
  app_->user_api().reply_with(make_user("42"));
  app_->open_sign_in_page();
  app_->open_url(kCallback);
  const auto signed_in = app_->auth().current_owner();
  ASSERT_TRUE(signed_in);
  EXPECT_FALSE(signed_in->sign_in.empty());
  // Before settle the fetch has not run: the sign-in already has its own identifier, while the
  // user id is still open. The stored entry matches this half-known owner and is completed once
  // the fetch answers.
  EXPECT_FALSE(signed_in->user_id);
  EXPECT_EQ(stored(), palvren::auth::owner_to_json(*signed_in));
  app_->settle();
  const palvren::auth::RecordOwner a{signed_in->sign_in, "42"};
  EXPECT_EQ(app_->auth().current_owner(), a);
  // The step ran once, with the complete owner; the earlier owner without a user id did not
  // trigger it.
  EXPECT_EQ(*known, std::vector<palvren::auth::RecordOwner>{a});
  EXPECT_EQ(stored(), palvren::auth::owner_to_json(a));
  const auto file = app_->home().path() / ".local/share/com.palvren.desktop/app_state.json";
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Finding the user id first proves that the file was read and has content; without that, the
  // search for token text below would also pass on an empty string.
  EXPECT_NE(text.find("\"42\""), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

  // The next start, the backend down: the restored sign-in is a's.
  auto shared = app_->shared();
  app_.reset();
  app_ = std::make_unique<AccountsApp>(shared);
  palvren::deep_link::register_open_url_handler(app_->app());
  app_->user_api().reply_with(tl::unexpected(std::string("user request failed: status 503")));
  app_->auth().init_user();
  // No settle has run, so no request has been made: the user id can only come from the stored
  // entry.
  EXPECT_EQ(app_->auth().current_owner(), a);

  // Another account signs in, and the keychain does not take its token:
  // the stored sign-in no longer names anybody, and the next start's
  // restored sign-in (the keychain's old token) is a new one of unknown user.
  shared.keychain->set_failure(SimulatedKeychain::Op::Set, KeychainError{KeychainError::Kind::Locked, "locked"});
  // The restored account is still present, so the second sign-in asks and needs its answer in
  // place before the link is opened.
  app_->dialogs().answer_message("Sign In");
  app_->open_url("palvren://auth/callback?access_token=acc-SECRET-2&refresh_token=ref-SECRET-2");
  ASSERT_TRUE(app_->auth().current_owner());
  EXPECT_NE(app_->auth().current_owner()->sign_in, a.sign_in);
  // The keychain still holds the first account's token while the second account is signed in.
  // Keeping the entry would attribute a later restore to the wrong pairing, so it is dropped.
  EXPECT_TRUE(stored().is_null()) << stored().dump();
  app_.reset();
  // The failure is set on the shared keychain and would otherwise carry over into the next
  // application.
  shared.keychain->set_failure(SimulatedKeychain::Op::Set, std::nullopt);
  app_ = std::make_unique<AccountsApp>(shared);
  app_->auth().init_user();
  const auto fresh = app_->auth().current_owner();
  ASSERT_TRUE(fresh);
  // The token restored is the first account's, but with no stored entry to pair it with, it gets a
  // new sign-in identifier and no user.
  EXPECT_NE(fresh->sign_in, a.sign_in);
  EXPECT_FALSE(fresh->user_id);

  // A sign-out forgets the stored sign-in with its token.
  auto logout = app_->runtime().run_value(app_->auth().clear_tokens(LogoutReason::Kind::UserLogout));
  EXPECT_TRUE(logout);
  EXPECT_TRUE(stored().is_null());
  EXPECT_FALSE(app_->auth().current_owner());
}

TEST_F(AuthManagerTest, KeyringIsDisabledByAnyTextValueOfTheVariable) {
  // The empty string and the words for off disable the keychain too: being set to text is what
  // counts, not the value.
  for (const char* value : {"", "0", "false", "1"}) {
    SCOPED_TRACE(value);
    EnvVar disabled("DISABLE_KEYRING", value);
    EXPECT_TRUE(palvren::auth::keyring_disabled());
    // A planted item makes the check meaningful: were the keychain consulted, init_user would
    // restore "stored" and the sign-out would delete it.
    app_->keychain().put_item(kService, "refresh_token", "stored");
    app_->auth().init_user();
    EXPECT_EQ(app_->auth().get_refresh_token(), std::nullopt);
    app_->auth().set_tokens(AuthTokens{"a", std::string("new-") + value});
    EXPECT_TRUE(app_->runtime().run_value(app_->auth().clear_tokens(LogoutReason::Kind::UserLogout)));
    EXPECT_EQ(app_->stored_refresh_token(), "stored");
    // Planting an item and reading it through the fixture are not counted, so the sum of 0 speaks
    // for the manager alone, over all passes so far.
    EXPECT_EQ(app_->keychain().calls(SimulatedKeychain::Op::Get) + app_->keychain().calls(SimulatedKeychain::Op::Set) +
                  app_->keychain().calls(SimulatedKeychain::Op::Delete),
              0u);
    EXPECT_TRUE(app_->logs().contains("AuthManager init: keyring_disabled=true service=com.palvren.desktop"));
    // The two flags are independent: the token is new and so would be persisted, yet the disabled
    // keychain keeps it from being written.
    EXPECT_TRUE(app_->logs().contains("set_tokens: disable_keyring=true should_persist=true"));
  }
  {
    // These two bytes are not valid UTF-8, and a value that is not text leaves the keychain
    // enabled.
    EnvVar not_text("DISABLE_KEYRING", std::string("\xff\xfe"));
    EXPECT_FALSE(palvren::auth::keyring_disabled());
  }
  EXPECT_FALSE(palvren::auth::keyring_disabled());
}

TEST_F(AuthManagerTest, StartWithoutAKeychainItemStaysSilentAndTheSameRefreshTokenIsNotRewritten) {
  app_->auth().init_user();
  // With nothing to restore there is no news for the pages and no user to ask for.
  EXPECT_EQ(app_->events().count("auth-state-changed"), 0u);
  EXPECT_EQ(app_->user_api().calls(), 0);

  app_->auth().set_tokens(AuthTokens{"a1", "r1"});
  // Only the access token differs. The keychain write is skipped because the refresh token is
  // unchanged, but the event and the user fetch still happen, which gives one write, two events
  // and two requests.
  app_->auth().set_tokens(AuthTokens{"a2", "r1"});
  app_->settle();
  EXPECT_EQ(app_->keychain().calls(SimulatedKeychain::Op::Set), 1u);
  EXPECT_TRUE(app_->logs().contains("should_persist=false"));
  // The fixture's default reply is a 401, which publishes nothing, so the two events are those of
  // the two set_tokens calls.
  EXPECT_EQ(app_->events().count("auth-state-changed"), 2u);
  EXPECT_EQ(app_->user_api().calls(), 2);
  EXPECT_EQ(app_->auth().get_access_token(), "a2");
}

// A sign-in restored from the keychain that the server has not confirmed
// yet (offline at start) is not a sign-out: the pages are told it waits.
TEST_F(AuthManagerTest, ARestoredSignInTellsThePagesItWaitsForTheServer) {
  app_->keychain().put_item(kService, "refresh_token", "r");
  app_->user_api().reply_with(tl::unexpected(std::string("user request failed: error sending request: Connection refused")));
  app_->auth().init_user();
  app_->settle();
  auto restored = app_->events().last("auth-state-changed")->payload;
  EXPECT_EQ(restored["is_authenticated"], false);
  // The failed fetch leaves the restored sign-in in place. The extra key is what distinguishes
  // this state from a signed-out one, since is_authenticated is false in both.
  EXPECT_EQ(restored["waiting_for_server"], true) << restored.dump();
  // A page that asks for the state gets the same form that the event carried, so one that missed
  // the event is not worse informed.
  EXPECT_EQ(app_->auth().page_state(), restored);

  app_->auth().set_tokens(AuthTokens{"a1", "r1"});
  app_->settle();
  auto confirmed = app_->events().last("auth-state-changed")->payload;
  EXPECT_EQ(confirmed["is_authenticated"], true);
  // The key is left out once confirmed, not written as false. The profile endpoint still fails
  // here, so it is the tokens that end the waiting, not the user fetch.
  EXPECT_FALSE(confirmed.contains("waiting_for_server")) << confirmed.dump();
}

TEST_F(AuthManagerTest, AKeychainWriteFailureIsReportedAndTheSignInStillCompletes) {
  app_->keychain().set_failure(SimulatedKeychain::Op::Set, KeychainError{KeychainError::Kind::Locked, "locked"});
  app_->auth().set_tokens(AuthTokens{"a", "r"});
  // The keychain is only needed for the next start, so its failure does not undo the sign-in in
  // memory.
  EXPECT_TRUE(app_->auth().get_auth_state().is_authenticated);
  ASSERT_EQ(app_->reporter().reports().size(), 1u);
  const auto report = app_->reporter().reports()[0];
  // The fingerprint is made of fixed texts; the error that varies is in the context.
  EXPECT_EQ(report.fingerprint,
            (std::vector<std::string>{"palvren_desktop::auth::auth_manager", "Failed to store tokens in keyring"}));
  EXPECT_EQ(report.context["error"], "Locked(\"locked\")");
  // The error appears in its debug form, with quotes of its own, and is escaped once more as a
  // JSON string, hence the backslashes in the expected line.
  EXPECT_TRUE(app_->logs().contains("Failed to store tokens in keyring ({\"error\":\"Locked(\\\"locked\\\")\"})"));
}

TEST_F(AuthManagerTest, ALogoutWhoseKeychainDeletionFailsIsReportedAndTheTokenIsNotRestoredNextStart) {
  app_->auth().set_tokens(AuthTokens{"a", "r-old"});
  app_->keychain().set_failure(SimulatedKeychain::Op::Delete, KeychainError{KeychainError::Kind::Other, "denied"});
  auto logout = app_->runtime().run_value(app_->auth().clear_tokens(LogoutReason::Kind::UserLogout));
  // The caller is told of the failure, but memory is cleared all the same: the user is signed out
  // for this run even though the item is still in the keychain.
  ASSERT_FALSE(logout);
  EXPECT_EQ(logout.error(), "failed to remove the refresh token from the keychain: denied");
  EXPECT_FALSE(app_->auth().get_auth_state().is_authenticated);
  ASSERT_EQ(app_->reporter().reports().size(), 1u);
  EXPECT_EQ(app_->reporter().reports()[0].message, "Failed to remove tokens from keyring");
  EXPECT_EQ(app_->stored_refresh_token(), "r-old");  // still there

  // Next start: the old token is not restored, and the deletion is retried.
  restart_with_working_deletion();
  // The helper has lifted the deletion failure, so this start can finish what the sign-out could
  // not. The item is gone by the time init_user returns, without the runtime being polled.
  app_->auth().init_user();
  EXPECT_EQ(app_->auth().get_refresh_token(), std::nullopt);
  EXPECT_EQ(app_->events().count("auth-state-changed"), 0u);
  EXPECT_EQ(app_->stored_refresh_token(), std::nullopt);
  // A later sign-in is restored again as usual.
  app_->auth().set_tokens(AuthTokens{"a", "r-new"});
  // Restarting once more shows that the refusal to restore applied to the old token only: "r-new"
  // is kept and comes back.
  restart_with_working_deletion();
  app_->auth().init_user();
  EXPECT_EQ(app_->auth().get_refresh_token(), "r-new");
}

// Neither a missing item nor a machine without a keychain service fails a
// sign-out, whether anybody was signed in or not. An item that no keychain
// could be reached to remove is removed, not restored, by the next start
// that reaches one.
TEST_F(AuthManagerTest, AMissingItemOrNoReachableKeychainAtLogoutCountsAsSuccess) {
  struct Case {
    const char* name;
    // Without a sign-in there is no token in memory, and the sign-out still has to report success.
    bool signed_in;
    // Null: the Secret Service keychain on a machine without a session bus.
    std::optional<KeychainError::Kind> deletion;
  };
  const Case cases[] = {
      {"no item", true, KeychainError::Kind::NotFound},
      {"no keychain service, signed in", true, KeychainError::Kind::Unavailable},
      {"no keychain service, nobody signed in", false, KeychainError::Kind::Unavailable},
      {"no session bus for the Secret Service, nobody signed in", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    app_ = std::make_unique<AccountsApp>();
    std::shared_ptr<palvren::auth::AuthManager> auth = app_->auth_ptr();
    // Without a bus address, and with a runtime folder that has no bus socket, the real keychain
    // class cannot reach the keychain of the machine that runs the test.
    EnvVar bus = EnvVar::unset("DBUS_SESSION_BUS_ADDRESS");
    EnvVar runtime_dir("XDG_RUNTIME_DIR", app_->home().path().string());  // no "bus" in it
    if (c.deletion) {
      // The planted item stays behind because the deletion fails; it is what the restart further
      // down has to remove.
      app_->keychain().put_item(kService, "refresh_token", "r-old");
      app_->keychain().set_failure(SimulatedKeychain::Op::Delete, KeychainError{*c.deletion, "cannot"});
    } else {
      // This manager replaces the application's own for the case and works on the real Secret
      // Service class, not on the simulated keychain.
      auth = palvren::auth::AuthManager::create(app_->app(), std::make_shared<palvren::platform::keychain::LibsecretKeychain>());
    }
    if (c.signed_in) auth->set_tokens(AuthTokens{"a", "r-old"});

    auto logout = app_->runtime().run_value(auth->clear_tokens(LogoutReason::Kind::UserLogout));
    EXPECT_TRUE(logout) << logout.error();
    EXPECT_TRUE(app_->reporter().reports().empty());
    EXPECT_FALSE(auth->get_auth_state().is_authenticated);
    EXPECT_FALSE(app_->logs().contains("Failed to remove tokens from keyring"));
    // An empty optional differs from any kind, so the case without a session bus stops here as
    // well as the one with no item. Only the two Unavailable cases go on to the restart.
    if (c.deletion != KeychainError::Kind::Unavailable) continue;

    // This second reference would keep the old manager alive after its application is destroyed.
    auth.reset();
    restart_with_working_deletion();
    app_->auth().init_user();
    EXPECT_EQ(app_->auth().get_refresh_token(), std::nullopt);
    EXPECT_EQ(app_->stored_refresh_token(), std::nullopt);
  }
}

TEST_F(AuthManagerTest, ARefreshOrAUserFetchThatEndsAfterALogoutChangesNothing) {
  app_->auth().set_tokens(AuthTokens{"a", "r"});
  app_->settle();
  // Taken before the sign-out, so its generation belongs to the sign-in that is about to end.
  const auto credentials = app_->auth().refresh_credentials();
  EXPECT_EQ(credentials.refresh_token, "r");

  // The reply is read when the request starts and delivered 2 s later, which leaves time to sign
  // out in between.
  app_->user_api().reply_with(make_user("42"), 2s);
  app_->auth().spawn_fetch_current_user();  // still under way during the logout
  // Polling lets the request begin and then stop in its delay. Without this it might start only
  // after the sign-out, and the late answer would not be tested.
  app_->settle();
  EXPECT_TRUE(app_->runtime().run_value(app_->auth().clear_tokens(LogoutReason::Kind::UserLogout)));
  // 3 s is past the 2 s delay, so the answer has arrived by now and been discarded.
  app_->runtime().advance(3s);
  EXPECT_FALSE(app_->auth().get_current_user());

  const auto events_before = app_->events().count("auth-state-changed");
  // The sign-out has moved the generation on, so the late refresh result is refused: the call
  // returns false, and neither memory nor keychain is touched.
  EXPECT_FALSE(app_->auth().set_tokens(AuthTokens{"a-late", "r-late"}, credentials.generation));
  EXPECT_FALSE(app_->auth().clear_tokens_in_memory_only(LogoutReason::Kind::TokenRefreshFailed401, credentials.generation));
  const auto state = app_->auth().get_auth_state();
  EXPECT_FALSE(state.is_authenticated);
  // The late failure must not overwrite the reason either; the pages keep seeing the user's own
  // sign-out.
  EXPECT_EQ(state.logout_reason, LogoutReason(LogoutReason::Kind::UserLogout));
  EXPECT_EQ(app_->auth().get_refresh_token(), std::nullopt);
  EXPECT_EQ(app_->stored_refresh_token(), std::nullopt);
  EXPECT_EQ(app_->events().count("auth-state-changed"), events_before);
}

TEST_F(AuthManagerTest, InMemorySignOutKeepsTheKeychainItemForTheNextStart) {
  app_->auth().set_tokens(AuthTokens{"a", "r"});
  app_->auth().clear_tokens_in_memory_only(LogoutReason::Kind::TokenRefreshFailed401);
  EXPECT_EQ(app_->events().last("auth-state-changed")->payload["logout_reason"], "token_refresh_failed401");
  // This sign-out is for a refused refresh, not for a user's wish, and leaves the item alone. The
  // failure is named in snake case for the pages and by its kind in the log.
  EXPECT_EQ(app_->stored_refresh_token(), "r");
  EXPECT_TRUE(app_->logs().contains("clear_tokens_in_memory_only: clearing tokens from memory only. Reason: TokenRefreshFailed401"));
}

TEST_F(AuthManagerTest, CallbackChecksItsPartsBeforeChangingAnything) {
  // Each row has one part wrong, and its error names that part. Where several are wrong the first
  // check decides: with neither token present the access token is reported, and the address
  // without an authority part fails on its host. The last row starts with a valid API host name
  // but continues into another domain, so comparing only the beginning would let it through.
  const std::pair<const char*, const char*> cases[] = {
      {"palvren://auth/other?access_token=a&refresh_token=r", "Invalid callback path"},
      {"https://auth/callback?access_token=a&refresh_token=r", "Invalid callback scheme"},
      {"palvren://login/callback?access_token=a&refresh_token=r", "Invalid callback host"},
      {"palvren:callback?access_token=a&refresh_token=r", "Invalid callback host"},
      {"palvren://auth/callback?refresh_token=r", "Missing access_token in callback"},
      {"palvren://auth/callback?access_token=a", "Missing refresh_token in callback"},
      {"palvren://auth/callback", "Missing access_token in callback"},
      {"palvren://auth/callback?access_token=a&refresh_token=r&api_host=evil.example",
       "Invalid api_host in callback"},
      {"palvren://auth/callback?access_token=a&refresh_token=r&api_host=https://api.palvren.example.evil.example",
       "Invalid api_host in callback"},
  };
  for (const auto& [text, error] : cases) {
    auto result = app_->auth().handle_auth_callback(DeepLinkUrl::parse(text).value());
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), error) << text;
  }
  // No event, token or keychain item after all the rows: the checks are finished before the first
  // change is made.
  EXPECT_EQ(app_->events().size(), 0u);
  EXPECT_EQ(app_->auth().get_refresh_token(), std::nullopt);
  EXPECT_EQ(app_->keychain().item_count(), 0u);
  EXPECT_TRUE(app_->logs().contains("sign-in callback refused: api_host \"evil.example\" is not an API host of this backend"));
}

TEST_F(AuthManagerTest, CallbackStoresAMatchingApiHostWithHttpsAndOtherwiseRemovesIt) {
  struct Case {
    const char* url;
    std::optional<std::string> stored;
  };
  // The order matters. The first row shows a bare host gaining https, the second a percent-encoded
  // address being decoded and keeping its path. The third names no host and has to remove the one
  // the second left behind.
  const Case cases[] = {
      {"palvren-staging://auth/callback?access_token=a&refresh_token=r1&api_host=api.palvren.example",
       "https://api.palvren.example"},
      {"palvren-development://auth/callback?access_token=a&refresh_token=r2&api_host=https%3A%2F%2Fprod-eu-api.palvren.example%2Fv1",
       "https://prod-eu-api.palvren.example/v1"},
      {"palvren://auth/callback?access_token=&refresh_token=", std::nullopt},
  };
  for (const auto& c : cases) {
    // A started sign-in is good for one callback, so the page is opened again in each pass.
    app_->open_sign_in_page();
    app_->dialogs().answer_message("Sign In");  // asked from the second on: an account is signed in
    auto outcome = app_->auth().handle_auth_callback(DeepLinkUrl::parse(c.url).value());
    ASSERT_TRUE(outcome) << c.url;
    EXPECT_EQ(*outcome, palvren::auth::CallbackOutcome::SignedIn) << c.url;
    EXPECT_EQ(app_->auth().get_backend_provided_api_host(), c.stored) << c.url;
    EXPECT_TRUE(app_->auth().get_auth_state().is_authenticated);
  }
  EXPECT_EQ(app_->auth().get_access_token(), "");  // empty tokens are accepted
}

// The host a callback names is stored before its tokens: the user fetch
// that storing them starts, taken up at once by a free worker, already goes
// there; a later callback without a host goes back to the configured base.
TEST_F(AuthManagerTest, TheFirstUserFetchOfASignInGoesToTheHostItsCallbackNames) {
  app_->user_api().reply_with(make_user("42"));
  // Polling inside the hook runs the fetch at the moment it is spawned, in the middle of the
  // callback. Had the host been stored after the tokens, that fetch would go to the previous
  // address.
  app_->auth().set_fetch_spawned_hook_for_testing([this] { app_->runtime().poll(); });
  const std::string configured = palvren::config::CONFIG->api_base_url + "/users/me";
  const struct {
    const char* url;
    // The fixture keeps all the addresses since its start, so the second step expects the first
    // step's address followed by its own.
    std::vector<std::string> addresses;
  } steps[] = {
      {"palvren://auth/callback?access_token=a1&refresh_token=r1&api_host=prod-eu-api.palvren.example",
       {"https://prod-eu-api.palvren.example/users/me"}},
      {"palvren://auth/callback?access_token=a2&refresh_token=r2",
       {"https://prod-eu-api.palvren.example/users/me", configured}},
  };
  for (const auto& step : steps) {
    app_->open_sign_in_page();
    app_->dialogs().answer_message("Sign In");  // the second replaces the first account
    auto outcome = app_->auth().handle_auth_callback(DeepLinkUrl::parse(step.url).value());
    ASSERT_TRUE(outcome) << step.url;
    EXPECT_EQ(*outcome, palvren::auth::CallbackOutcome::SignedIn) << step.url;
    EXPECT_EQ(app_->user_api().addresses(), step.addresses) << step.url;
    // No settle is needed before this: the hook has already run the fetch by the time the callback
    // returns.
    EXPECT_EQ(app_->auth().get_current_user()->id, "42") << step.url;
  }
  // The hook refers to this fixture, so it is removed before teardown.
  app_->auth().set_fetch_spawned_hook_for_testing(nullptr);
}

// A callback signs in without asking only when this app opened the sign-in
// page less than 15 minutes ago (once) and nobody is signed in; otherwise the
// user decides, and Cancel changes nothing.
TEST_F(AuthManagerTest, ACallbackNobodyStartedHereSignsInOnlyWithTheUsersConsent) {
  // What happened before the link arrives. The two conditions for signing in without a question, a
  // sign-in started here and nobody signed in, are varied separately and together.
  enum class Before { Pending, PendingExpired, PendingUsed, None, OtherAccount, OtherAccountAndPending };
  struct Case {
    const char* name;
    Before before;
    std::optional<std::string> answer;  // the button pressed, when asked
    bool asked;
    bool signed_in;
  };
  // An empty answer means that no reply is scripted. In the first row no question is expected; in
  // the dismissed row the question goes unanswered, which declines the sign-in but is logged
  // differently from Cancel.
  const Case cases[] = {
      {"pending", Before::Pending, std::nullopt, false, true},
      {"pending, expired", Before::PendingExpired, "Cancel", true, false},
      {"pending, expired, confirmed", Before::PendingExpired, "Sign In", true, true},
      {"pending, used by an earlier callback", Before::PendingUsed, "Cancel", true, false},
      {"none, cancelled", Before::None, "Cancel", true, false},
      {"none, dismissed", Before::None, std::nullopt, true, false},
      {"none, confirmed", Before::None, "Sign In", true, true},
      {"other account, cancelled", Before::OtherAccount, "Cancel", true, false},
      {"other account, confirmed", Before::OtherAccount, "Sign In", true, true},
      {"other account and pending, cancelled", Before::OtherAccountAndPending, "Cancel", true, false},
  };
  const std::string link =
      "palvren://auth/callback?access_token=acc-LINK-SECRET&refresh_token=ref-LINK-SECRET&api_host=api.palvren.example";
  for (const auto& c : cases) {
    app_.reset();  // one application at a time: each installs the log capture
    app_ = std::make_unique<AccountsApp>();
    palvren::deep_link::register_open_url_handler(app_->app());
    switch (c.before) {
      case Before::Pending: app_->open_sign_in_page(); break;
      case Before::PendingExpired:
        app_->open_sign_in_page();
        // One second past the limit, so the opened page no longer counts.
        app_->runtime().advance(15min + 1s);
        break;
      case Before::PendingUsed:
        app_->open_sign_in_page();
        app_->open_url("palvren://auth/callback?access_token=a0&refresh_token=r0");
        // The first callback used up the started sign-in and signed an account in. Clearing it
        // from memory leaves nobody signed in, so the question can only be due to the used-up
        // start. The keychain still holds "r0".
        app_->auth().clear_tokens_in_memory_only(LogoutReason::other("test"));
        break;
      case Before::None: break;
      case Before::OtherAccount: app_->auth().set_tokens(AuthTokens{"acc-OTHER", "ref-OTHER"}); break;
      case Before::OtherAccountAndPending:
        app_->auth().set_tokens(AuthTokens{"acc-OTHER", "ref-OTHER"});
        // The started sign-in alone would be enough; the account already present is what makes the
        // question necessary.
        app_->open_sign_in_page();
        break;
    }
    app_->settle();
    const auto token_before = app_->auth().get_refresh_token();
    const auto stored_before = app_->stored_refresh_token();
    const std::size_t asked_before = app_->dialogs().messages().size();
    // Settle has run the fetches of the preparation, so clearing now leaves only what the link
    // itself causes. The token and dialog counts are taken as baselines because some preparations
    // change them.
    app_->events().clear();
    if (c.answer) app_->dialogs().answer_message(*c.answer);

    app_->open_url(link);
    app_->settle();

    const auto asked = app_->dialogs().messages();
    ASSERT_EQ(asked.size() - asked_before, c.asked ? 1u : 0u) << c.name;
    if (c.asked) {
      EXPECT_EQ(asked.back().message, "Sign in to Palvren with the account from this link?") << c.name;
      EXPECT_EQ(asked.back().buttons, (std::vector<std::string>{"Sign In", "Cancel"})) << c.name;
    }
    if (c.signed_in) {
      EXPECT_EQ(app_->auth().get_refresh_token(), "ref-LINK-SECRET") << c.name;
      EXPECT_EQ(app_->stored_refresh_token(), "ref-LINK-SECRET") << c.name;
      EXPECT_EQ(app_->auth().get_backend_provided_api_host(), "https://api.palvren.example") << c.name;
      EXPECT_EQ(app_->events().count("auth-callback-handled"), 1u) << c.name;
      EXPECT_EQ(app_->events().count("navigate-to-home"), 1u) << c.name;
    } else {
      // Compared with the values before the link, since a declined link has to leave another
      // account's tokens exactly as they were, not empty.
      EXPECT_EQ(app_->auth().get_refresh_token(), token_before) << c.name;
      EXPECT_EQ(app_->stored_refresh_token(), stored_before) << c.name;
      EXPECT_EQ(app_->auth().get_backend_provided_api_host(), std::nullopt) << c.name;
      EXPECT_EQ(app_->events().size(), 0u) << c.name;
      EXPECT_TRUE(app_->reporter().reports().empty()) << c.name;
      EXPECT_TRUE(app_->logs().contains("sign-in from a link declined")) << c.name;
      // Unanswered, nobody was there to ask: that is no refusal.
      EXPECT_TRUE(app_->logs().contains(c.answer ? "the user did not confirm it" : "no one could be asked to confirm it"))
          << c.name;
    }
    EXPECT_FALSE(app_->logs().contains("SECRET")) << c.name << "\n" << app_->logs().all();
  }
}

// The next user fetch comes `wait` from now, not earlier.
void expect_next_fetch_after(AccountsApp& app, std::chrono::milliseconds wait) {
  // Expects the clock to stand at the moment of the previous fetch. For 5 s it checks that nothing
  // happens up to 4999 ms and that one fetch has come at 5000 ms. As it ends exactly at the new
  // fetch, calls can be chained.
  const int before = app.user_api().calls();
  app.runtime().advance(wait - 1ms);
  EXPECT_EQ(app.user_api().calls(), before) << "fetched again before " << wait.count() << " ms";
  app.runtime().advance(1ms);
  EXPECT_EQ(app.user_api().calls(), before + 1) << "not fetched again after " << wait.count() << " ms";
}

// A start while the backend cannot be reached: the restored sign-in fetches
// its user again, 5 s after the first failure and then twice as long each
// time up to 5 minutes, until the backend answers. A refused token (401) is
// the token refresh's business and is not tried again here.
TEST_F(AuthManagerTest, AFailedUserFetchIsTriedAgainWithABackOffUntilTheBackendAnswers) {
  struct Case {
    const char* name;
    const char* error;
    bool tried_again;
  };
  // An answer that cannot be parsed is treated like an unreachable backend and tried again; among
  // these errors only the 401 ends the fetching.
  const Case cases[] = {
      {"connection refused", "user request failed: error sending request: Connection refused", true},
      {"server error", "user request failed: status 500 Internal Server Error", true},
      {"unreadable profile", "failed to parse user json: expected value at line 1 column 1 body=<9 bytes>", true},
      {"token refused", "user request failed: status 401 Unauthorized", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    app_ = std::make_unique<AccountsApp>();
    app_->keychain().put_item(kService, "refresh_token", "r");
    app_->user_api().reply_with(tl::unexpected(std::string(c.error)));
    app_->auth().init_user();
    app_->settle();
    ASSERT_EQ(app_->user_api().calls(), 1);

    if (c.tried_again) {
      // The wait doubles from 5 s to 160 s. The next doubling would be 320 s and is cut to 300 s,
      // and the repeated last value shows that it stays there.
      for (auto wait : {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s}) expect_next_fetch_after(*app_, wait);
      app_->user_api().reply_with(make_user("42"));
      // The backend's recovery is not noticed by itself: the good reply is picked up by the next
      // fetch on the schedule.
      expect_next_fetch_after(*app_, 300s);
      ASSERT_TRUE(app_->auth().get_current_user());
      EXPECT_EQ(app_->auth().get_current_user()->id, "42");
      EXPECT_EQ(app_->events().last("auth-state-changed")->payload["current_user"]["id"], "42");
    }
    const int attempts = app_->user_api().calls();
    // An hour is twelve times the longest wait, so any schedule still running would show up as
    // further calls.
    app_->runtime().advance(1h);
    EXPECT_EQ(app_->user_api().calls(), attempts);
    EXPECT_EQ(app_->auth().get_current_user().has_value(), c.tried_again);
    // One debug line for every failure.
    const auto lines = app_->logs().lines();
    const auto failures = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(std::string("fetch current user failed: ") + c.error) != std::string::npos;
    });
    // For the repeated cases there are 1 + 8 + 1 = 10 attempts, of which the last succeeds,
    // leaving 9 failure lines. The refused token has its single attempt and one line.
    EXPECT_EQ(failures, c.tried_again ? attempts - 1 : 1);
  }
}

// The fetches of one sign-in are tried again only while that sign-in holds
// its tokens: a sign-out or another sign-in ends them, and a refresh's own
// fetch takes over from them.
TEST_F(AuthManagerTest, ASignOutOrANewSignInDuringTheBackOffEndsTheOldFetches) {
  // The ways in which something can cut into the back-off. Only the refresh keeps the same sign-in
  // without a known user, so it alone is followed by further fetches.
  enum class During { UserSignOut, RefreshRefused, NewSignIn, Refresh, UserSetElsewhere };
  const std::pair<const char*, During> cases[] = {
      {"user sign-out", During::UserSignOut},
      {"refresh refused", During::RefreshRefused},
      {"new sign-in", During::NewSignIn},
      {"refreshed tokens", During::Refresh},
      {"a user set by another path", During::UserSetElsewhere},
  };
  for (const auto& [name, during] : cases) {
    SCOPED_TRACE(name);
    app_.reset();
    app_ = std::make_unique<AccountsApp>();
    palvren::deep_link::register_open_url_handler(app_->app());
    app_->keychain().put_item(kService, "refresh_token", "r");
    app_->user_api().reply_with(tl::unexpected(std::string("user request failed: status 503 Service Unavailable")));
    app_->auth().init_user();
    app_->settle();
    ASSERT_NO_FATAL_FAILURE(expect_next_fetch_after(*app_, 5s));
    ASSERT_EQ(app_->user_api().calls(), 2);
    // The second fetch has just failed and the next wait is 10 s, so 8 s remain. Stopping in the
    // middle of a wait means that a schedule is pending when the interruption comes.
    app_->runtime().advance(2s);  // 8 s before the next try

    switch (during) {
      case During::UserSignOut:
        ASSERT_TRUE(app_->runtime().run_value(app_->auth().clear_tokens(LogoutReason::Kind::UserLogout)));
        break;
      case During::RefreshRefused:
        // The generation is the current one, so this sign-out takes effect, unlike one that
        // arrives late with an old generation.
        ASSERT_TRUE(app_->auth().clear_tokens_in_memory_only(LogoutReason::Kind::TokenRefreshFailed401,
                                                             app_->auth().refresh_credentials().generation));
        break;
      case During::NewSignIn:
        // The reply is changed before the link is opened, so the new sign-in's own fetch, the
        // third call, succeeds.
        app_->user_api().reply_with(make_user("7"));
        app_->dialogs().answer_message("Sign In");  // the restored account is still there
        app_->open_url(kCallback);
        app_->settle();
        break;
      case During::Refresh:
        // The refresh keeps the refresh token and starts a fetch at once. The backend still
        // answers 503, so that third call fails and begins its own back-off.
        ASSERT_TRUE(app_->auth().set_tokens(AuthTokens{"acc-2", "r"}, app_->auth().refresh_credentials().generation));
        app_->settle();
        break;
      case During::UserSetElsewhere:
        // The user arrives without any request, and knowing the user is enough to end the
        // attempts.
        app_->auth().set_current_user(make_user("9"));
        app_->settle();
        break;
    }
    if (during == During::Refresh) {
      // One schedule, the new fetch's: nothing at the old one's 8 s.
      ASSERT_EQ(app_->user_api().calls(), 3);
      // The waits start over at 5 s. The old schedule would have fetched at 8 s, which lies inside
      // the second wait (5 s to 15 s), where an extra call would fail the check.
      for (auto wait : {5s, 10s, 20s}) expect_next_fetch_after(*app_, wait);
      continue;
    }
    const int attempts = app_->user_api().calls();
    // Two calls were made before the interruption. Only the new sign-in adds one; the two
    // sign-outs and the user set directly add none.
    EXPECT_EQ(attempts, during == During::NewSignIn ? 3 : 2);
    app_->runtime().advance(1h);
    EXPECT_EQ(app_->user_api().calls(), attempts);
    if (during == During::NewSignIn || during == During::UserSetElsewhere) {
      ASSERT_TRUE(app_->auth().get_current_user());
      EXPECT_EQ(app_->auth().get_current_user()->id, during == During::NewSignIn ? "7" : "9");
    } else {
      EXPECT_FALSE(app_->auth().get_current_user());
      EXPECT_FALSE(app_->auth().get_auth_state().is_authenticated);
    }
  }
}

// The host may include a port, because it is pasted in as it stands between the scheme and the
// path.
std::string web_app_page(const std::string& host, const std::string& rest = "/analytics/signin") {
  return "https://" + host + rest;
}

TEST(SignInPage, RecognisedByTheWebApplicationsHostAndItsPathOverHttps) {
  const std::string host = palvren::deployment::kWebAppHost;
  EXPECT_TRUE(palvren::auth::is_sign_in_page_url(web_app_page(host)));
  EXPECT_TRUE(palvren::auth::is_sign_in_page_url(
      web_app_page(host, "/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback")));
  std::string upper = host;
  // toupper is undefined for negative values, which a plain char can have, hence the detour over
  // unsigned char. Host names are compared without regard to case, so the result must still be
  // recognised.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(palvren::auth::is_sign_in_page_url(web_app_page(upper)));
  // Near misses, each differing in one respect: the scheme, a trailing slash, another path, an
  // empty host, or no URL at all. The host must match as a whole, so the right name with something
  // added before or after it is refused too.
  const std::string others[] = {
      "http://" + host + "/analytics/signin", web_app_page(host, "/analytics/signin/"),
      web_app_page(host, "/analytics/desktop/x"), "palvren://auth/callback", "https:///analytics/signin", "not a url",
      // Another host with the same path.
      web_app_page("attacker.example"), web_app_page(host + ".attacker.example"), web_app_page("attacker.example",
      "/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback"), web_app_page("x" + host),
      // The same name on another port.
      web_app_page(host.substr(0, host.find(':')) + ":8443")};
  for (const std::string& other : others) EXPECT_FALSE(palvren::auth::is_sign_in_page_url(other)) << other;
}

// Every plugin command passes, with the opener's addresses of any https host.
class HttpsOpening final : public palvren::shell::CommandAuthority {
 public:
  tl::expected<palvren::shell::Access, std::string> check(const palvren::shell::InvokeRequest&) const override {
    palvren::shell::Access access;
    // With all https addresses in scope, a refusal in the test below comes from the rule about
    // windows and not from the opener's own scope.
    access.global.allow = {nlohmann::json{{"url", "https://*"}}};
    return access;
  }
};

// A callback signs in without asking only after the main window's page
// opened the web application's own sign-in page: a panel's page cannot open
// it, and a page on another host at the same path does not count.
TEST(SignInPage, OnlyTheMainWindowOpeningTheWebApplicationsPageStartsASignIn) {
  // This test does not use the fixture class, so it has to enable the keychain itself for the
  // check of the stored token.
  EnvVar keyring = EnvVar::unset("DISABLE_KEYRING");
  const std::string host = palvren::deployment::kWebAppHost;
  const std::string query = "?redirectTo=palvren%3A%2F%2Fauth%2Fcallback";
  struct Case {
    std::string window;
    std::string url;
    bool opened;
    bool asked;
  };
  // Opening and counting as a start are separate: the other host's page opens from both windows
  // and still leaves the callback to be confirmed. The panels are refused the web application's
  // page, with or without the query.
  const Case cases[] = {
      {"main", web_app_page(host, "/analytics/signin" + query), true, false},
      {"notification", web_app_page(host, "/analytics/signin" + query), false, true},
      {"toolbar", web_app_page(host, "/analytics/signin"), false, true},
      {"notification", web_app_page("attacker.example", "/analytics/signin" + query), true, true},
      {"main", web_app_page("attacker.example", "/analytics/signin" + query), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.url);
    palvren::testing::AccountsShared shared;
    // The authority is handed to the shell while the application is being constructed, so setting
    // it later would have no effect. The default shared parts give each case its own home folder
    // and keychain.
    shared.authority = std::make_shared<HttpsOpening>();
    palvren::testing::AccountsApp app(shared);
    palvren::deep_link::register_open_url_handler(app.app());
    app.user_api().reply_with(make_user("42"));
    palvren::shell::WindowConfig window;
    window.label = c.window;
    window.visible = false;
    ASSERT_TRUE(app.app().create_window(window));
    auto page = app.app().get_webview_window(c.window);
    // The call goes through the page's webview, so the window it comes from and the authority are
    // taken into account. The fixture's open_sign_in_page calls the opener directly and passes by
    // both.
    auto opened = app.runtime().run_value(page->webview().invoke("plugin:opener|open_url", {{"url", c.url}}));
    if (c.opened) {
      EXPECT_TRUE(opened) << opened.error();
      EXPECT_EQ(app.launcher().calls(), std::vector<std::string>{"open " + c.url});
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), "Not allowed to open url " + c.url);
      EXPECT_TRUE(app.launcher().calls().empty());
    }
    // Cancel is prepared in all cases, so being asked and staying signed out go together. That is
    // why the checks below expect the opposite of asked.
    app.dialogs().answer_message(palvren::auth::kCancelSignInButton);
    app.open_url(kCallback);
    app.settle();
    EXPECT_EQ(!app.dialogs().messages().empty(), c.asked);
    EXPECT_EQ(app.auth().get_auth_state().is_authenticated, !c.asked);
    EXPECT_EQ(app.stored_refresh_token().has_value(), !c.asked);
  }
}

TEST(AuthStateJson, WritesAllFourKeysWithoutTokensAndReadsTheWrittenFormBack) {
  palvren::auth::AuthState state;
  state.is_authenticated = true;
  state.tokens = AuthTokens{"a", "r"};
  state.current_user = make_user("7");
  state.logout_reason = LogoutReason::other("abc");
  const auto json = palvren::auth::auth_state_to_json(state);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The keys come in the order they were written; a JSON object sorted by name would begin with
  // current_user. The tokens key is present although the state's tokens are not meant for the
  // reader.
  EXPECT_EQ(keys, (std::vector<std::string>{"is_authenticated", "tokens", "current_user", "logout_reason"}));
  EXPECT_EQ(json["logout_reason"], "abc");
  // A user field without a value is written as null and not left out; make_user sets no first
  // name.
  EXPECT_EQ(json["current_user"]["firstName"], nullptr);

  // Reading is lenient in three ways here: the unknown key is ignored, the missing tokens are
  // accepted, and the numeric id 5 becomes the text "5".
  auto read = palvren::auth::parse_auth_state(
      R"({"is_authenticated":false,"logout_reason":"token_refresh_failed401","extra":1,"current_user":{"id":5,"gdpr":true}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->logout_reason, LogoutReason(LogoutReason::Kind::TokenRefreshFailed401));
  EXPECT_EQ(read->current_user->id, "5");
  // A reason that matches no known kind is kept as free text, so what log out wrote can be read
  // back unchanged.
  EXPECT_EQ(palvren::auth::parse_auth_state(R"({"logout_reason":"abc","is_authenticated":true})")->logout_reason,
            LogoutReason::other("abc"));
  // The state can also be given by position, in the order of the written keys, and the tokens
  // inside it likewise as access token and then refresh token.
  auto array = palvren::auth::parse_auth_state(R"([true,["x","y"],null,"user_logout"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->tokens, (AuthTokens{"x", "y"}));

  // In turn: a reason that is not text, a missing is_authenticated, a key given twice, an array
  // one element short, and tokens without a refresh token.
  for (const char* bad : {R"({"is_authenticated":true,"logout_reason":5})", R"({"tokens":null})",
                          R"({"is_authenticated":true,"is_authenticated":false})", R"([true,null,null])",
                          R"({"is_authenticated":true,"tokens":{"access_token":"a"}})"}) {
    EXPECT_FALSE(palvren::auth::parse_auth_state(bad)) << bad;
  }
  EXPECT_EQ(LogoutReason::other("a\"b").log_form(), "Other(\"a\\\"b\")");
}

TEST_F(AuthManagerTest, WaitingForTheUserEndsWithTheFirstPublishedUserOrAfterFiveSeconds) {
  auto& rt = app_->runtime();
  auto none = rt.spawn(palvren::auth::on_user_retrieved(app_->auth_ptr()));
  // Starts the wait and lets 2 s of it pass. With the next step it stands at 4.9 s and is still
  // open, and 200 ms later, at 5.1 s, it is over. Had publishing no user restarted the limit, it
  // would run until 7 s.
  rt.advance(2s);
  app_->auth().set_current_user(std::nullopt);  // the absence of a user does not end the wait
  rt.advance(2900ms);
  EXPECT_FALSE(none.is_finished());
  rt.advance(200ms);
  ASSERT_TRUE(none.is_finished());
  // The outer value is the finished task's result; the user inside it is empty, so running out of
  // time is an ordinary outcome and not an error.
  EXPECT_FALSE(none.wait().value());

  auto later = rt.spawn(palvren::auth::on_user_retrieved(app_->auth_ptr()));
  rt.advance(2s);
  app_->auth().set_current_user(make_user("9"));
  // Polling without advancing the clock is enough: the published user wakes the waiting task,
  // which does not sit out the remaining 3 s.
  rt.poll();
  ASSERT_TRUE(later.is_finished());
  EXPECT_EQ(later.wait().value()->id, "9");

  // The user set above is still there, so a wait that begins now ends without any time passing or
  // anything new being published.
  auto at_once = rt.spawn(palvren::auth::on_user_retrieved(app_->auth_ptr()));
  rt.poll();
  ASSERT_TRUE(at_once.is_finished());
  EXPECT_EQ(at_once.wait().value()->id, "9");
}

}  // namespace
