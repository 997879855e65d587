/*
 * Drives run_main_app, the handler for the application's loop events, and checks what Ready,
 * Reopen and exit leave behind. ReadyTest runs a table of launch conditions and compares window
 * visibility, title bar geometry, error reports and stored flags with each row. The RunLoopTest
 * cases follow one thread of control each: crash detection from start to exit, an exit that waits
 * for a service's thread, and a reopen after a hidden start. State passes between runs through
 * app_state.json in the fixture's home, so a test writes that file before the store is created and
 * reads it back once the loop has ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "telemetry/crash_detection.hpp"
#include "shell/app_core.hpp"
#include "app/run_loop.hpp"
#include "app_fixture.hpp"
#include "captured_reports.hpp"
#include "macos/shell/title_bar.hpp"
#include "services/app_state/app_state.hpp"
#include "services/background/manager.hpp"
#include "shared/bootstrap/initialization_state.hpp"
#include "support/log_capture.hpp"

namespace palvren::macos::title_bar {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Rect.
// Without it a failed frame comparison would print raw bytes.
void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}"; }
}  // namespace palvren::macos::title_bar

namespace palvren::app {
namespace {

using services::app_state::PersistedDesktopAppState;

// An absent key gives nullopt, which keeps it apart from a key that is present with a false value.
// The value goes through text so that the result is a plain nlohmann::json that compares directly
// with the table's values.
std::optional<nlohmann::json> stored_json(PersistedDesktopAppState& state, const char* key) {
  auto value = state.get(key);
  if (!value) return std::nullopt;
  return nlohmann::json::parse(value->dump());
}

// The initialisation state as the set-up left it.
enum class Init { Registered, Missing, BrokenLock };

// One row of the Ready table: the launch conditions come first, then the expected outcome from
// shown onwards.
struct ReadyCase {
  const char* name;
  bool from_autostart;
  std::optional<nlohmann::json> suppress;  // stored "suppress_foreground_on_relaunch"
  // False leaves the store unmanaged during the run. The file may still hold the flag, but the
  // handler has no store to read it from.
  bool with_app_state;
  Init init;
  bool shown;
  // What the file holds after the run; nullopt means that the key is absent. A flag that was
  // honoured reads false here, since it counts for one launch only.
  std::optional<nlohmann::json> suppress_after;
};

// Makes a failure message show the row's name instead of the bytes of the struct.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyTest : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyTest, FollowsTheReadyTable) {
  const ReadyCase& c = GetParam();
  palvren::testing::ScopedLogCapture logs;
  palvren::testing::CapturedReports reports;
  palvren::testing::AppFixture fixture;
  std::vector<std::string> args = {"palvren_desktop"};
  if (c.from_autostart) args.emplace_back("--from-autostart");
  args.emplace_back("--full-app");
  if (c.suppress) {
    // Written before the application runs, because the set-up callback below creates the store
    // from this file.
    fixture.home.write_file(fixture.home.app_data_dir() / "app_state.json",
                            nlohmann::json{{kSuppressForegroundKey, *c.suppress}}.dump());
  }
  // A main window with its buttons inset, over a native title bar whose
  // buttons sit where the toolkit puts them (x 7, 27, 47).
  auto builder = fixture.builder(args, false);
  shell::WindowConfig main;
  main.label = "main";
  // Starts hidden, so a visible window after the run can only come from the handling of the loop's
  // events.
  main.visible = false;
  main.traffic_light_position = shell::LogicalPosition{16, 20};
  shell::Context context;
  context.windows.push_back(main);
  builder.context(std::move(context));
  auto bar = std::make_shared<macos::title_bar::NativeTitleBar>();

  auto init = std::make_shared<shared::InitializationState>();
  // An exception thrown while the lock is held leaves the state unreadable, and with_lock passes
  // it on to the caller, hence the EXPECT_THROW. From then on initialized() gives nullopt instead
  // of true or false.
  if (c.init == Init::BrokenLock) {
    EXPECT_THROW(init->with_lock([](bool&) { throw std::runtime_error("holder failed"); }), std::runtime_error);
  }
  auto detector = std::make_shared<crash_detection::CrashDetector>();
  auto core = fixture.run(
      std::move(builder),
      [&](shell::App& app) {
        if (c.with_app_state) app.manage(PersistedDesktopAppState::create(app));
        // For Missing the object exists but is not managed, so the handler cannot find it and the
        // test can still confirm afterwards that it stayed false.
        if (c.init != Init::Missing) app.manage(init);
        app.manage(detector);
        app.manage(bar);
      },
      run_main_app);
  shell::App app(core);
  EXPECT_EQ(app.get_webview_window("main")->is_visible(), c.shown);
  EXPECT_EQ(app.get_webview_window("main")->is_focused(), c.shown);
  // A window brought forward gets its buttons at the configured inset; one
  // left hidden keeps them where they were.
  using macos::title_bar::Rect;
  using macos::title_bar::View;
  // With the inset the close button starts at x 16, and the zoom button two steps of 20 further
  // on: 16 + 40 = 56. Untouched, the same steps give 7 + 40 = 47. The container stays attached to
  // the top of the 600 high window, so its y is 600 minus its height: 564 when it has grown to 36,
  // 572 at the original 28.
  EXPECT_EQ(bar->frame(View::Close), (c.shown ? Rect{16, 8, 14, 16} : Rect{7, 6, 14, 16}));
  EXPECT_EQ(bar->frame(View::Zoom), (c.shown ? Rect{56, 8, 14, 16} : Rect{47, 6, 14, 16}));
  EXPECT_EQ(bar->frame(View::Container), (c.shown ? Rect{0, 600 - 36, 800, 36} : Rect{0, 600 - 28, 800, 28}));

  // Missing and BrokenLock fail in the same way: one error line in the log and one report, while
  // the window is still shown or hidden as the launch asks.
  const bool finished = c.init == Init::Registered;
  EXPECT_EQ(init->initialized(),
            c.init == Init::BrokenLock ? std::nullopt : std::optional<bool>(c.init == Init::Registered));
  EXPECT_EQ(logs->count("ERROR palvren_desktop: Failed to finish app initialization"), finished ? 0u : 1u)
      << logs->all();
  const auto events = reports.events();
  // An assertion that ends the test, since events[0] is read next.
  ASSERT_EQ(events.size(), finished ? 0u : 1u);
  if (!finished) {
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(events[0]["exception"]["values"],
              nlohmann::json::parse(R"([{"type": "Error", "value": "Failed to finish app initialization"}])"));
    EXPECT_EQ(events[0]["fingerprint"],
              nlohmann::json::array({"palvren_desktop", "Failed to finish app initialization"}));
    // The fingerprint was the report's own.
    EXPECT_TRUE(sentry::scope_snapshot().fingerprint().empty());
  }

  // A store created after the run reads what reached the disk. This also covers the row in which
  // no store was managed.
  auto state = PersistedDesktopAppState::create(app);
  EXPECT_EQ(stored_json(*state, kSuppressForegroundKey), c.suppress_after);
  // Crash detection ran only with the store.
  EXPECT_EQ(state->get(crash_detection::kStateKey).has_value(), c.with_app_state);
}

// Traced examples: after_update stores true, so the window stays hidden and the flag turns false,
// which lets the next user launch show it. The text "true" is not the boolean, so that window is
// shown and the text stays as it was. In no_app_state_store the file holds true but nobody reads
// it, so the window is shown and the flag remains. broken_initialization_lock stays hidden because
// of the autostart argument, not because of the lock.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadyTest,
    ::testing::Values(
        ReadyCase{"user_launch", false, std::nullopt, true, Init::Registered, true, std::nullopt},
        ReadyCase{"login_item_launch", true, std::nullopt, true, Init::Registered, false, std::nullopt},
        ReadyCase{"after_update", false, true, true, Init::Registered, false, false},
        ReadyCase{"after_update_from_login_item", true, true, true, Init::Registered, false, false},
        ReadyCase{"flag_as_text_is_not_set", false, "true", true, Init::Registered, true, "true"},
        ReadyCase{"flag_false", false, false, true, Init::Registered, true, false},
        ReadyCase{"no_app_state_store", false, true, false, Init::Registered, true, true},
        ReadyCase{"no_initialization_state", false, std::nullopt, true, Init::Missing, true, std::nullopt},
        ReadyCase{"broken_initialization_lock", true, std::nullopt, true, Init::BrokenLock, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A state of run_in_progress found at start means that the previous run ended without recording
// its shutdown.
TEST(RunLoopTest, ReadyDetectsACrashedPreviousRunAndExitRecordsACleanShutdown) {
  palvren::testing::AppFixture fixture;
  fixture.home.write_file(fixture.home.app_data_dir() / "app_state.json",
                          R"({"crash_detection_state": "run_in_progress"})");
  auto detector = std::make_shared<crash_detection::CrashDetector>();
  std::optional<nlohmann::json> during_run;
  auto core = fixture.run(
      fixture.builder(),
      [&](shell::App& app) {
        app.manage(PersistedDesktopAppState::create(app));
        app.manage(detector);
      },
      [&](shell::App& app, const shell::RunEvent& event) {
        // The handler goes first, so the value read below is the one that stands after detection
        // has run.
        run_main_app(app, event);
        if (event.kind == shell::RunEventKind::Ready) {
          during_run = stored_json(*app.state<PersistedDesktopAppState>(), crash_detection::kStateKey);
        }
      });
  EXPECT_TRUE(detector->previous_run_crashed());
  // The report can be taken once; the second call has to come back empty-handed, or the same crash
  // would be announced twice.
  EXPECT_TRUE(detector->take_report());
  EXPECT_FALSE(detector->take_report());
  EXPECT_EQ(during_run, nlohmann::json("run_in_progress"));
  // Reads the file itself rather than a store, which proves that the clean shutdown was on disk
  // when the run ended.
  auto stored = fixture.home.read_file(fixture.home.app_data_dir() / "app_state.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(nlohmann::json::parse(*stored)[crash_detection::kStateKey], "clean_shutdown");
}

// A service with a thread of its own that holds the application, as the
// meeting detector's do, and ends a second after it is woken.
class HoldingThreadService final : public services::background::ExclusiveBackgroundService {
 public:
  explicit HoldingThreadService(shell::App app) : app_(std::move(app)) {}
  // The thread uses this object's members, so it has to end before they are destroyed. The join
  // returns only after wake() has been called, because the thread waits for it.
  ~HoldingThreadService() override {
    if (thread_.joinable()) thread_.join();
  }
  void start(std::shared_ptr<BackgroundService>, services::background::StopFlag,
             std::shared_ptr<services::background::PowerStateService>) override {
    // The handle moves to the thread: it is copied into the lambda, app_ is emptied, and the local
    // copy dies when start returns. After that the thread's copy is the only one this service
    // keeps alive.
    std::optional<shell::App> held = app_;
    app_.reset();
    thread_ = std::thread([this, held]() mutable {
      {
        std::unique_lock lock(mutex_);
        // The predicate covers a wake that comes before the thread has begun to wait.
        cv_.wait(lock, [this] { return woken_; });
      }
      // Slept without the lock, so wake() and the waiting methods are not held up. The delay is
      // long enough for an exit that did not wait to be noticed.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      // Let go before ended_ is set, so whoever sees ended_ as true knows that the handle is gone.
      held.reset();
      std::lock_guard lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // No user signs in during this test, so the service has to be one that start_always_run_services
  // starts.
  bool requires_authenticated_user() const override { return false; }
  bool threads_ended() const override {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The thread and the callers of wait_threads_ended share one condition variable, so all are
  // notified and each checks its own predicate.
  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  // Returns false if the limit passes first, and true at once if the thread has already ended.
  bool wait_threads_ended(std::chrono::milliseconds limit) const override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return ended_; });
  }

 private:
  std::optional<shell::App> app_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool woken_ = false;
  bool ended_ = false;
  std::thread thread_;
};

TEST(RunLoopTest, ExitWaitsForTheThreadsThatHoldTheApplication) {
  palvren::testing::AppFixture fixture;
  std::shared_ptr<HoldingThreadService> service;
  fixture.run(
      fixture.builder(),
      [&](shell::App& app) {
        // The test keeps its own pointer, so the service can still be asked after the application
        // is gone.
        service = std::make_shared<HoldingThreadService>(app);
        auto manager = services::background::BackgroundServiceManager::create(
            app, {service}, std::make_shared<services::background::PowerStateService>());
        manager->start_always_run_services();
        app.manage(manager);
      },
      [&](shell::App& app, const shell::RunEvent& event) { run_main_app(app, event); });
  // The thread let its handle go while the application still held its own.
  EXPECT_TRUE(service->threads_ended());
}

TEST(RunLoopTest, ReopenShowsTheMainWindowThatALoginItemLaunchKeptHidden) {
  palvren::testing::AppFixture fixture;
  bool reopened = false;
  auto b = fixture.builder({"palvren_desktop", "--from-autostart", "--full-app"});
  // This set-up registers nothing: showing the window on reopen must not depend on any service.
  b.setup([](shell::App&) -> tl::expected<void, std::string> { return {}; });
  auto application = b.build();
  ASSERT_TRUE(application) << application.error();
  application->run([&](shell::App& app, const shell::RunEvent& event) {
    run_main_app(app, event);
    if (event.kind == shell::RunEventKind::Ready) {
      EXPECT_FALSE(app.get_webview_window("main")->is_visible());
      // Called from inside the Ready callback, after the window was seen hidden, so the show that
      // follows belongs to the reopen.
      app.core().reopen();
    } else if (event.kind == shell::RunEventKind::Reopen) {
      reopened = true;
      // The show is posted; exit after it.
      (void)app.run_on_main_thread([app] { app.exit(0); });
    }
  });
  EXPECT_TRUE(reopened);
  // Checked after the loop has ended, when the posted show has had its turn ahead of the posted
  // exit.
  EXPECT_TRUE(application->handle().get_webview_window("main")->is_visible());
}

}  // namespace
}  // namespace palvren::app
