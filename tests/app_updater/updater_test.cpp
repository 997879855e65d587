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

class MemoryAppState final : public services::app_state::AppState {
 public:
  std::optional<services::app_state::Value> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  tl::expected<void, std::string> set(std::string_view key, services::app_state::Value value) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return tl::unexpected(std::string("disk full"));
    values_[std::string(key)] = std::move(value);
    return {};
  }
  bool fail_writes = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, services::app_state::Value> values_;
};

TEST(Minisign, BothSignatureFormsVerifyAndAnyChangeFails) {
  palvren::testing::TempHome home;
  Signer signer(home.path() / "keys");
  Signer other(home.path() / "other");
  auto key = parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    const std::string message = "package bytes";
    auto signature = base64_decode(signer.sign(message, legacy));
    ASSERT_TRUE(signature);
    // The tool's two forms: "Ed" over the file, "ED" over its BLAKE2b-512 hash.
    const auto line = signature->substr(signature->find('\n') + 1, signature->find('\n', signature->find('\n') + 1) - signature->find('\n') - 1);
    EXPECT_EQ(base64_decode(line)->substr(0, 2), legacy ? "Ed" : "ED");
    EXPECT_TRUE(verify_minisign(*key, message, *signature)) << legacy;
    EXPECT_FALSE(verify_minisign(*key, "package bytez", *signature)) << legacy;
    // A changed trusted comment breaks the global signature.
    std::string forged = *signature;
    forged.replace(forged.find("palvren test"), 12, "palvren tesT");
    EXPECT_FALSE(verify_minisign(*key, message, forged)) << legacy;
    auto foreign = base64_decode(other.sign(message, legacy));
    EXPECT_EQ(verify_minisign(*key, message, *foreign).error(), "the signature was made with another key");
    // The same checks on a file, read from disk.
    const fs::path file = home.path() / "package.bin";
    write_file(file, message);
    EXPECT_TRUE(verify_minisign_file(*key, file, *signature)) << legacy;
    write_file(file, "package bytez");
    EXPECT_FALSE(verify_minisign_file(*key, file, *signature)) << legacy;
    EXPECT_FALSE(verify_minisign_file(*key, home.path() / "missing", *signature)) << legacy;
  }
}

TEST(UpdatePackage, UnpacksOnlyPlainFilesAndFoldersInside) {
  palvren::testing::TempHome home;
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"plain", {{"bin/", "", S_IFDIR | 0755}, {"bin/palvren", "exe", S_IFREG | 0755}, {".palvren-install", ""}}, true},
      {"parent", {{"../escape", "x"}}, false},
      {"inner parent", {{"a/../../escape", "x"}}, false},
      {"absolute", {{"/tmp/escape", "x"}}, false},
      {"link", {{"link", "/etc/passwd", S_IFLNK | 0777}}, false},
      {"fifo", {{"pipe", "", S_IFIFO | 0644}}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    const fs::path target = home.path() / ("t" + std::to_string(n++));
    auto result = unpack_package(make_zip(row.entries), target);
    EXPECT_EQ(result.has_value(), row.accepted) << row.name << (result ? "" : ": " + result.error());
    EXPECT_FALSE(fs::exists(home.path() / "escape")) << row.name;
  }
  const fs::path plain = home.path() / "t0";
  EXPECT_EQ(read_file(plain / "bin/palvren"), "exe");
  EXPECT_EQ(fs::status(plain / "bin/palvren").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(unpack_package("not a zip", home.path() / "bad"));
}

// A test install root, a loopback manifest and package, and an app with the
// updater preset over them.
class SignedUpdates : public ::testing::Test {
 public:
  void SetUp() override {
    telemetry_testing::trust_loopback_ca();
    root_ = home_.path() / "apps" / "palvren";
    write_file(root_ / kInstallMarker, "");
    write_file(root_ / "palvren_desktop", "old build");
    write_file(root_ / "VERSION", "1.44.0");
    server_.start();
    app_.manage<services::app_state::AppState>(store_);
  }
  // A package of `version`, its executable carrying `built` (by default the
  // same version; nullopt: no version at all).
  std::string package(std::string version, std::optional<std::string> built = "") {
    const std::string executable =
        "build " + (built ? build_version_stamp(built->empty() ? version : *built) : std::string()) + "rest";
    return make_zip({{kInstallMarker, ""}, {"palvren_desktop", executable, S_IFREG | 0755}, {"VERSION", version}});
  }
  void serve(std::string version, std::string package_bytes, std::string signature, bool rollback = false,
             std::optional<std::size_t> truncate = std::nullopt) {
    nlohmann::json manifest = {{"version", version},
                               {"notes", "n"},
                               {"pub_date", "2026-12-15T00:00:00Z"},
                               {"platforms", {{kPlatformKey, {{"url", server_.url("/pkg.zip")}, {"signature", signature}}}}}};
    if (rollback) manifest["rollback"] = true;
    server_.on("GET", "/latest.json", Response::json(manifest.dump()));
    Response body = Response::bytes(std::move(package_bytes), "application/zip");
    if (truncate) body.with_truncated_body(*truncate);
    server_.on("GET", "/pkg.zip", body);
  }
  void install_preset() {
    UpdaterSettings settings;
    settings.endpoints = {server_.url("/latest.json")};
    settings.public_key = signer_.public_key_base64();
    settings.current_version = "1.44.0";
    settings.executable = root_ / "palvren_desktop";
    settings.restart = [this] { ++restarts_; };
    settings.max_package_bytes = 1024 * 1024;
    settings.version_comparator = [](std::string_view running, std::string_view offered, bool rollback) {
      // The application passes release_is_offered; the plain numeric form suffices here.
      auto number = [](std::string_view v) {
        int a = 0, b = 0, c = 0;
        std::sscanf(std::string(v).c_str(), "%d.%d.%d", &a, &b, &c);
        return a * 1'000'000 + b * 1'000 + c;
      };
      return number(offered) > number(running) || (rollback && number(offered) != number(running));
    };
    app_.manage(std::make_shared<UpdaterPreset>(UpdaterPreset{std::move(settings)}));
  }
  tl::expected<void, UpdaterError> install() {
    return app_.runtime().block_on(install_update(app_, "tray", true));
  }

  palvren::testing::TempHome home_;
  Signer signer_{home_.path() / "keys"};
  fs::path root_;
  palvren::testing::LoopbackServer server_;
  HeadlessApp fixture_{1};
  shell::App app_ = fixture_.app();
  std::shared_ptr<MemoryAppState> store_ = std::make_shared<MemoryAppState>();
  std::atomic<int> restarts_{0};
};

TEST_F(SignedUpdates, AValidSignedPackageIsSwappedInAndRestarts) {
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  install_preset();
  ScopedLogCapture logs;
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.45.0");
  EXPECT_EQ(read_file(previous_dir_for(root_) / "VERSION"), "1.44.0");
  EXPECT_FALSE(fs::exists(staging_dir_for(root_)));
  EXPECT_FALSE(fs::exists(download_dir_for(root_)));  // the package went to disk, and is gone after the swap
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(flag_is_set(*store_, kForcedUpdateRestorePending));
  EXPECT_TRUE(flag_is_set(*store_, kSuppressForegroundOnRelaunch));
  EXPECT_EQ(logs->count("Update installed successfully"), 1u);
  // The next start removes the old copy; the web interface takes the flag once.
  remove_previous_install(root_);
  EXPECT_FALSE(fs::exists(previous_dir_for(root_)));
  EXPECT_TRUE(cmd_take_forced_update_restore(*store_));
  EXPECT_FALSE(cmd_take_forced_update_restore(*store_));
}

TEST_F(SignedUpdates, NothingIsInstalledWithoutAGoodSignatureOrAHigherVersion) {
  struct Row {
    const char* name;
    std::function<void(SignedUpdates&)> serve;
    bool error;  // false: no update offered, success without an install
    const char* says = "";
  };
  const std::vector<Row> rows = {
      {"tampered", [](SignedUpdates& t) {
         std::string bytes = t.package("1.45.0");
         const std::string signature = t.signer_.sign(bytes);
         bytes[bytes.size() / 2] ^= 0x01;
         t.serve("1.45.0", bytes, signature);
       }, true, "signature verification failed"},
      {"wrong key", [](SignedUpdates& t) {
         Signer other(t.home_.path() / "other");
         const std::string bytes = t.package("1.45.0");
         t.serve("1.45.0", bytes, other.sign(bytes));
       }, true, "the signature was made with another key"},
      {"unsigned", [](SignedUpdates& t) { t.serve("1.45.0", t.package("1.45.0"), ""); }, true, "not signed"},
      {"truncated", [](SignedUpdates& t) {
         const std::string bytes = t.package("1.45.0");
         t.serve("1.45.0", bytes, t.signer_.sign(bytes), false, bytes.size() / 2);
       }, true},
      {"larger than the limit", [](SignedUpdates& t) {
         // Signed and complete, but more than the updater takes.
         std::string bytes = t.package("1.45.0");
         t.app_.state<UpdaterPreset>()->settings.max_package_bytes = bytes.size() - 1;
         t.serve("1.45.0", bytes, t.signer_.sign(bytes));
       }, true, "the package is larger than"},
      {"older", [](SignedUpdates& t) {
         t.app_.state<UpdaterPreset>()->settings.max_package_bytes = 1024 * 1024;
         const std::string bytes = t.package("1.43.0");
         t.serve("1.43.0", bytes, t.signer_.sign(bytes));
       }, false},
  };
  install_preset();
  for (const Row& row : rows) {
    row.serve(*this);
    auto result = install();
    EXPECT_EQ(!result, row.error) << row.name;
    if (!result) { EXPECT_EQ(result.error().kind, UpdaterError::Kind::Download) << row.name; }
    if (!result) { EXPECT_NE(result.error().message.find(row.says), std::string::npos) << row.name << ": " << result.error().message; }
    EXPECT_EQ(read_file(root_ / "VERSION"), "1.44.0") << row.name;
    EXPECT_EQ(restarts_.load(), 0) << row.name;
    EXPECT_FALSE(fs::exists(download_dir_for(root_))) << row.name;
    EXPECT_FALSE(fs::exists(staging_dir_for(root_))) << row.name;
    // The flags are written only right before the swap: none here.
    EXPECT_FALSE(store_->get(kForcedUpdateRestorePending)) << row.name;
    EXPECT_FALSE(store_->get(kSuppressForegroundOnRelaunch)) << row.name;
  }
  // An older build is offered only when the manifest asks for a rollback.
  const std::string bytes = package("1.43.0");
  serve("1.43.0", bytes, signer_.sign(bytes, true), true);
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.43.0");
}

// The signature covers the package, not the manifest: a validly signed older
// build announced as a newer version is found out by the version the
// unpacked executable carries, before anything is swapped.
TEST_F(SignedUpdates, TheUnpackedBuildMustBeTheAnnouncedNewerVersion) {
  struct Row {
    const char* name;
    std::string announced;
    std::optional<std::string> built;
    bool rollback;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"older build announced as newer", "9.0.0", "1.43.0", false, "the package holds build 1.43.0, not the announced 9.0.0"},
      {"older build as a rollback to another", "1.42.0", "1.43.0", true, "the package holds build 1.43.0, not the announced 1.42.0"},
      {"no version in the executable", "1.45.0", std::nullopt, false, "the package's executable carries no build version"},
  };
  install_preset();
  for (const Row& row : rows) {
    const std::string bytes = package(row.announced, row.built);
    serve(row.announced, bytes, signer_.sign(bytes), row.rollback);
    auto result = install();
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().kind, UpdaterError::Kind::Install) << row.name;
    EXPECT_EQ(result.error().message, row.says) << row.name;
    EXPECT_EQ(read_file(root_ / "VERSION"), "1.44.0") << row.name;
    EXPECT_EQ(read_file(root_ / "palvren_desktop"), "old build") << row.name;
    EXPECT_FALSE(fs::exists(previous_dir_for(root_))) << row.name;
    EXPECT_FALSE(fs::exists(staging_dir_for(root_))) << row.name;
    EXPECT_FALSE(fs::exists(download_dir_for(root_))) << row.name;
    EXPECT_EQ(restarts_.load(), 0) << row.name;
  }
  // A build that carries what its manifest announces goes in.
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.45.0");
}

TEST(BuildVersion, TheExecutableCarriesItsOwnVersionAndAnyFileIsReadForOne) {
  EXPECT_EQ(own_build_version(), deployment::kAppVersion);
  palvren::testing::TempHome home;
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  const std::string prefix(kBuildVersionPrefix);
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {prefix, std::nullopt},
      {prefix + "1.2.3", std::nullopt},  // no NUL: not a stamp
      {prefix + std::string(1, '\0') + "x" + build_version_stamp("2.0.1"), "2.0.1"},
      {prefix + "not a version" + std::string(1, '\0') + build_version_stamp("2.0.1"), "2.0.1"},
      // Across the reader's chunks.
      {std::string((1 << 20) - 10, 'x') + build_version_stamp("3.1.4"), "3.1.4"},
      {std::string((1 << 20) - 40, 'x') + build_version_stamp("3.1.5"), "3.1.5"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = home.path() / ("exe" + std::to_string(i));
    write_file(file, cases[i].content);
    EXPECT_EQ(read_build_version(file), cases[i].version) << i;
  }
  EXPECT_EQ(read_build_version(home.path() / "missing"), std::nullopt);
}

TEST_F(SignedUpdates, FailuresBeforeTheDownloadAreErrorsNotSuccess) {
  // No updater preset: the command reports it instead of replying null.
  auto unavailable = install();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind, UpdaterError::Kind::Unavailable);
  install_preset();
  server_.on("GET", "/latest.json", Response::status_only(500));
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, UpdaterError::Kind::Check);
  auto reply = app_.runtime().block_on(cmd_install_update(app_, "command"));
  EXPECT_FALSE(reply);
  // No update: null and no flag written.
  server_.on("GET", "/latest.json", Response::status_only(204));
  auto none = app_.runtime().block_on(cmd_install_update(app_, "command"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(store_->get(kForcedUpdateRestorePending));
  // A build tree is not an installed application.
  fs::remove(root_ / kInstallMarker);
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  auto not_installed = install();
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error().kind, UpdaterError::Kind::Install);
  EXPECT_EQ(not_installed.error().message, "not an installed application");
  EXPECT_FALSE(flag_is_set(*store_, kForcedUpdateRestorePending));  // cleared after the failed swap
}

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
