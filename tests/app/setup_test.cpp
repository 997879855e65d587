/*
 * Runs the application's set-up hook, run_setup, in a fixture application and checks which
 * services it registers, in what order, and which failures stop the start. Two channels make the
 * order visible: an observer on the registry sees each registered type, and a spy in the options
 * receives the names of the steps. A table of rows is the reference for the first, and the tests
 * compare positions in the recorded list for the second. The remaining tests cover services
 * registered beforehand, a start without a main window, and damaged or unreadable stores.
 */
#include <gtest/gtest.h>

#include "macos/shell/title_bar.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <typeindex>

#include "services/background/manager.hpp"
#include "services/background/power_monitor.hpp"
#include "services/focus/app_focus_tracker.hpp"
#include "macos/shell/window_events.hpp"
#include "apis/middleware/track_network_io.hpp"
#include "telemetry/crash_detection.hpp"
#include "recording/permissions_state.hpp"
#include "recording_orchestration/backup.hpp"
#include "recording_orchestration/flow_app.hpp"
#include "recording_orchestration/orchestrator.hpp"
#include "recording_orchestration/permissions/permissions_service.hpp"
#include "recording_orchestration/steps/currently_recording.hpp"
#include "recording_orchestration/steps/request_permissions.hpp"
#include "recording_orchestration/steps/save_recording.hpp"
#include "recording_orchestration/steps/starting_recording.hpp"
#include "app/setup.hpp"
#include "audio/pending_transcription_ends/pending_transcription_ends.hpp"
#include "app_fixture.hpp"
#include "auth/auth_api.hpp"
#include "auth/auth_manager.hpp"
#include "diarization/remote_speaker.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "meeting_detector/meeting_detector_manager.hpp"
#include "mixpanel/mixpanel.hpp"
#include "notifications/notification_service.hpp"
#include "platform/accessibility/accessibility.hpp"
#include "platform/power/power.hpp"
#include "services/background/background_service.hpp"
#include "services/background/power_monitor.hpp"
#include "services/online_status/online_status.hpp"
#include "telemetry/otel.hpp"
#include "services/toolbar/toolbar.hpp"
#include "tray/system_tray.hpp"
#include "recording/recording_manager.hpp"
#include "services/app_state/app_state.hpp"
#include "services/frame_uploader/frame_uploader.hpp"
#include "recording/permissions_state.hpp"
#include "services/palvren_api/auth_refresh.hpp"
#include "services/palvren_api/palvren_api_client.hpp"
#include "services/palvren_api/session_api.hpp"
#include "services/session_identity/session_identity.hpp"
#include "services/statsig/statsig.hpp"
#include "shared/app_settings.hpp"
#include "shared/bootstrap/forced_update_blocker.hpp"
#include "shared/bootstrap/initialization_state.hpp"
#include "shell/app_core.hpp"
#include "recording/platform_recorder.hpp"
#include "recording/recording_manager.hpp"
#include "support/event_recorder.hpp"
#include "upload_queue/stored_upload_queue.hpp"

namespace palvren::app {
namespace {

namespace fs = std::filesystem;

// Options that keep the hook away from real servers and from the machine's power management. The
// spy may be null, in which case no steps are recorded; otherwise the vector must outlive the
// hook, because the callback keeps only the pointer.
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

// Turns a type into readable text for failure messages and for the name comparison in
// is_private_cell. If demangling fails, the raw name is used instead.
std::string type_name(std::type_index type) {
  int status = 0;
  char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : type.name();
  // The demangler allocates its result with malloc, so it is released with free; a null pointer is
  // fine here.
  std::free(raw);
  return name;
}

// One registration row of the set-up hook: its place in the order and every
// type it registers (a service may also be registered as the interfaces
// that other code looks up).
struct Row {
  const char* row;
  // The order inside a row counts too, as the list is compared type by type. The first entry is
  // the one looked up after the run.
  std::vector<std::type_index> types;
};

// The registrations of the set-up hook in their required order. Rows of
// services this build does not have yet are left out: when a service lands,
// add its line at its place.
const std::vector<Row>& registration_rows() {
  namespace api = services::palvren_api;
  // To add a service, put its row where the hook registers it. A type belongs in one row only,
  // because row_of stops at the first match. The numbers in the labels are text for the reader;
  // the position in this list is what is compared.
  static const std::vector<Row> rows = {
      // setup_dependencies
      {"dependencies 1 InitializationState", {typeid(shared::InitializationState)}},
      {"dependencies 2 PersistedDesktopAppState", {typeid(services::app_state::PersistedDesktopAppState)}},
      {"dependencies 3 CrashDetector", {typeid(crash_detection::CrashDetector)}},
      {"dependencies 4 AuthManager", {typeid(auth::AuthManager)}},
      {"dependencies 5 NetworkBytesAccumulator", {typeid(apis::NetworkBytesAccumulator)}},
      {"dependencies 6 StatsigService", {typeid(services::statsig::StatsigService)}},
      {"dependencies 7 PalvrenApiClient",
       {typeid(api::PalvrenApiClient), typeid(auth::CurrentUserApi), typeid(auth::AuthTokenApi),
        typeid(api::SessionApiCalls)}},
      {"dependencies 8 NotificationService", {typeid(notifications::NotificationService)}},
      {"dependencies 9 OnlineStatusService",
       {typeid(services::online_status::OnlineStatusService), typeid(services::online_status::ManageOnlineStatus)}},
      {"dependencies 10 PowerStateService",
       {typeid(platform::power::PowerManagement), typeid(services::background::PowerMonitor),
        typeid(services::background::PowerStateService)}},
      {"dependencies 11 MixpanelEventQueue", {typeid(mixpanel::MixpanelEventQueue)}},
      {"dependencies 12 PersistentUploadQueue",
       {typeid(upload_queue::PersistentUploadQueue), typeid(upload_queue::StoredUploadQueue)}},
      {"dependencies 13 AppFocusTracker", {typeid(services::focus::AppFocusTracker), typeid(macos::WindowFocusHook)}},
      {"dependencies 14 ForcedUpdateBlocker", {typeid(shared::ForcedUpdateBlocker)}},
      {"dependencies 15 PendingTranscriptionEnds", {typeid(audio::PendingTranscriptionEnds)}},
      {"dependencies 16 ToolbarDismissal", {typeid(services::toolbar::ToolbarDismissal)}},
      {"dependencies 17 ToolbarLayoutState", {typeid(services::toolbar::ToolbarLayoutState)}},
      {"dependencies 18 AppSettingsService", {typeid(shared::AppSettingsService)}},
      {"dependencies 19 MixpanelService", {typeid(shared::UsageEventTracker), typeid(mixpanel::MixpanelService)}},
      {"dependencies 20 LiveOtelService", {typeid(telemetry::OtelService), typeid(telemetry::LiveOtelService)}},
      {"dependencies 21 RemoteSpeaker", {typeid(diarization::RemoteSpeaker)}},
      {"dependencies 22 MicMeetingPlatformHint", {typeid(meeting_detection::MicMeetingPlatformHint)}},
      {"dependencies 23 AuthTokenRefresher", {typeid(api::AuthRefresher), typeid(auth::OngoingRefreshWaiter)}},
      // setup_platform_dependencies
      {"platform 1 MacosPlatformRecorder", {typeid(recording::PlatformRecorder)}},
      {"platform 2 ManagedPermissionsState", {typeid(permissions::ManagePermissionsState)}},
      {"platform 3 PermissionsService", {typeid(permissions::PermissionsService)}},
      {"platform 4 AccessibilityTrust", {typeid(platform::accessibility::AccessibilityTrust)}},
      {"platform 5 RecordingManager",
       {typeid(recording::RecordingManager), typeid(recording::RecordingService),
        typeid(recording::CurrentRecordingProbe), typeid(desktop::CaptureStateWatch)}},
      {"platform 6 SystemTrayManager", {typeid(tray::SystemTrayManager)}},
      // setup_frame_uploader
      {"frame uploader 2 SessionIdentity",
       {typeid(services::session_identity::SessionIdentity),
        typeid(services::session_identity::ManageSessionCreation)}},
      {"frame uploader 3 FrameUploader",
       {typeid(services::frame_uploader::FrameUploader), typeid(services::FrameUploader)}},
      // setup_recording_orchestrator
      {"orchestrator recording state backup store", {typeid(recording::orchestration::ManageRecordingStateBackup)}},
      {"orchestrator RequestPermissionsManager", {typeid(recording::steps::request_permissions::RequestPermissionsManager)}},
      {"orchestrator StartingRecordingManager", {typeid(recording::steps::starting_recording::StartingRecordingManager)}},
      {"orchestrator CurrentlyRecordingManager",
       {typeid(recording::steps::currently_recording::CurrentlyRecordingManager)}},
      {"orchestrator SaveRecordingManager", {typeid(recording::steps::save_recording::SaveRecordingManager)}},
      {"orchestrator OrchestrateRecordingFlow", {typeid(recording::orchestration::OrchestrateRecordingFlow)}},
      // setup_common: meeting detection, run by the background services' manager, registered before the user loads
      {"common MeetingDetectorManager", {typeid(meeting_detector::MeetingDetectorManager)}},
      {"common BackgroundServiceManager", {typeid(services::background::BackgroundServiceManager)}},
      // macos setup: the main window's title bar
      {"macos NativeTitleBar", {typeid(macos::title_bar::NativeTitleBar)}},
  };
  return rows;
}

// Cells that a service registers for itself on first use, wherever that
// happens to be; they are no rows of their own.
bool is_private_cell(const std::string& name) {
  // Compared by name because types in another file's anonymous namespace cannot be named here for
  // a typeid. The text has to match the demangled form exactly, so renaming or moving one of these
  // types needs a change here, or it turns up as "not a row".
  return name == "palvren::shared::settings_detail::SettingsStoreCell" ||
         name == "palvren::services::toolbar::(anonymous namespace)::ToolbarPanelSlots" ||
         name == "palvren::notifications::(anonymous namespace)::PanelShownSignal" ||
         name == "palvren::macos::title_bar::TitleBarState";
}

// "<row>: <type>" for every type of the rows, in order.
std::vector<std::string> expected_registrations() {
  // Flattens the rows, so a service with two interfaces gives three entries in a row. An entry
  // looks like "dependencies 1 InitializationState: palvren::shared::InitializationState".
  std::vector<std::string> out;
  for (const Row& row : registration_rows()) {
    for (const auto& type : row.types) out.push_back(std::string(row.row) + ": " + type_name(type));
  }
  return out;
}

// Gives a registered type the same text as expected_registrations does, so the two lists can be
// compared directly.
std::string row_of(std::type_index type) {
  for (const Row& row : registration_rows()) {
    for (const auto& t : row.types) {
      if (t == type) return std::string(row.row) + ": " + type_name(type);
    }
  }
  // An unlisted type still yields an entry, so a service registered without a row fails the
  // comparison and is named in the output.
  return "not a row: " + type_name(type);
}

TEST(SetupHookTest, RegistersTheServicesInTheRowOrder) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> registered;
  // Stays empty if the API client is not registered at all, which then fails the comparison with
  // 4.
  std::optional<std::size_t> layers_before_api_client;
  Result result;
  auto core = fixture.run(fixture.builder(), [&](shell::App& app) {
    // Installed before the hook runs, so the very first registration is seen. It holds references
    // to this test's locals and is therefore removed as soon as the hook returns.
    app.core().set_manage_observer([&](std::type_index type, bool stored) {
      const std::string name = type_name(type);
      if (is_private_cell(name)) return;
      // A type registered a second time appears as "refused ...", which matches no expected entry,
      // so double registration fails the test.
      registered.push_back((stored ? "" : "refused ") + row_of(type));
      // The count is taken at the moment of registration. After the hook it would no longer tell
      // whether the layers came before or after the client.
      if (type == typeid(services::palvren_api::PalvrenApiClient)) {
        layers_before_api_client = app.state<shell::plugins::http::HttpPluginState>()->layers().size();
      }
    });
    result = run_setup(app, test_options(nullptr));
    // Without this, types registered later in the run would be added to the list and the observer
    // would outlive what it refers to.
    app.core().set_manage_observer(nullptr);
  }, nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(registered, expected_registrations());
  // The four middleware layers exist before the API client is built.
  EXPECT_EQ(layers_before_api_client, 4u);

  shell::App app(core);
  for (const Row& row : registration_rows()) {
    // One lookup per row is enough, since the comparison above has already covered the further
    // types of the row.
    EXPECT_NE(app.core().try_state(row.types.front()), nullptr) << row.row;
  }
  // The hook registers the initialisation state but does not finish it; that falls to the Ready
  // event, and no event handler is passed here.
  EXPECT_FALSE(shared::get_app_initialization_state(app));

  // Regular activation policy, the main window hidden, the login item's
  // first-run default applied.
  const auto policies = fixture.backend->applied_activation_policies();
  ASSERT_FALSE(policies.empty());
  EXPECT_EQ(policies.front(), shell::ActivationPolicy::Regular);
  const auto ops = app.get_webview_window("main")->operations();
  ASSERT_FALSE(ops.empty());
  // Only the last operation matters: whatever set-up did to the window before, it ends hidden.
  EXPECT_EQ(ops.back().name, "hide");
  EXPECT_TRUE(fixture.login_item->enabled());
}

// Reads the title bar after the run, because part of its set-up is posted to the main loop and has
// not happened yet when run_setup returns.
TEST(SetupHookTest, TheTitleBarOfTheMainWindowHidesItsTitleAndIsObserved) {
  palvren::testing::AppFixture fixture;
  Result result;
  auto core = fixture.run(fixture.builder(), [&](shell::App& app) { result = run_setup(app, test_options(nullptr)); },
                          nullptr);
  ASSERT_TRUE(result) << result.error();
  using macos::title_bar::Notification;
  auto bar = shell::App(core).try_state<macos::title_bar::NativeTitleBar>();
  ASSERT_NE(bar, nullptr);
  // The main window's size (the fixture's default 800 x 600).
  EXPECT_EQ(bar->window_frame_height(), 600);
  // The jobs set-up posted last ran on the main loop: the title is hidden and
  // the full-screen observers are in place (no inset is configured here, so
  // no frame observer).
  EXPECT_FALSE(bar->title_visible());
  EXPECT_EQ(bar->observer_count(Notification::WillEnterFullScreen), 1u);
  EXPECT_EQ(bar->observer_count(Notification::WillExitFullScreen), 1u);
  EXPECT_EQ(bar->observer_count(Notification::DidExitFullScreen), 1u);
  EXPECT_EQ(bar->observer_count(Notification::FrameDidChange), 0u);
}

// Pins the registry's rule that the other tests rely on: the first value of a type wins, and a
// later one is refused without an error but is still reported to the observer.
TEST(SetupHookTest, TheRegistryReportsEveryRegistrationAndKeepsTheFirstValue) {
  palvren::testing::AppFixture fixture;
  auto first = std::make_shared<shared::ForcedUpdateBlocker>();
  std::vector<std::pair<std::type_index, bool>> seen;
  bool second_stored = true;
  fixture.run(fixture.builder(), [&](shell::App& app) {
    app.core().set_manage_observer([&](std::type_index type, bool stored) { seen.emplace_back(type, stored); });
    EXPECT_TRUE(app.manage(first));
    // The return value is the caller's only sign that its object was not taken.
    second_stored = app.manage(std::make_shared<shared::ForcedUpdateBlocker>());
    app.core().set_manage_observer(nullptr);
    // A different type on purpose: if the observer were still active, a third entry would show up
    // in seen.
    app.manage(std::make_shared<diarization::RemoteSpeaker>());  // no observer any more
    EXPECT_EQ(app.state<shared::ForcedUpdateBlocker>(), first);
  }, nullptr);
  EXPECT_FALSE(second_stored);
  const std::vector<std::pair<std::type_index, bool>> expected = {
      {typeid(shared::ForcedUpdateBlocker), true}, {typeid(shared::ForcedUpdateBlocker), false}};
  EXPECT_EQ(seen, expected);
}

// The hook meets a type that is already registered. It has to go on without an error and leave the
// earlier object in place, which is what lets a test put its own service in before the hook runs.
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
  // Compares pointers, so an equal but newly made blocker would not pass.
  EXPECT_EQ(shell::App(core).state<shared::ForcedUpdateBlocker>(), blocker);
}

TEST(SetupHookTest, WithoutAMainWindowTheHookStillSucceeds) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> spy;
  Result result;
  // The false argument leaves out the main window.
  fixture.run(fixture.builder({"palvren_desktop", "--full-app"}, false),
              [&](shell::App& app) { result = run_setup(app, test_options(&spy)); }, nullptr);
  ASSERT_TRUE(result) << result.error();
  // The last step was reached, so the hook did not merely return early with success.
  EXPECT_EQ(spy.back(), "macos setup");
}

// Checks the relative order of a few steps instead of the whole list, so unrelated steps can be
// added between them without touching this test.
TEST(SetupHookTest, TheBackgroundServicesStartBeforeTheUserLoadsAndSleepIsHeardAfterTheListeners) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> spy;
  Result result;
  fixture.run(fixture.builder(), [&](shell::App& app) { result = run_setup(app, test_options(&spy)); }, nullptr);
  ASSERT_TRUE(result) << result.error();
  // Gives the first occurrence, or end() when the step was not recorded. Later positions compare
  // greater, so EXPECT_LT reads as "happens before".
  auto at = [&](const char* name) { return std::find(spy.begin(), spy.end(), name); };
  // A step that is missing would sit at end() and so count as later than all others; this makes
  // sure that init_user really ran before it is used as an upper bound.
  ASSERT_NE(at("init_user"), spy.end());
  EXPECT_LT(at("BackgroundServiceManager"), at("start_always_run_services"));
  EXPECT_LT(at("start_always_run_services"), at("auth-state listener of the background services"));
  EXPECT_LT(at("auth-state listener of the background services"), at("init_user"));
  EXPECT_LT(at("open main window proxy listener"), at("power event listeners"));
  EXPECT_LT(at("power event listeners"), at("auth-state listener"));
  // The twelve services in list order (two join with their subsystems).
  std::vector<std::string> services;
  // Walks the recorded steps, not the names, so the result keeps the order in which they happened.
  // A service recorded twice would also appear twice and fail the comparison.
  for (const auto& s : spy) {
    for (const char* name : {"AudioInputWatcher", "AuthTokenRefresher", "CalendarEventMonitor", "OnlineStatusChecker",
                             "OtelFlusher", "MixpanelQueueConsumer", "ReportReadyChecker", "ResourceMonitor",
                             "UploadQueueOrchestrator", "IdleAutoUpdater"}) {
      if (s == name) services.push_back(s);
    }
  }
  EXPECT_EQ(services, (std::vector<std::string>{"AudioInputWatcher", "AuthTokenRefresher", "CalendarEventMonitor",
                                                "OnlineStatusChecker", "OtelFlusher", "MixpanelQueueConsumer",
                                                "ReportReadyChecker", "ResourceMonitor", "UploadQueueOrchestrator",
                                                "IdleAutoUpdater"}));
}

// Set-up has to place the uploader directly after the session identity, with no step between them,
// and record its tick before the autostart default.
TEST(SetupHookTest, TheFrameUploaderFollowsSessionIdentityAndMakesItsFolder) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> spy;
  Result result;
  fixture.run(fixture.builder(), [&](shell::App& app) { result = run_setup(app, test_options(&spy)); }, nullptr);
  ASSERT_TRUE(result) << result.error();
  const auto identity = std::find(spy.begin(), spy.end(), "SessionIdentity");
  ASSERT_NE(identity, spy.end());
  // Guards the read of the next element below, in case the identity was the last step.
  ASSERT_NE(identity + 1, spy.end());
  EXPECT_EQ(*(identity + 1), "FrameUploader");
  const auto tick = std::find(spy.begin(), spy.end(), "frame uploader tick");
  ASSERT_NE(tick, spy.end());
  EXPECT_LT(tick, std::find(spy.begin(), spy.end(), "autostart default"));
  // The folder is there after set-up alone; no frame had to be uploaded first.
  EXPECT_TRUE(fs::is_directory(fixture.home.app_data_dir() / "AudioFrames" / "users"));
}

// Follows the steps from the permission metrics to the flow that joins the four recording
// managers, with a scripted recorder in place of the platform's own.
TEST(SetupHookTest, WithAPlatformRecorderThePermissionsAndTheRecordingFlowAreSetUpInOrder) {
  palvren::testing::AppFixture fixture;
  std::vector<std::string> spy;
  Result result;
  fixture.run(fixture.builder(), [&](shell::App& app) {
    // The type is spelled out so that the object is filed under the interface. Without it the
    // registry would use the concrete type, and the hook's own recorder would be registered beside
    // it. It has to happen before run_setup, because the first value stays.
    app.manage<recording::PlatformRecorder>(std::make_shared<recording::orchestration::testing::ScriptedPlatform>());
    result = run_setup(app, test_options(&spy));
  }, nullptr);
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> seen;
  // The same filter as for the background services: steps not named here are skipped, and the
  // recorded order is kept.
  for (const auto& s : spy) {
    for (const char* name : {"ShellPermissionFunnelMetrics", "PermissionsService", "RecordingManager",
                             "RequestPermissionsManager", "StartingRecordingManager", "CurrentlyRecordingManager",
                             "SaveRecordingManager", "OrchestrateRecordingFlow"}) {
      if (s == name) seen.push_back(s);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ShellPermissionFunnelMetrics", "PermissionsService", "RecordingManager",
                                            "RequestPermissionsManager", "StartingRecordingManager",
                                            "CurrentlyRecordingManager", "SaveRecordingManager",
                                            "OrchestrateRecordingFlow"}));
}

// One damaged store and what set-up should make of it.
struct StoreCase {
  const char* name;
  const char* file;
  bool as_folder;  // a folder where the file should be: the store cannot be read
  // The beginning of the expected error. Empty means that set-up succeeds and the bad file is
  // moved aside.
  std::optional<std::string> failure;
};

class SetupStoreTest : public ::testing::TestWithParam<StoreCase> {};

// Bad content and an unreadable path are treated differently: the first costs only the old data
// and the start goes on, the second ends set-up with an error that names the store.
TEST_P(SetupStoreTest, OnlyAStoreThatCannotBeOpenedStopsTheStart) {
  const StoreCase& c = GetParam();
  palvren::testing::AppFixture fixture;
  const fs::path file = fixture.home.app_data_dir() / c.file;
  if (c.as_folder) {
    // Makes the file's own path a folder, and one that is not empty.
    fs::create_directories(file / "inside");
  } else {
    // The file can be read but not parsed, which is the case that leads to quarantine.
    fixture.home.write_file(file, "{not json at all");
  }
  Result result;
  fixture.run(fixture.builder(), [&](shell::App& app) { result = run_setup(app, test_options(nullptr)); }, nullptr);
  if (!c.failure) {
    ASSERT_TRUE(result) << result.error();
    // The quarantined copy stays in the same folder under a name such as "uploads.dat.corrupt-"
    // plus a suffix that the test does not know, so the folder is searched by prefix.
    bool quarantined = false;
    for (const auto& entry : fs::directory_iterator(fixture.home.app_data_dir())) {
      quarantined |= entry.path().filename().string().starts_with(std::string(c.file) + ".corrupt-");
    }
    EXPECT_TRUE(quarantined);
  } else {
    ASSERT_FALSE(result);
    // Only the prefix is compared, because the rest of the message may carry details that differ
    // between systems.
    EXPECT_TRUE(result.error().starts_with(*c.failure)) << result.error();
  }
}

// Each of the two stores appears once per kind of damage, so a change to how one of them is opened
// cannot hide behind the other.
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
