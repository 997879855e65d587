#include <gtest/gtest.h>

#include "telemetry/crash_detection.hpp"
#include "shell/app_core.hpp"
#include "app/run_loop.hpp"
#include "app_fixture.hpp"
#include "services/app_state/app_state.hpp"
#include "shared/bootstrap/initialization_state.hpp"

namespace palvren::app {
namespace {

using services::app_state::PersistedDesktopAppState;

std::optional<nlohmann::json> stored_json(PersistedDesktopAppState& state, const char* key) {
  auto value = state.get(key);
  if (!value) return std::nullopt;
  return nlohmann::json::parse(value->dump());
}

struct ReadyCase {
  const char* name;
  bool from_autostart;
  std::optional<nlohmann::json> suppress;  // stored "suppress_foreground_on_relaunch"
  bool with_app_state;
  bool with_init_state;
  bool shown;
  std::optional<nlohmann::json> suppress_after;
};

class ReadyTest : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyTest, FollowsTheReadyTable) {
  const ReadyCase& c = GetParam();
  palvren::testing::AppFixture fixture;
  std::vector<std::string> args = {"palvren_desktop"};
  if (c.from_autostart) args.emplace_back("--from-autostart");
  args.emplace_back("--full-app");
  if (c.suppress) {
    fixture.home.write_file(fixture.home.app_data_dir() / "app_state.json",
                            nlohmann::json{{kSuppressForegroundKey, *c.suppress}}.dump());
  }
  auto init = std::make_shared<shared::InitializationState>();
  auto detector = std::make_shared<crash_detection::CrashDetector>();
  auto core = fixture.run(
      fixture.builder(args),
      [&](shell::App& app) {
        if (c.with_app_state) app.manage(PersistedDesktopAppState::create(app));
        if (c.with_init_state) app.manage(init);
        app.manage(detector);
      },
      run_main_app);
  shell::App app(core);
  EXPECT_EQ(app.get_webview_window("main")->is_visible(), c.shown);
  EXPECT_EQ(app.get_webview_window("main")->is_focused(), c.shown);
  EXPECT_EQ(init->initialized(), std::optional<bool>(c.with_init_state));

  auto state = PersistedDesktopAppState::create(app);
  EXPECT_EQ(stored_json(*state, kSuppressForegroundKey), c.suppress_after);
  // Crash detection ran only with the store.
  EXPECT_EQ(state->get(crash_detection::kStateKey).has_value(), c.with_app_state);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadyTest,
    ::testing::Values(
        ReadyCase{"user_launch", false, std::nullopt, true, true, true, std::nullopt},
        ReadyCase{"login_item_launch", true, std::nullopt, true, true, false, std::nullopt},
        ReadyCase{"after_update", false, true, true, true, false, false},
        ReadyCase{"after_update_from_login_item", true, true, true, true, false, false},
        ReadyCase{"flag_as_text_is_not_set", false, "true", true, true, true, "true"},
        ReadyCase{"flag_false", false, false, true, true, true, false},
        ReadyCase{"no_app_state_store", false, true, false, true, true, true},
        ReadyCase{"no_initialization_state", false, std::nullopt, true, false, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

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
        run_main_app(app, event);
        if (event.kind == shell::RunEventKind::Ready) {
          during_run = stored_json(*app.state<PersistedDesktopAppState>(), crash_detection::kStateKey);
        }
      });
  EXPECT_TRUE(detector->previous_run_crashed());
  EXPECT_TRUE(detector->take_report());
  EXPECT_FALSE(detector->take_report());
  EXPECT_EQ(during_run, nlohmann::json("run_in_progress"));
  auto stored = fixture.home.read_file(fixture.home.app_data_dir() / "app_state.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(nlohmann::json::parse(*stored)[crash_detection::kStateKey], "clean_shutdown");
}

TEST(RunLoopTest, ReopenShowsTheMainWindowThatALoginItemLaunchKeptHidden) {
  palvren::testing::AppFixture fixture;
  bool reopened = false;
  auto b = fixture.builder({"palvren_desktop", "--from-autostart", "--full-app"});
  b.setup([](shell::App&) -> tl::expected<void, std::string> { return {}; });
  auto application = b.build();
  ASSERT_TRUE(application) << application.error();
  application->run([&](shell::App& app, const shell::RunEvent& event) {
    run_main_app(app, event);
    if (event.kind == shell::RunEventKind::Ready) {
      EXPECT_FALSE(app.get_webview_window("main")->is_visible());
      app.core().reopen();
    } else if (event.kind == shell::RunEventKind::Reopen) {
      reopened = true;
      // The show is posted; exit after it.
      (void)app.run_on_main_thread([app] { app.exit(0); });
    }
  });
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(application->handle().get_webview_window("main")->is_visible());
}

}  // namespace
}  // namespace palvren::app
