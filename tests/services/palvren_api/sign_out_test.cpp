// The user's sign-out against the token refresh: it waits for a refresh in
// flight, and from its start no refresh request goes out and no refreshed
// token lands, in memory or in the keychain.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "runtime/channel.hpp"
#include "services/palvren_api/api_fixture.hpp"
#include "support/deadline.hpp"

namespace palvren::services::palvren_api {
namespace {

using namespace std::chrono_literals;
using auth::LogoutReason;
using palvren::platform::keychain::KeychainError;
using palvren::platform::keychain::SimulatedKeychain;
using palvren::testing::ApiApp;
using palvren::testing::ApiAppOptions;
using palvren::testing::Response;
using palvren::testing::make_user;
using palvren::testing::scaled_deadline;

constexpr const char* kService = "com.palvren.desktop";
constexpr const char* kTokenPath = "/users/me/token/v2";

// The simulated keychain, with a deletion that holds until the test lets it
// go (at most a scaled minute, so that a failing test ends).
class HeldDeletionKeychain final : public platform::keychain::Keychain {
 public:
  // Reads and writes go straight to the simulated keychain without taking the mutex, so only
  // deletions are ever held.
  tl::expected<std::string, KeychainError> get_password(std::string_view service, std::string_view account) override {
    return items->get_password(service, account);
  }
  tl::expected<void, KeychainError> set_password(std::string_view service, std::string_view account,
                                                 std::string_view password) override {
    return items->set_password(service, account, password);
  }
  // Announces that the deletion has begun, parks until release() or the deadline, and only then
  // removes the item. Until that moment the token is still stored, which is the window the first
  // test needs.
  tl::expected<void, KeychainError> delete_password(std::string_view service, std::string_view account) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, so release() can take it. The predicate also covers a release
    // that came earlier, and the result is ignored: after the deadline the deletion simply goes
    // ahead.
    changed_.wait_for(lock, scaled_deadline(60s), [this] { return released_; });
    // Unlocked first, so that the forwarded deletion does not run under this class's mutex.
    lock.unlock();
    return items->delete_password(service, account);
  }

  // Returns false when no deletion has begun within a scaled 30 seconds. The flag is never reset,
  // so a deletion that began before this call counts too.
  bool wait_until_deleting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, scaled_deadline(30s), [this] { return entered_; });
  }
  // Sets the flag under the mutex, so a waiter cannot miss it between testing the predicate and
  // going to sleep. It stays set, and later deletions pass without a hold.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Public so that a test can read the stored items and the call counts directly, even while a
  // deletion is held.
  std::shared_ptr<SimulatedKeychain> items = std::make_shared<SimulatedKeychain>();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and only ever go from false to true.
  bool entered_ = false;
  bool released_ = false;
};

// Runs the ready work of `app` on a thread of its own until `handle` ends.
template <class T>
std::thread drive_on_a_thread(ApiApp& app, const rt::JoinHandle<T>& handle) {
  // Both arguments are captured by reference, so the app and the handle must outlive the thread.
  // The test joins it before it reads the result.
  return std::thread([&app, &handle] {
    const auto end = std::chrono::steady_clock::now() + scaled_deadline(60s);
    // The thread also ends when the deadline passes, so a join alone does not prove that the task
    // is done. Callers check is_finished() afterwards.
    while (!handle.is_finished() && std::chrono::steady_clock::now() < end) {
      // When a poll finds nothing to do, the short sleep keeps the loop from spinning while the
      // task waits for something else.
      if (app.runtime().poll() == 0) std::this_thread::sleep_for(1ms);
    }
  });
}

// A successful reply with a fresh token pair. A refresh request that did go out would succeed, and
// its tokens would then show up in the checks on memory and keychain.
Response rotated_tokens() {
  Response r = Response::status_only(200);
  r.headers.add("Set-Cookie", "access_token=acc-ROTATED");
  r.headers.add("Set-Cookie", "refresh_token=ref-ROTATED");
  return r;
}

TEST(SignOut, ARefreshStartedWhileTheKeychainItemIsDeletedSendsNothingAndStoresNothing) {
  auto keychain = std::make_shared<HeldDeletionKeychain>();
  ApiAppOptions options;
  options.keychain = keychain;
  ApiApp app(options);
  app.server().on("POST", kTokenPath, rotated_tokens());
  app.sign_in("acc-1", "ref-1", make_user("u1"));
  // Makes sure the item exists at first; otherwise its absence at the end would prove nothing.
  ASSERT_EQ(keychain->items->item(kService, "refresh_token"), "ref-1");

  auto logout = app.runtime().spawn(app.auth().clear_tokens(LogoutReason::Kind::UserLogout));
  std::thread signing_out = drive_on_a_thread(app, logout);
  // The refresh may start only after this point, since the test is about one that begins while the
  // deletion is under way.
  ASSERT_TRUE(keychain->wait_until_deleting());

  // The sign-out is inside its keychain deletion: a refresh starts now.
  auto refresh = app.runtime().spawn(app.refresher().attempt_auth_refresh());
  // The refresh gets a driver of its own, because the thread that runs the deletion is stuck in it
  // until release().
  std::thread refreshing = drive_on_a_thread(app, refresh);
  // Gives the refresh time to do harm: the loop ends early if it finishes or if a request arrives.
  // The 30 seconds are half of the longest hold, so the count below is taken with the deletion
  // still pending.
  const auto end = std::chrono::steady_clock::now() + scaled_deadline(30s);
  while (!refresh.is_finished() && app.server().request_count(kTokenPath) == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(app.server().request_count(kTokenPath), 0u);
  keychain->release();
  // Both drivers must have ended before the handles are read here.
  signing_out.join();
  refreshing.join();

  ASSERT_TRUE(logout.is_finished());
  auto logged_out = logout.wait();
  ASSERT_TRUE(logged_out);
  EXPECT_TRUE(*logged_out);
  ASSERT_TRUE(refresh.is_finished());
  auto refreshed = refresh.wait();
  ASSERT_TRUE(refreshed);
  // The endpoint would have answered 200, so the failure comes from the refresh being turned away
  // and not from the server.
  EXPECT_EQ(refreshed->kind, AuthRefreshOutcome::Kind::Failed);
  EXPECT_EQ(app.server().request_count(kTokenPath), 0u);
  EXPECT_EQ(keychain->items->item(kService, "refresh_token"), std::nullopt);
  // Counting writes catches a token that was stored and then deleted again, which the empty item
  // above would not reveal.
  EXPECT_EQ(keychain->items->calls(SimulatedKeychain::Op::Set), 1u);  // the sign-in's only
  EXPECT_EQ(app.auth().get_refresh_token(), std::nullopt);
  EXPECT_EQ(app.auth().get_access_token(), std::nullopt);
  EXPECT_FALSE(app.auth().get_auth_state().is_authenticated);

  // The next start over the same keychain signs nobody in.
  auto next_start = auth::AuthManager::create(app.app(), keychain->items);
  next_start->init_user();
  EXPECT_EQ(next_start->get_refresh_token(), std::nullopt);
}

// The token endpoint of the shared refresh, answering when the test lets it.
class HeldTokenApi final : public auth::AuthTokenApi {
 public:
  // The test expects the refresh to use the pair call below; this one only ever fails.
  rt::Task<tl::expected<std::optional<std::string>, auth::AuthTokenApiError>> get_access_token(std::string) override {
    co_return tl::unexpected(auth::AuthTokenApiError{auth::AuthTokenApiError::Kind::Status, 500, "not used"});
  }
  // Records the token, parks on a new one-shot channel and returns the rotated pair once answer()
  // sends. Each call replaces the stored sender, so the class handles one open request at a time.
  rt::Task<tl::expected<auth::AuthTokens, auth::AuthTokenApiError>> get_access_and_refresh_token(
      std::string refresh_token) override {
    // Recorded before the wait, so the test can see the request while it is still unanswered.
    sent.push_back(refresh_token);
    auto [tx, rx] = rt::oneshot::channel<bool>();
    answer_ = std::move(tx);
    (void)co_await rx.recv();
    co_return auth::AuthTokens{"acc-ROTATED", "ref-ROTATED"};
  }
  // Call it only once a request is parked, because the sender is put in place by that request.
  void answer() { answer_.send(true); }

  std::vector<std::string> sent;

 private:
  rt::oneshot::Sender<bool> answer_;
};

TEST(SignOut, ALogoutWaitsForTheRefreshInFlightAndKeepsNothingOfIt) {
  auto tokens = std::make_shared<HeldTokenApi>();
  auto keychain = std::make_shared<SimulatedKeychain>();
  ApiAppOptions options;
  options.token_api = tokens;
  options.keychain = keychain;
  ApiApp app(options);
  app.sign_in("acc-1", "ref-1", make_user("u1"));

  auto refresh = app.runtime().spawn(app.refresher().attempt_auth_refresh());
  // This poll takes the refresh as far as its wait for the answer, which the two checks below
  // confirm.
  app.runtime().poll();
  ASSERT_EQ(tokens->sent, std::vector<std::string>{"ref-1"});
  ASSERT_TRUE(app.refresher().has_ongoing_refresh());

  auto logout = app.runtime().spawn(app.auth().clear_tokens(LogoutReason::Kind::UserLogout));
  // The sign-out now runs until it meets the open refresh and has to wait.
  app.runtime().poll();
  EXPECT_FALSE(logout.is_finished());
  EXPECT_TRUE(app.logs().contains("clear_tokens: waiting for ongoing refresh request to finish before logging out"));
  EXPECT_TRUE(app.auth().get_auth_state().is_authenticated);  // nothing cleared before the refresh ends

  tokens->answer();
  // One poll is enough for both tasks: the answer wakes the refresh, and its end lets the sign-out
  // go on.
  app.runtime().poll();
  ASSERT_TRUE(refresh.is_finished());
  ASSERT_TRUE(logout.is_finished());
  auto logged_out = logout.wait();
  ASSERT_TRUE(logged_out);
  EXPECT_TRUE(*logged_out);

  const auto state = app.auth().get_auth_state();
  EXPECT_FALSE(state.is_authenticated);
  EXPECT_FALSE(state.current_user);
  EXPECT_EQ(state.logout_reason, LogoutReason(LogoutReason::Kind::UserLogout));
  EXPECT_EQ(auth::auth_state_payload(state)["logout_reason"], "user_logout");
  EXPECT_EQ(app.auth().get_refresh_token(), std::nullopt);
  EXPECT_EQ(app.auth().get_access_token(), std::nullopt);
  // The refreshed pair arrived after the sign-out had started: it is nowhere.
  EXPECT_EQ(keychain->item(kService, "refresh_token"), std::nullopt);
  // A second write would mean that the rotated token reached the keychain, even if the sign-out
  // removed it afterwards.
  EXPECT_EQ(keychain->calls(SimulatedKeychain::Op::Set), 1u);  // the sign-in's only
  EXPECT_EQ(tokens->sent.size(), 1u);
  // Both rotated tokens contain this word, so one search covers the pair.
  EXPECT_FALSE(app.logs().contains("ROTATED"));
}

}  // namespace
}  // namespace palvren::services::palvren_api
