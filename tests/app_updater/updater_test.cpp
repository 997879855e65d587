// The signed updater: packages signed in the test with the minisign tool (a
// fresh key pair per run) served by a loopback manifest, the safe unpacking,
// the restore flags, the manifest choice and the idle back-off.
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "app/update_check.hpp"
#include "app/updater_plugin.hpp"
#include "app_updater/minisign.hpp"
#include "app_updater/update_fixture.hpp"
#include "app_updater/package.hpp"
#include "app_updater/signed_updates.hpp"
#include "app_updater/updater.hpp"
#include "palvren/deployment_settings.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "services/app_state/app_state.hpp"
#include "services/background_services/idle_auto_updater.hpp"
#include "services/focus/app_focus_tracker.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren {
namespace {

namespace fs = std::filesystem;
using namespace app_updater;
using palvren::testing::Response;
using telemetry_testing::HeadlessApp;
using telemetry_testing::ScopedLogCapture;
using namespace update_fixture;
using namespace update_tests;

// The idle updater over the update service the updater plugin's set-up
// registers (not a stand-in), on the loopback manifest and package.
class IdleInstalls : public SignedUpdates {
 public:
  void SetUp() override {
    SignedUpdates::SetUp();
    auto plugin = app::make_updater_plugin();
    ASSERT_TRUE(plugin->setup(app_));
    // The preset the plugin made, pointed at this test's manifest, key and
    // install root.
    auto& settings = app_.state<UpdaterPreset>()->settings;
    settings.endpoints = {server_.url("/latest.json")};
    settings.public_key = signer_.public_key_base64();
    settings.current_version = "1.44.0";
    settings.executable = root_ / "palvren_desktop";
    settings.restart = [this] { ++restarts_; };
    services::background_services::IdleAutoUpdaterDeps deps;
    deps.focus = std::make_shared<services::focus::AppFocusTracker>(app_.runtime().clock().now() - std::chrono::hours(1));
    deps.visible = [this] { return shown_.load(); };
    deps.unix_now = [] { return std::int64_t{1'741'168'800}; };
    updater_ = std::make_shared<services::background_services::IdleAutoUpdater>(app_, std::move(deps));
  }
  void tick() { app_.runtime().block_on(updater_->tick()); }
  std::optional<IdleUpdateBackoff> backoff() const {
    auto value = store_->get(kIdleUpdateBackoff);
    return value ? read_backoff(*value) : std::nullopt;
  }

  std::atomic<bool> shown_{false};
  std::shared_ptr<services::background_services::IdleAutoUpdater> updater_;
};

TEST_F(IdleInstalls, AWindowShownDuringTheDownloadCallsTheInstallOffWithoutBackOff) {
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  // The user comes back while the package downloads.
  server_.on("GET", "/pkg.zip", [this, bytes](const palvren::testing::Request&) {
    shown_ = true;
    return Response::bytes(bytes, "application/zip");
  });
  ScopedLogCapture logs;
  tick();
  EXPECT_EQ(logs->count("detected app is idle -- installing update and restarting app"), 1u);
  EXPECT_EQ(logs->count("app is no longer idle -- update install abandoned"), 1u);
  EXPECT_EQ(server_.request_count("/pkg.zip"), 1u);
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.44.0");
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_FALSE(fs::exists(download_dir_for(root_)));
  EXPECT_FALSE(backoff());
  EXPECT_FALSE(store_->get(kForcedUpdateRestorePending));
  EXPECT_FALSE(store_->get(kSuppressForegroundOnRelaunch));
  EXPECT_EQ(logs->count("desktop_update_failed"), 0u);
  // An idle tick is no start-up.
  EXPECT_EQ(logs->count("Checking for updates on startup..."), 0u);
}

TEST_F(IdleInstalls, OnlyAFailedDownloadOrInstallBacksOffAndTheRestartKeepsTheWindowBack) {
  // The second manifest check (the install's own) fails: no back-off.
  const std::string bytes = package("1.45.0");
  const std::string signature = signer_.sign(bytes);
  serve("1.45.0", bytes, signature);
  nlohmann::json manifest = {{"version", "1.45.0"},
                             {"notes", "n"},
                             {"pub_date", "2026-12-15T00:00:00Z"},
                             {"platforms", {{kPlatformKey, {{"url", server_.url("/pkg.zip")}, {"signature", signature}}}}}};
  server_.on_sequence("GET", "/latest.json", {Response::json(manifest.dump()), Response::status_only(500)});
  tick();
  EXPECT_EQ(server_.request_count("/pkg.zip"), 0u);
  EXPECT_FALSE(backoff());

  // A download that fails verification backs off from the tick's start.
  serve("1.45.0", bytes, signature, false, bytes.size() / 2);
  tick();
  auto record = backoff();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "1.45.0");
  EXPECT_EQ(record->failed_attempts, 1u);
  EXPECT_EQ(record->next_attempt_at, std::optional<std::int64_t>(1'741'168'800 + 300));

  // Another version installs; the restarted application keeps its main
  // window back.
  const std::string next = package("1.46.0");
  serve("1.46.0", next, signer_.sign(next));
  tick();
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.46.0");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(flag_is_set(*store_, kSuppressForegroundOnRelaunch));
  EXPECT_TRUE(flag_is_set(*store_, kForcedUpdateRestorePending));
}

TEST_F(IdleInstalls, ChecksOnManyThreadsShareTheLastFoundUpdateSafely) {
  // The status item's check and the idle tick's run on different runtime
  // threads against the one registered service.
  HeadlessApp threaded{4, [] {
                         std::vector<std::unique_ptr<shell::Plugin>> plugins;
                         plugins.push_back(app::make_updater_plugin());
                         return plugins;
                       }()};
  shell::App app = threaded.app();
  app.manage<services::app_state::AppState>(std::make_shared<MemoryAppState>());
  auto& settings = app.state<UpdaterPreset>()->settings;
  settings.endpoints = {server_.url("/latest.json")};
  settings.public_key = signer_.public_key_base64();
  settings.current_version = "1.44.0";
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  auto service = app.state<app::UpdateService>();
  std::vector<rt::JoinHandle<bool>> runs;
  for (int i = 0; i < 16; ++i) {
    runs.push_back(app.runtime().spawn([](std::shared_ptr<app::UpdateService> service, shell::App app,
                                          bool check) -> rt::Task<bool> {
      if (check) {
        auto checking = service->available_update_version(app);
        auto found = co_await std::move(checking);
        co_return found && *found && (*found)->new_version == "1.45.0";
      }
      // A build tree: the install is refused once the checked update is read.
      auto installing = service->download_and_install_update(app, {"1.44.0", "1.45.0"}, "tray");
      auto installed = co_await std::move(installing);
      co_return !installed;
    }(service, app, i % 2 == 0)));
  }
  for (auto& run : runs) {
    auto answered = run.wait();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
  }
}

// The status item and the idle tick ask often; an updater that cannot be built
// (here: no app-state store) answers "no update" without a word in the log.
TEST(UpdateService, AnUnavailableUpdaterAnswersNothingAndLogsNothing) {
  HeadlessApp fixture{1, [] {
                        std::vector<std::unique_ptr<shell::Plugin>> plugins;
                        plugins.push_back(app::make_updater_plugin());
                        return plugins;
                      }()};
  shell::App app = fixture.app();
  auto service = app.state<app::UpdateService>();
  ScopedLogCapture logs;
  for (int i = 0; i < 3; ++i) {
    auto found = app.runtime().block_on(service->available_update_version(app));
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
  }
  EXPECT_EQ(logs->count("Updater not available"), 0u);
  EXPECT_EQ(logs->count("app_updater"), 0u) << logs->all();
}

TEST(IdleBackoff, DoublesUpToFiveFailuresThenGivesUpUntilAnotherVersion) {
  MemoryAppState store;
  const std::int64_t now = 1'000'000;
  EXPECT_TRUE(should_attempt_idle_update(store, "1.45.0", now));
  const std::vector<std::optional<std::int64_t>> next = {now + 300, now + 600, now + 1200, now + 2400, now + 4800,
                                                          std::nullopt};
  for (std::size_t i = 0; i < next.size(); ++i) {
    record_idle_update_failure(store, "1.45.0", now);
    auto record = read_backoff(*store.get(kIdleUpdateBackoff));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->failed_attempts, i + 1);
    EXPECT_EQ(record->next_attempt_at, next[i]) << i;
  }
  EXPECT_FALSE(should_attempt_idle_update(store, "1.45.0", now + 1'000'000));
  EXPECT_TRUE(should_attempt_idle_update(store, "1.46.0", now));
  record_idle_update_failure(store, "1.46.0", now);
  EXPECT_EQ(read_backoff(*store.get(kIdleUpdateBackoff))->failed_attempts, 1u);
  EXPECT_FALSE(should_attempt_idle_update(store, "1.46.0", now + 299));
  EXPECT_TRUE(should_attempt_idle_update(store, "1.46.0", now + 300));  // equal: allowed
  // The array form reads too; anything else counts as no record.
  EXPECT_TRUE(read_backoff(nlohmann::ordered_json::array({"1.0.0", 2, nullptr})));
  EXPECT_FALSE(read_backoff(nlohmann::ordered_json{{"version", "1.0.0"}}));
}

TEST(UpdaterManifest, StaffAddressesGetTheInternalManifest) {
  const std::string domain = config::CONFIG->company_mail_domain;
  std::string upper = domain;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::optional<std::string> email;
    bool internal;
  };
  for (const Row& row : {Row{"  Dev@" + upper + "  ", true}, Row{"dev@" + domain + ".other", false},
                         Row{"dev@other.test", false}, Row{std::nullopt, false}, Row{"dev@x" + domain, false}}) {
    EXPECT_EQ(is_internal_address(row.email, domain), row.internal) << row.email.value_or("(none)");
  }
  MemoryAppState store;
  record_updater_manifest(store, std::nullopt);
  EXPECT_FALSE(store.get(kUseInternalManifest));  // absent and false: nothing written
  record_updater_manifest(store, "dev@" + domain);
  EXPECT_EQ(store.get(kUseInternalManifest), nlohmann::ordered_json(true));
  record_updater_manifest(store, std::nullopt);
  EXPECT_EQ(store.get(kUseInternalManifest), nlohmann::ordered_json(false));
  store.set(kUseInternalManifest, "true");
  EXPECT_FALSE(flag_is_set(store, kUseInternalManifest));  // a string is not the flag
}

TEST(UpdateDownload, ProgressLinesAtEveryTenPercent) {
  struct Row {
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<std::uint32_t> logged;
  };
  for (const Row& row : {Row{std::vector<std::size_t>(10, 100), 1000, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
                         Row{{1, 99, 900}, 1000, {0, 10, 100}}, Row{{500, 500}, std::nullopt, {}}}) {
    DownloadProgress progress;
    std::vector<std::uint32_t> logged;
    for (auto chunk : row.chunks) {
      if (auto percent = progress.add(chunk, row.total)) logged.push_back(*percent);
    }
    EXPECT_EQ(logged, row.logged);
  }
}

}  // namespace
}  // namespace palvren
