/*
 * Drives the background services by hand and checks what they emit, log or call. Nothing waits for
 * real minutes: the tests call `check()` or `tick()` directly, or move the app runtime's clock
 * with `advance`. Fakes stand behind the services, and the tests change their flags between steps,
 * so a service is expected to read its conditions afresh at each check. The focus tracker is given
 * its instants as arguments. Only the visibility tests involve the main loop, since the question
 * is answered there.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"
#include "recording/recording_fixture.hpp"
#include "services/background_services/audio_input_watcher.hpp"
#include "services/background_services/auth_token_refresher.hpp"
#include "services/background_services/idle_auto_updater.hpp"
#include "services/focus/app_focus_tracker.hpp"
#include "shell/headless_backend.hpp"
#include "support/event_recorder.hpp"

namespace palvren::services::background_services {
namespace {

using namespace std::chrono_literals;
using testing::RecordingApp;

// ---- audio-input watcher ---------------------------------------------------------------

TEST(AudioInputWatcher, TellsChangesDuringRecordingsAndAMissingDeviceAtOnce) {
  RecordingApp app;
  testing::EventRecorder events(app.app(), {"audio-input-devices-changed"});
  auto flow = std::make_shared<test::FlowState>();
  std::atomic<int> asked{0};
  bool device = true;
  AudioInputWatcher watcher(app.app(), flow, [&] {
    ++asked;
    return device;
  });
  struct Step {
    bool recording;
    bool device;
    std::vector<bool> emitted;  // all payloads so far
  };
  // One watcher lives through all the rows, so each row depends on those above it. In the fifth
  // row the device is back but no recording runs, so the stored answer stays false. The sixth row
  // then reads true, sees a difference and emits it.
  const std::vector<Step> steps = {
      {false, false, {}},             // no recording: nothing read
      {true, true, {}},               // first answer, a device: stored only
      {true, false, {false}},         // unplugged
      {true, false, {false}},         // unchanged
      {false, true, {false}},         // between recordings: not read
      {true, true, {false, true}},    // next recording sees the change
  };
  for (const auto& s : steps) {
    flow->recording = s.recording;
    device = s.device;
    watcher.check();
    std::vector<bool> seen;
    for (const auto& e : events.events("audio-input-devices-changed")) seen.push_back(e.payload.at("hasInputDevice").get<bool>());
    EXPECT_EQ(seen, s.emitted);
  }
  // Four of the six rows have a recording, and each of them asks once. A higher count would mean
  // that the device is also queried between recordings.
  EXPECT_EQ(asked.load(), 4);
}

// A first answer of false is emitted although there is no earlier answer to differ from, whereas a
// first answer of true is only stored, as the test above shows. The user would otherwise record
// without a device and not be told.
TEST(AudioInputWatcher, ARecordingThatStartsWithoutAnyDeviceIsToldAtTheFirstCheck) {
  RecordingApp app;
  testing::EventRecorder events(app.app(), {"audio-input-devices-changed"});
  auto flow = std::make_shared<test::FlowState>();
  flow->recording = true;
  AudioInputWatcher watcher(app.app(), flow, [] { return false; });
  watcher.check();
  ASSERT_EQ(events.count("audio-input-devices-changed"), 1u);
  EXPECT_EQ(events.events("audio-input-devices-changed")[0].payload, (nlohmann::json{{"hasInputDevice", false}}));
}

// ---- token refresher ------------------------------------------------------------------

class ScriptedRefresher final : public palvren_api::AuthRefresher {
 public:
  // Handed back by each attempt until a test replaces it. The attempt finishes without suspending,
  // so `calls` is up to date as soon as the runtime has run the service.
  palvren_api::AuthRefreshOutcome outcome = palvren_api::AuthRefreshOutcome::refreshed();
  int calls = 0;
  rt::Task<palvren_api::AuthRefreshOutcome> attempt_auth_refresh() override {
    ++calls;
    co_return outcome;
  }
};

// The first attempt comes right at the start, not one period later. The second is due at 0 + 585
// s: after 584 s the count is still 1, and one more second makes it 2. It also shows that a failed
// attempt does not end the loop.
TEST(AuthTokenRefresher, TicksEvery585SecondsAndLogsAFailure) {
  RecordingApp app;
  auto refresher = std::make_shared<ScriptedRefresher>();
  refresher->outcome = palvren_api::AuthRefreshOutcome::failed(
      {palvren_api::AuthTokenRefreshError::Kind::ApiError, 503});
  auto service = std::make_shared<AuthTokenRefresher>(app.runtime().runtime(), refresher);
  EXPECT_TRUE(service->requires_authenticated_user());
  auto stop = background::make_stop_flag();
  service->start(service, stop, std::make_shared<background::PowerStateService>());
  // Moves no time, but lets the task that `start` launched run up to its first wait.
  app.runtime().advance(0s);
  EXPECT_EQ(refresher->calls, 1);
  app.runtime().advance(584s);
  EXPECT_EQ(refresher->calls, 1);
  app.runtime().advance(1s);
  EXPECT_EQ(refresher->calls, 2);
  EXPECT_TRUE(app.logs().contains(
      "Failed to refresh auth tokens: Refresh token endpoint returned a failure state: 503 Service Unavailable"));
  // Set before the last period passes, so that a loop waking at its end finds the flag already
  // set.
  stop->store(true);
  app.runtime().advance(585s);
}

// ---- focus tracker -----------------------------------------------------------------------

TEST(AppFocusTracker, IdleTimeCountsFromTheLastBlurOfTheLastFocusedWindow) {
  const rt::TimePoint start{};
  focus::AppFocusTracker tracker(start);
  // The limit is inclusive: 299 s is too short and exactly 300 s is enough. A tracker that has
  // seen no focus event counts from the instant it was created with.
  EXPECT_FALSE(tracker.is_unfocused_for(300s, start + 299s));
  EXPECT_TRUE(tracker.is_unfocused_for(300s, start + 300s));  // from creation

  tracker.on_window_focus_changed("main", true, start + 10s);
  tracker.on_window_focus_changed("toolbar", true, start + 20s);
  tracker.on_window_focus_changed("main", false, start + 30s);
  // Focus is kept per window label. The blur of "main" at 30 s does not start the idle time while
  // "toolbar" is focused, so even a limit of 0 s is not met.
  EXPECT_FALSE(tracker.is_unfocused_for(0s, start + 1000s));  // the toolbar has it

  tracker.on_window_focus_changed("toolbar", false, start + 100s);
  // Idle time starts at the toolbar's blur at 100 s, not at the main window's at 30 s, so 300 s
  // are reached at 400 s.
  EXPECT_FALSE(tracker.is_unfocused_for(300s, start + 399s));
  EXPECT_TRUE(tracker.is_unfocused_for(300s, start + 400s));
  // A second blur while nothing has focus restarts the idle time.
  tracker.on_window_focus_changed("main", false, start + 200s);
  // Counted from the blur at 200 s, only 200 s have passed at 400 s. The limit is reached at 500
  // s.
  EXPECT_FALSE(tracker.is_unfocused_for(300s, start + 400s));
  EXPECT_TRUE(tracker.is_unfocused_for(300s, start + 500s));
  // An instant before the mark counts as no idle time.
  EXPECT_FALSE(tracker.is_unfocused_for(1s, start));
}

// The visibility question runs on the main thread: the loop runs here and a
// second thread asks, as the updater's task would.
struct VisibilityCase {
  const char* name;
  // Runs on the main thread once the loop is ready and before the question is asked, so the
  // windows are already in their final state.
  std::function<void(shell::App&, shell::HeadlessBackend&)> arrange;
  bool visible;
};

class Visibility : public ::testing::TestWithParam<VisibilityCase> {};

// `run` holds the test's thread until the asker calls `exit`. The asker is started from the Ready
// event, because a question asked earlier would find no loop to answer it.
TEST_P(Visibility, OfTheThreeWindows) {
  const auto& c = GetParam();
  testing::TempHome home;
  auto backend = std::make_shared<shell::HeadlessBackend>();
  shell::ShellOptions options;
  options.home = home.path();
  options.backend = backend;
  shell::Builder builder(std::move(options));
  shell::Context context;
  for (const char* label : {"main", "toolbar", "notification"}) {
    shell::WindowConfig window;
    window.label = label;
    // The windows start hidden, so each case shows just the ones it is about.
    window.visible = false;
    context.windows.push_back(window);
  }
  builder.context(std::move(context));
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  // Written by the asker and read only after `join`, which is why it needs no lock.
  std::optional<bool> answer;
  std::thread asker;
  built->run([&](shell::App& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::Ready) return;
    c.arrange(app, *backend);
    // `app` is captured by copy because the thread goes on after this callback has returned.
    // Asking and waiting inside the callback would block the very thread that has to answer.
    asker = std::thread([&answer, app] {
      // An unanswered question counts as visible, so the limit is generous: with a short one, a
      // slow run could turn a hidden case into true.
      answer = focus::is_palvren_visible_to_user(app, 10s);
      app.exit(0);
    });
  });
  asker.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, c.visible);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Visibility,
    ::testing::Values(
        VisibilityCase{"all_hidden", [](shell::App&, shell::HeadlessBackend&) {}, false},
        VisibilityCase{"toolbar_shown",
                       [](shell::App& app, shell::HeadlessBackend&) { (void)app.get_webview_window("toolbar")->show(); },
                       true},
        VisibilityCase{"main_minimised",
                       [](shell::App& app, shell::HeadlessBackend&) {
                         // Shown first and then minimised, so the case proves that a window which
                         // was shown does not count as visible while it is minimised.
                         auto main = app.get_webview_window("main");
                         (void)main->show();
                         (void)main->minimize();
                       },
                       false},
        VisibilityCase{"main_covered",
                       [](shell::App& app, shell::HeadlessBackend& backend) {
                         (void)app.get_webview_window("main")->show();
                         // Covering is set on the backend, as it is something other windows do and
                         // not a call on the window itself.
                         backend.set_covered("main", true);
                       },
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VisibilityWait, AMainThreadThatDoesNotAnswerCountsAsVisible) {
  RecordingApp app;  // its loop never runs: nothing posted there is answered
  EXPECT_TRUE(focus::is_palvren_visible_to_user(app.app(), 20ms));
}

// ---- idle auto-updater -----------------------------------------------------------------

class ScriptedUpdates final : public app::UpdateService {
 public:
  // Without a value the check reports that there is no update.
  std::optional<std::string> offered = "2.0.0";
  bool allowed = true;
  std::optional<std::string> install_error;
  // Called after the download is logged and before `proceed` is asked, which is the moment to
  // change the conditions the updater decided on.
  std::function<void()> during_download;
  // Holds the calls in order, with their arguments, so one comparison checks both the sequence and
  // the values passed.
  std::vector<std::string> log;

  rt::Task<app::UpdateCheckResult> available_update_version(shell::App) override {
    log.push_back("check");
    if (!offered) co_return std::optional<app::AvailableUpdate>{};
    co_return std::optional<app::AvailableUpdate>(app::AvailableUpdate{"1.0.0", *offered});
  }
  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App, app::AvailableUpdate,
                                                                        std::string) override {
    co_return tl::expected<void, std::string>{};
  }
  // Asks `proceed` once the download is done and gives up if the answer is no. An `install_error`
  // takes effect only after a yes. It adds no entry of its own, so a "failed" entry in the log
  // comes from the updater calling `record_idle_update_failure`.
  rt::Task<IdleInstall> install_idle_update(shell::App, std::string source, bool suppress, Proceed proceed) override {
    log.push_back("download " + source + (suppress ? " suppressed" : ""));
    if (during_download) during_download();
    auto ask = proceed();
    if (!co_await std::move(ask)) {
      log.push_back("abandoned");
      co_return IdleInstall::Abandoned;
    }
    if (install_error) co_return IdleInstall::Failed;
    log.push_back("installed");
    co_return IdleInstall::Installed;
  }
  bool should_attempt_idle_update(const shell::App&, std::string_view version, std::int64_t now) override {
    log.push_back("may " + std::string(version) + " at " + std::to_string(now));
    return allowed;
  }
  void record_idle_update_failure(const shell::App&, std::string_view version, std::int64_t now) override {
    log.push_back("failed " + std::string(version) + " at " + std::to_string(now));
  }
};

// Starts out idle: no window visible, no recording, no permit held and 300 s without focus. A test
// then breaks one condition at a time. The `visible` callback keeps a pointer to the fixture, so
// the fixture must stay where it was built.
struct UpdaterFixture {
  RecordingApp app;
  std::shared_ptr<focus::AppFocusTracker> tracker = std::make_shared<focus::AppFocusTracker>(rt::TimePoint{});
  std::shared_ptr<test::FlowState> flow = std::make_shared<test::FlowState>();
  std::shared_ptr<shared::ForcedUpdateBlocker> blocker = std::make_shared<shared::ForcedUpdateBlocker>();
  std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
  bool visible = false;
  std::shared_ptr<IdleAutoUpdater> updater;
  UpdaterFixture() {
    IdleAutoUpdaterDeps deps;
    deps.focus = tracker;
    deps.recordings = app.manager_ptr();
    deps.orchestrator = flow;
    deps.blocker = blocker;
    deps.updates = updates;
    deps.visible = [this] { return visible; };
    // A fixed time, so the log entries can be compared as whole strings.
    deps.unix_now = [] { return std::int64_t{1741168800}; };
    updater = std::make_shared<IdleAutoUpdater>(app.app(), std::move(deps));
    app.runtime().advance(300s);  // unfocused since creation for 300 s
  }
  bool idle() { return app.run(updater->is_idle_for_forced_update()); }
};

TEST(IdleAutoUpdater, IdleNeedsEveryConditionAndTheFlowToBeOver) {
  struct Case {
    const char* name;
    std::function<void(UpdaterFixture&)> arrange;
    bool idle;
  };
  // The clock stands at 300 s in each case. A blur 299 s ago therefore falls one second short of
  // the limit, while "away" meets it exactly.
  const std::vector<Case> cases = {
      {"away", [](UpdaterFixture&) {}, true},
      {"blur_299_s_ago",
       [](UpdaterFixture& f) { f.tracker->on_window_focus_changed("main", false, f.app.runtime().now() - 299s); }, false},
      {"toolbar_on_screen", [](UpdaterFixture& f) { f.visible = true; }, false},
      {"recording", [](UpdaterFixture& f) { ASSERT_TRUE(f.app.start()); }, false},
      {"stopped_unsaved",
       [](UpdaterFixture& f) {
         ASSERT_TRUE(f.app.start());
         // The recording has been stopped, so it no longer prevents the update by itself. The next
         // case differs only in `flow->active`, which shows that the flow holds the update back
         // until it is over.
         f.app.run(f.app.manager().handle_system_sleep(recording::StopReason::SystemSleep));
       },
       true},
      {"stopped_while_the_flow_saves",
       [](UpdaterFixture& f) {
         ASSERT_TRUE(f.app.start());
         f.app.run(f.app.manager().handle_system_sleep(recording::StopReason::SystemSleep));
         f.flow->active = true;
       },
       false},
      {"blocked_twice_released_once",
       [](UpdaterFixture& f) {
         // Permits are counted: two added and one removed leave one, and one is enough to block.
         f.blocker->add_permit();
         f.blocker->add_permit();
         (void)f.blocker->try_remove_permit();
       },
       false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no recording, permit or focus event carries over to the
    // next.
    UpdaterFixture f;
    c.arrange(f);
    EXPECT_EQ(f.idle(), c.idle) << c.name;
  }
}

TEST(IdleAutoUpdater, InstallsWhenIdleAndBacksOffAFailureFromTheStartTime) {
  UpdaterFixture f;
  f.updates->install_error = "download failed";
  f.app.run(f.updater->tick());
  // The entry after the download is "failed" and not "abandoned": the app was still idle when
  // `proceed` was asked, and the installation itself then failed.
  EXPECT_EQ(f.updates->log, (std::vector<std::string>{"check", "may 2.0.0 at 1741168800", "download idle suppressed",
                                                      "failed 2.0.0 at 1741168800"}));
  EXPECT_TRUE(f.app.logs().contains("[auto_updater]: detected app is idle -- installing update and restarting app"));
}

TEST(IdleAutoUpdater, NothingOfferedOrBackedOffEndsTheTickQuietly) {
  for (bool offered : {false, true}) {
    UpdaterFixture f;
    if (!offered) f.updates->offered.reset();
    f.updates->allowed = false;
    f.app.run(f.updater->tick());
    // With nothing offered the log holds only "check". With an offer that is refused it holds
    // "check" and "may", and no download follows.
    EXPECT_EQ(f.updates->log.size(), offered ? 2u : 1u);
    EXPECT_FALSE(f.app.logs().contains("detected app is idle"));
  }
}

TEST(IdleAutoUpdater, ARecordingStartedDuringTheDownloadAbandonsTheInstallWithoutBackOff) {
  UpdaterFixture f;
  // The app is idle when the tick decides to download and busy when `proceed` asks again. Without
  // that second question the update would restart the app during a recording.
  f.updates->during_download = [&f] { f.flow->active = true; };
  f.app.run(f.updater->tick());
  // No "failed" entry follows, so giving way to a recording does not count against this version
  // and a later tick may try it again.
  EXPECT_EQ(f.updates->log, (std::vector<std::string>{"check", "may 2.0.0 at 1741168800", "download idle suppressed",
                                                      "abandoned"}));
}

TEST(IdleAutoUpdater, TheEnvironmentCanKeepItFromStarting) {
  struct Case {
    const char* value;  // nullptr: unset
    bool starts;
  };
  // " FALSE " shows that surrounding spaces and letter case are ignored. An empty value starts the
  // updater just as an unset one does.
  for (const Case& c : {Case{" FALSE ", false}, Case{"0", false}, Case{"yes", true}, Case{"", true}, Case{nullptr, true}}) {
    UpdaterFixture f;
    if (c.value) {
      ::setenv("ENABLE_AUTO_UPDATER", c.value, 1);
    } else {
      ::unsetenv("ENABLE_AUTO_UPDATER");
    }
    f.updater->start(f.updater, background::make_stop_flag(), std::make_shared<background::PowerStateService>());
    f.app.runtime().advance(0s);
    // The first tick logs "check" at once when the updater runs, so an empty log means that it did
    // not start.
    EXPECT_EQ(!f.updates->log.empty(), c.starts) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.app.logs().contains("Skipping auto updater"), !c.starts);
    ::unsetenv("ENABLE_AUTO_UPDATER");
  }
}

}  // namespace
}  // namespace palvren::services::background_services
