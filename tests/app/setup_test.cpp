#include <gtest/gtest.h>

#include <filesystem>

#include "apis/middleware/track_network_io.hpp"
#include "app/crash_detection.hpp"
#include "app/setup.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "app_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "diarization/remote_speaker.hpp"
#include "platform/power/power.hpp"
#include "services/app_state/app_state.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "services/session_identity/session_identity.hpp"
#include "services/statsig/statsig.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shared/bootstrap/initialization_state.hpp"
#include "support/event_recorder.hpp"

namespace palvren::app {
namespace {

namespace fs = std::filesystem;

SetupOptions test_options(std::vector<std::string>* spy) {
  SetupOptions options;
  services::statsig::StatsigClientOptions gates;
  gates.api_base = "http://127.0.0.1:1";  // refused at once
  gates.client_key = "client-test";
  options.feature_gate = gates;
  if (spy) options.spy = [spy](std::string_view step) { spy->emplace_back(step); };
  options.connectivity_probe_url = "https://127.0.0.1:1/generate_204";  // refused at once
  options.power = std::make_shared<platform::power::SimulatedPowerManagement>();
  return options;
}

TEST(SetupHookTest, RunsItsStepsInOrderAndRegistersEveryServiceThatExists) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> spy;
  Result result;
  auto core = fixture.run(fixture.builder(), [&](shell::App& app) { result = run_setup(app, test_options(&spy)); },
                          nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(spy, (std::vector<std::string>{
                     "activation policy", "InitializationState", "PersistedDesktopAppState", "CrashDetector",
                     "AuthManager", "NetworkBytesAccumulator", "middleware layers", "StatsigService",
                     "PalvrenApiClient", "NotificationService", "OnlineStatusService", "PowerStateService",
                     "SharedAuthRefresher", "uploads store", "ForcedUpdateBlocker", "PendingTranscriptionEnds", "AppSettingsService",
                     "MixpanelService", "LiveOtelService", "RemoteSpeaker", "MicMeetingPlatformHint",
                     "AccessibilityTrust", "SystemTrayManager",
                     "SessionIdentity", "recording state backup store", "OnlineStatusChecker", "init_user", "deep link handler", "auth-state listener",
                     "autostart default", "settings repairs", "macos setup", "hide main"}));

  shell::App app(core);
  EXPECT_NE(app.try_state<shared::InitializationState>(), nullptr);
  EXPECT_NE(app.try_state<services::app_state::PersistedDesktopAppState>(), nullptr);
  EXPECT_NE(app.try_state<crash_detection::CrashDetector>(), nullptr);
  EXPECT_NE(app.try_state<auth::AuthManager>(), nullptr);
  EXPECT_NE(app.try_state<apis::NetworkBytesAccumulator>(), nullptr);
  EXPECT_NE(app.try_state<services::statsig::StatsigService>(), nullptr);
  EXPECT_NE(app.try_state<services::palvren_api::PalvrenApiClient>(), nullptr);
  EXPECT_NE(app.try_state<shared::ForcedUpdateBlocker>(), nullptr);
  EXPECT_NE(app.try_state<audio::PendingTranscriptionEnds>(), nullptr);
  EXPECT_NE(app.try_state<shared::AppSettingsService>(), nullptr);
  EXPECT_NE(app.try_state<diarization::RemoteSpeaker>(), nullptr);
  EXPECT_NE(app.try_state<services::session_identity::SessionIdentity>(), nullptr);
  EXPECT_EQ(app.state<shell::plugins::http::HttpPluginState>()->layers().size(), 4u);
  EXPECT_FALSE(shared::get_app_initialization_state(app));

  // Regular activation policy, the main window hidden, the login item's
  // first-run default applied.
  const auto policies = fixture.backend->applied_activation_policies();
  ASSERT_FALSE(policies.empty());
  EXPECT_EQ(policies.front(), shell::ActivationPolicy::Regular);
  const auto ops = app.get_webview_window("main")->operations();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(ops.back().name, "hide");
  EXPECT_TRUE(fixture.login_item->enabled());
}

TEST(SetupHookTest, ARegistrationThatExistsKeepsItsFirstValue) {
  palvren::testing::AppFixture fixture;
  auto blocker = std::make_shared<shared::ForcedUpdateBlocker>();
  blocker->add_permit();
  Result result;
  auto core = fixture.run(fixture.builder(), [&](shell::App& app) {
    app.manage(blocker);
    result = run_setup(app, test_options(nullptr));
  }, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(shell::App(core).state<shared::ForcedUpdateBlocker>(), blocker);
}

TEST(SetupHookTest, WithoutAMainWindowTheHookStillSucceeds) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> spy;
  Result result;
  fixture.run(fixture.builder({"palvren_desktop", "--full-app"}, false),
              [&](shell::App& app) { result = run_setup(app, test_options(&spy)); }, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(spy.back(), "macos setup");
}

struct StoreCase {
  const char* name;
  const char* file;
  bool as_folder;  // a folder where the file should be: the store cannot be read
  std::optional<std::string> failure;
};

class SetupStoreTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(SetupStoreTest, OnlyAStoreThatCannotBeOpenedStopsTheStart) {
  const StoreCase& c = GetParam();
  palvren::testing::AppFixture fixture;
  const fs::path file = fixture.home.app_data_dir() / c.file;
  if (c.as_folder) {
    fs::create_directories(file / "inside");
  } else {
    fixture.home.write_file(file, "{not json at all");
  }
  Result result;
  fixture.run(fixture.builder(), [&](shell::App& app) { result = run_setup(app, test_options(nullptr)); }, nullptr);
  if (!c.failure) {
    ASSERT_TRUE(result) << result.error();
    bool quarantined = false;
    for (const auto& entry : fs::directory_iterator(fixture.home.app_data_dir())) {
      quarantined |= entry.path().filename().string().starts_with(std::string(c.file) + ".corrupt-");
    }
    EXPECT_TRUE(quarantined);
  } else {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(*c.failure)) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SetupStoreTest,
    ::testing::Values(StoreCase{"corrupt_uploads", "uploads.dat", false, std::nullopt},
                      StoreCase{"corrupt_backup", "recording_state_backup.dat", false, std::nullopt},
                      StoreCase{"unreadable_uploads", "uploads.dat", true, "failed to open uploads store"},
                      StoreCase{"unreadable_backup", "recording_state_backup.dat", true,
                                "failed to open recording state backup store"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvren::app
