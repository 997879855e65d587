/*
 * Checks how the service manager starts, stops and restarts its always-run and sign-in-gated
 * services, and what a sign-out, an account switch or the exit does to a recording. The fixture
 * hands three fake services to one manager; the tests emit auth-state-changed events, advance the
 * test runtime's clock by hand, and then read the fakes' counters, the stop flags, the log and the
 * recording state. A start after a sign-out comes with a fresh stop flag, so a flag fetched
 * earlier still shows what the old set was told.
 */
#include "services/background/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_api.hpp"
#include "auth/auth_manager.hpp"
#include "auth/auth_types.hpp"
#include "deep_link/deep_link_url.hpp"
#include "recording/recording_fixture.hpp"
#include "services/app_state/app_state.hpp"
#include "shell/plugins/dialog/plugin.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"

namespace palvren::services::background {
namespace {

using namespace std::chrono_literals;
using recording::steps::currently_recording::CurrentlyRecordingManager;
using testing::RecordingApp;

// A periodic service that counts its starts and the ticks of all its loops.
class CountingService : public BackgroundService {
 public:
  // `name` also appears in the loop's log lines, which a test searches; `signed_in` decides
  // whether the service waits for a sign-in or runs from the start.
  CountingService(rt::Runtime& runtime, std::string name, bool signed_in)
      : runtime_(&runtime), name_(std::move(name)), signed_in_(signed_in) {}
  void start(std::shared_ptr<BackgroundService>, StopFlag stop, std::shared_ptr<PowerStateService> power) override {
    ++starts;
    // Every loop this service starts shares the one counter, so two loops alive at once show up as
    // two ticks in a period.
    auto ticks_counter = ticks;
    spawn_background_process(*runtime_, name_, 60, ticks_counter, std::move(stop), std::move(power),
                             [](std::shared_ptr<std::atomic<int>> counter) -> rt::Task<void> {
                               counter->fetch_add(1);
                               co_return;
                             });
  }
  bool requires_authenticated_user() const override { return signed_in_; }

  std::atomic<int> starts{0};
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);

 private:
  rt::Runtime* runtime_;
  std::string name_;
  bool signed_in_;
};

// A service on threads of its own that end only when told (the detector).
class ThreadedService final : public ExclusiveBackgroundService {
 public:
  // No thread is made here: `running` stands for one and stays true after the stop flag is set,
  // until a test clears it. That lets a test keep the old detector alive across a sign-out.
  void start(std::shared_ptr<BackgroundService>, StopFlag stop, std::shared_ptr<PowerStateService>) override {
    ++starts;
    running.store(true);
    last_stop = std::move(stop);
  }
  bool requires_authenticated_user() const override { return true; }
  bool threads_ended() const override { return !running.load(); }
  // A manager that woke the threads before setting their flag would leave false here. A wake
  // before the first start also records false, since last_stop is still null.
  void wake() override { wakes.push_back(last_stop && last_stop->load()); }
  // Answers at once instead of blocking for `limit`, which is noted only so that a test can see
  // what the manager passed on.
  bool wait_threads_ended(std::chrono::milliseconds limit) const override {
    waited_for.push_back(limit);
    return threads_ended();
  }

  std::atomic<int> starts{0};
  std::atomic<bool> running{false};
  StopFlag last_stop;
  std::vector<bool> wakes;  // per wake: whether the flag was set by then
  mutable std::vector<std::chrono::milliseconds> waited_for;
};

// Goes through the auth module's own serializer, so the payload keeps the shape of a real auth
// state; the fields not set here keep their defaults.
nlohmann::json auth_payload(bool signed_in, std::optional<auth::LogoutReason> reason = std::nullopt) {
  auth::AuthState state;
  state.is_authenticated = signed_in;
  state.logout_reason = std::move(reason);
  return auth::auth_state_to_json(state);
}

// `app` is declared first because the services take its runtime while they are being initialised;
// moved below them, it would be used before it is constructed.
struct ManagerFixture {
  RecordingApp app;
  std::shared_ptr<CountingService> always =
      std::make_shared<CountingService>(app.runtime().runtime(), "always_service", false);
  std::shared_ptr<CountingService> gated =
      std::make_shared<CountingService>(app.runtime().runtime(), "gated_service", true);
  std::shared_ptr<ThreadedService> detector = std::make_shared<ThreadedService>();
  std::shared_ptr<BackgroundServiceManager> manager;

  ManagerFixture() {
    manager = BackgroundServiceManager::create(app.app(), {always, gated, detector},
                                               std::make_shared<PowerStateService>());
    // Runs before the test body, so `always` has one start already when a test begins.
    manager->start_always_run_services();
    manager->listen_for_auth_state_changes();
    app.app().manage(manager);
  }
  // A recording whose flow step waits for its outcome.
  std::pair<std::shared_ptr<CurrentlyRecordingManager>,
            rt::JoinHandle<tl::expected<void, recording::steps::currently_recording::OutcomeError>>>
  waiting_flow() {
    auto flow = std::make_shared<CurrentlyRecordingManager>(app.manager_ptr());
    app.app().manage(flow);
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
    // that returns a pair does not allow.
    EXPECT_TRUE(app.start());
    auto waiting = app.runtime().spawn(flow->await_recording_outcome());
    // Lets the spawned task run up to its wait, so that has_pending() is true when the caller goes
    // on; without this a sign-out would find no step waiting.
    app.runtime().advance(0s);
    return {flow, std::move(waiting)};
  }
  void sign(bool in, std::optional<auth::LogoutReason> reason = std::nullopt) {
    // Emitted by the program itself, not by a page, so the manager acts on it. The advance by zero
    // runs the tasks that are due without moving the clock, so a newly started loop has had its
    // first tick when this returns.
    app.app().emit("auth-state-changed", auth_payload(in, std::move(reason)));
    app.runtime().advance(0s);
  }
};

TEST(BackgroundServiceManager, AlwaysRunStartsOnceAndSignInTwiceStartsOnce) {
  ManagerFixture f;
  // The fixture's constructor made the first call, so this one may only log.
  f.manager->start_always_run_services();
  EXPECT_EQ(f.always->starts.load(), 1);
  EXPECT_TRUE(f.app.logs().contains("always-run background tasks already started"));

  f.sign(true);
  f.sign(true);
  EXPECT_EQ(f.gated->starts.load(), 1);
  EXPECT_EQ(f.detector->starts.load(), 1);
  EXPECT_TRUE(f.app.logs().contains("auth-gated background tasks already running"));
  EXPECT_EQ(f.gated->ticks->load(), 1);  // the first tick at once
}

TEST(BackgroundServiceManager, QuickSignOutAndInLeavesOneLoopAndOneDetector) {
  ManagerFixture f;
  f.sign(true);
  // Fetched before the sign-out, because after the next sign-in the manager hands out the new
  // set's flag instead.
  const StopFlag first = f.manager->auth_gated_cancel();
  // Puts the old loop at t = 10 s, between its ticks at 0 and 60, so the stop finds it waiting for
  // the next one.
  f.app.runtime().advance(10s);
  f.sign(false);
  EXPECT_TRUE(first->load());
  EXPECT_EQ(f.detector->wakes, std::vector<bool>{true});  // the sign-out wakes it
  f.sign(true);
  EXPECT_EQ(f.gated->starts.load(), 2);
  EXPECT_FALSE(f.manager->auth_gated_cancel()->load());
  // The old detector still runs: the new one waits for it.
  EXPECT_EQ(f.detector->starts.load(), 1);
  // Time alone does not let the second start through; clearing `running` below does.
  f.app.runtime().advance(300ms);
  EXPECT_EQ(f.detector->starts.load(), 1);
  f.detector->running.store(false);
  f.app.runtime().advance(100ms);
  EXPECT_EQ(f.detector->starts.load(), 2);
  EXPECT_FALSE(f.detector->last_stop->load());

  // Ticks so far: one per start. One period later the old loop has ended
  // and exactly one loop ticks per period.
  EXPECT_EQ(f.gated->ticks->load(), 2);
  // The second loop began at t = 10 s and 400 ms have passed since, so this reaches t = 70.4 s:
  // past the old loop's due time at 60 and the new loop's at 70.
  f.app.runtime().advance(60s);
  const int after_one_period = f.gated->ticks->load();
  f.app.runtime().advance(60s);
  // Between 70.4 s and 130.4 s only the new loop's tick at 130 is due; an old loop still alive
  // would add one at 120 and make this 2.
  EXPECT_EQ(f.gated->ticks->load() - after_one_period, 1);
  EXPECT_TRUE(f.app.logs().contains("Shutting down background service gated_service"));
}

TEST(BackgroundServiceManager, DetectorThatNeverEndsIsStartedAfterTheBoundedWait) {
  ManagerFixture f;
  f.manager->set_exclusive_wait(1s, 100ms);
  f.sign(true);
  f.sign(false);
  f.sign(true);
  EXPECT_EQ(f.detector->starts.load(), 1);
  // Covers the 1 s of waiting and one further step of 100 ms. The second start comes although
  // `running` was never cleared, so a stuck detector delays its successor but does not prevent it.
  f.app.runtime().advance(1100ms);
  EXPECT_EQ(f.detector->starts.load(), 2);
}

TEST(BackgroundServiceManager, PageEventsAndBadPayloadsChangeNothing) {
  ManagerFixture f;
  // The payload is a valid signed-in state; its webview source alone keeps it from starting
  // anything.
  f.app.app().dispatch_event(shell::Event{"auth-state-changed", auth_payload(true), shell::EventSource::webview("main")});
  // Neither a plain string nor an object without fields may be taken for a sign-in.
  f.app.app().emit("auth-state-changed", "not an auth state");
  f.app.app().emit("auth-state-changed", nlohmann::json::object());
  f.app.runtime().advance(0s);
  EXPECT_EQ(f.gated->starts.load(), 0);

  f.sign(true);
  // The other direction: a page's signed-out payload must leave the running set's flag unset.
  f.app.app().dispatch_event(
      shell::Event{"auth-state-changed", auth_payload(false), shell::EventSource::webview("main")});
  f.app.runtime().advance(0s);
  EXPECT_FALSE(f.manager->auth_gated_cancel()->load());
}

TEST(BackgroundServiceManager, ExitStopsBothSetsAndLaterSignInsStartNothing) {
  ManagerFixture f;
  f.sign(true);
  const StopFlag gated = f.manager->auth_gated_cancel();
  f.manager->shut_down();
  EXPECT_TRUE(gated->load());
  EXPECT_TRUE(f.manager->always_run_cancel()->load());
  // The detector is woken once its flag is set, and the exit waits for its
  // threads within the limit it is given.
  EXPECT_EQ(f.detector->wakes, std::vector<bool>{true});
  EXPECT_FALSE(f.manager->wait_threads_ended(1500ms));
  EXPECT_EQ(f.detector->waited_for.size(), 1u);
  // The manager may pass on less than the limit it was given, but not more, or the exit could take
  // longer than its caller allows.
  EXPECT_LE(f.detector->waited_for.at(0), 1500ms);
  f.detector->running.store(false);
  EXPECT_TRUE(f.manager->wait_threads_ended(1500ms));
  f.sign(true);
  // After shut_down neither the event nor a direct call starts anything: the count stays at the
  // one start from before, and the flag stays set.
  f.manager->start_auth_gated_services();
  EXPECT_EQ(f.gated->starts.load(), 1);
  EXPECT_TRUE(f.manager->auth_gated_cancel()->load());
}

TEST(BackgroundServiceManager, SignOutWhileStoppedQueuesTheRecordingThenResets) {
  ManagerFixture f;
  ASSERT_TRUE(f.app.start());
  // The system sleep takes the recording to Stopped and stores its state, which is the situation
  // the sign-out below has to deal with.
  f.app.run(f.app.manager().handle_system_sleep(recording::StopReason::SystemSleep));
  ASSERT_TRUE(std::holds_alternative<recording::capture_state::Stopped>(f.app.state()));
  ASSERT_TRUE(f.app.home_has_stored_state());

  f.sign(false);
  f.app.runtime().advance(0s);
  EXPECT_TRUE(std::holds_alternative<recording::capture_state::Idle>(f.app.state()));
  EXPECT_FALSE(f.app.home_has_stored_state());
  auto items = f.app.queue().get_all_items();
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
}

TEST(BackgroundServiceManager, SignOutKeepsAStoppedRecordingTheQueueRefuses) {
  ManagerFixture f;
  ASSERT_TRUE(f.app.start());
  f.app.run(f.app.manager().handle_system_sleep(recording::StopReason::SystemSleep));
  // With the save refused, the sign-out has nowhere to put the recording. Resetting to Idle anyway
  // would lose it, so both the Stopped state and its stored copy must remain.
  f.app.queue().fail_saves = true;
  f.sign(false);
  f.app.runtime().advance(0s);
  EXPECT_TRUE(std::holds_alternative<recording::capture_state::Stopped>(f.app.state()));
  EXPECT_TRUE(f.app.home_has_stored_state());
}

TEST(BackgroundServiceManager, SignOutWhileRecordingAbortsTheFlowAndKeepsTheState) {
  ManagerFixture f;
  auto [flow, waiting] = f.waiting_flow();
  ASSERT_TRUE(flow->has_pending());

  f.sign(false, auth::LogoutReason::Kind::UserLogout);
  f.app.runtime().advance(0s);
  EXPECT_FALSE(flow->has_pending());
  // The sign-out only hands the waiting step its decision. The capture state is left to the steps
  // that follow, and this test runs none of them.
  EXPECT_TRUE(std::holds_alternative<recording::capture_state::Recording>(f.app.state()));
  // Nothing waits any more: a second sign-out only logs.
  f.sign(false, auth::LogoutReason::Kind::UserLogout);
  EXPECT_TRUE(f.app.logs().contains("failed to signal abort on logout"));
}

// Only the user's own sign-out discards the recording that waits for its
// outcome; a sign-out nobody asked for (a refresh refused with 401, a
// refresh answered without tokens, an unknown reason) stops it so that the
// flow saves it.
TEST(BackgroundServiceManager, OnlyTheUsersOwnSignOutAbortsTheRecording) {
  struct Case {
    std::string name;
    std::optional<auth::LogoutReason> reason;
    bool aborted;
  };
  const std::vector<Case> cases = {
      {"user_logout", auth::LogoutReason::Kind::UserLogout, true},
      {"token_refresh_failed_401", auth::LogoutReason::Kind::TokenRefreshFailed401, false},
      {"token_refresh_failed_no_token", auth::LogoutReason::Kind::TokenRefreshFailedNoToken, false},
      {"token_refresh_failed", auth::LogoutReason::Kind::TokenRefreshFailed, false},
      {"system_cleared", auth::LogoutReason::Kind::SystemCleared, false},
      {"other", auth::LogoutReason::other("revoked"), false},
      {"no reason", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app for each case, since a sign-out uses up the one pending decision and leaves its
    // recording behind.
    ManagerFixture f;
    auto [flow, waiting] = f.waiting_flow();
    ASSERT_TRUE(flow->has_pending());
    f.sign(false, c.reason);
    // sign() has already run the due tasks, so the step must be finished by now and wait() below
    // has nothing left to wait for.
    ASSERT_TRUE(waiting.is_finished());
    auto outcome = waiting.wait();
    // There are two layers: the outer result belongs to the task, the inner one is the step's own,
    // and its error carries user_aborted.
    ASSERT_TRUE(outcome);
    if (c.aborted) {
      ASSERT_FALSE(*outcome);
      EXPECT_TRUE(outcome->error().user_aborted);
    } else {
      EXPECT_TRUE(*outcome) << outcome->error().message;
      EXPECT_TRUE(f.app.logs().contains("stopping and saving the recording"));
    }
    // Whatever the reason, the gated services are told to stop; the reason decides only what
    // becomes of the recording.
    EXPECT_TRUE(f.manager->auth_gated_cancel()->load());
  }
}

// GET "/users/me" for the two accounts of a switch: the profile of the
// account whose access token is the current one.
class UsersByToken final : public auth::CurrentUserApi {
 public:
  explicit UsersByToken(std::shared_ptr<auth::AuthManager> auth) : auth_(auth) {}
  rt::Task<tl::expected<apis::ApiUser, std::string>> get_current_user() override {
    apis::ApiUser user;
    auto auth = auth_.lock();
    // Decided anew on each call from the token held at that moment. Anything other than token-a
    // gives user-b, and so does an auth manager that is already gone.
    user.id = auth && auth->get_access_token() == "token-a" ? "user-a" : "user-b";
    co_return user;
  }

 private:
  // Held weakly, so that this object, which the app manages, does not keep the auth manager alive.
  std::weak_ptr<auth::AuthManager> auth_;
};

// A confirmed sign-in from a link while another account is signed in stops
// the running recording of that account; when it is saved afterwards, with
// the new account signed in, it is queued for the account that made it.
TEST(BackgroundServiceManager, AnAccountSwitchStopsTheRecordingAndQueuesItForItsOwnAccount) {
  ManagerFixture f;
  auto auth = f.app.app().state<auth::AuthManager>();
  // Registered before set_tokens, because the profile fetch that follows new tokens goes through
  // this API.
  f.app.app().manage<auth::CurrentUserApi>(std::make_shared<UsersByToken>(auth));
  f.app.app().manage(services::app_state::PersistedDesktopAppState::create(f.app.app()));
  auth->set_tokens(auth::AuthTokens{"token-a", "refresh-a"});
  f.app.runtime().advance(0s);
  ASSERT_EQ(auth->get_current_user()->id, "user-a");
  auto [flow, waiting] = f.waiting_flow();
  ASSERT_TRUE(flow->has_pending());

  auto dialogs = std::dynamic_pointer_cast<shell::plugins::dialog::HeadlessDialogs>(
      f.app.app().try_state<shell::plugins::dialog::DialogBackend>());
  ASSERT_TRUE(dialogs);
  // The answer must be in place before the link is handled: the sign-in asks for confirmation
  // through this backend, and nobody is there to click.
  dialogs->answer_message("Sign In");
  auto link = deep_link::DeepLinkUrl::parse("palvren://auth/callback?access_token=token-b&refresh_token=refresh-b");
  auto outcome = auth->handle_auth_callback(link.value());
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(*outcome, auth::CallbackOutcome::SignedIn);
  // The new tokens never come with the profile of the account before them.
  EXPECT_FALSE(auth->get_current_user() && auth->get_current_user()->id == "user-a");
  // Lets the waiting step take its stop and the profile for token-b arrive; both are checked
  // below.
  f.app.runtime().advance(0s);
  ASSERT_TRUE(waiting.is_finished());
  auto stopped = waiting.wait();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped) << stopped->error().message;
  EXPECT_TRUE(f.app.logs().contains("another account signs in: stopping and saving the recording"));
  ASSERT_EQ(auth->get_current_user()->id, "user-b");
  // The flow's steps that follow the outcome: the stop and the save.
  ASSERT_TRUE(f.app.run(f.app.manager().stop_recording(true, std::string(kAccountSwitchStopSource))));
  auto saved = f.app.run(f.app.manager().save_recording("Weekly"));
  ASSERT_TRUE(saved) << saved.error().display();
  auto items = f.app.queue().get_all_items();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // user-b has been current since before the stop, so a save that asked for the current user would
  // put user-b here. The owner has to be one remembered from before the switch.
  EXPECT_EQ((*items)[0].user_id, "user-a");
}

}  // namespace
}  // namespace palvren::services::background
