/*
 * Lets a test run the update path from manifest check to file swap against a local server and a
 * temporary folder. SetUp lays out an installation at 1.44.0; a test then builds a package, signs
 * it with signer_, publishes both through serve and calls install, which needs install_preset
 * first. Outcomes are read back from the files under root_, the flags in store_ and the restart
 * count.
 */
#pragma once
// The signed-update fixture: a test install root, a loopback manifest and
// package, and an app with the updater preset over them. Shared by the
// package checks and the idle installs.

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_updater/update_fixture.hpp"
#include "app_updater/updater.hpp"
#include "services/app_state/app_state.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren::update_tests {

namespace fs = std::filesystem;
using namespace app_updater;
using palvren::testing::Response;
using telemetry_testing::HeadlessApp;
using namespace update_fixture;

class MemoryAppState final : public services::app_state::AppState {
 public:
  // A key never written gives nullopt, so a test can tell "no flag written" from a stored false.
  std::optional<services::app_state::Value> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  tl::expected<void, std::string> set(std::string_view key, services::app_state::Value value) override {
    std::lock_guard lock(mutex_);
    // Refused before the map is touched, so a failed write keeps the old value.
    if (fail_writes) return tl::unexpected(std::string("disk full"));
    values_[std::string(key)] = std::move(value);
    return {};
  }
  bool fail_writes = false;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, services::app_state::Value> values_;
};

// A test install root, a loopback manifest and package, and an app with the
// updater preset over them.
class SignedUpdates : public ::testing::Test {
 public:
  void SetUp() override {
    telemetry_testing::trust_loopback_ca();
    root_ = home_.path() / "apps" / "palvren";
    // Without this marker the install is refused as "not an installed application".
    write_file(root_ / kInstallMarker, "");
    write_file(root_ / "palvren_desktop", "old build");
    write_file(root_ / "VERSION", "1.44.0");
    server_.start();
    app_.manage<services::app_state::AppState>(store_);
  }
  // A package of `version`, its executable carrying `built` (by default the
  // same version; nullopt: no version at all).
  std::string package(std::string version, std::optional<std::string> built = "") {
    // An empty `built` falls back to `version`. With "9.0.0" and "1.43.0", VERSION says 9.0.0
    // while the executable is stamped 1.43.0, the mismatch the updater must catch.
    const std::string executable =
        "build " + (built ? build_version_stamp(built->empty() ? version : *built) : std::string()) + "rest";
    return make_zip({{kInstallMarker, ""}, {"palvren_desktop", executable, S_IFREG | 0755}, {"VERSION", version}});
  }
  // The signature is published as given, without a check against the bytes, so a test can pair a
  // package with a wrong or empty one.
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
    // Counts the restart instead of ending the test process.
    settings.restart = [this] { ++restarts_; };
    settings.max_package_bytes = 1024 * 1024;
    settings.version_comparator = [](std::string_view running, std::string_view offered, bool rollback) {
      // The application passes release_is_offered; the plain numeric form suffices here.
      auto number = [](std::string_view v) {
        int a = 0, b = 0, c = 0;
        std::sscanf(std::string(v).c_str(), "%d.%d.%d", &a, &b, &c);
        return a * 1'000'000 + b * 1'000 + c;
      };
      // 1.45.0 becomes 1,045,000 and beats 1,044,000; 1.43.0 passes only with rollback, and an
      // equal version never does. The order holds while minor and patch stay below 1000.
      return number(offered) > number(running) || (rollback && number(offered) != number(running));
    };
    app_.manage(std::make_shared<UpdaterPreset>(UpdaterPreset{std::move(settings)}));
  }
  // Blocks until the install finishes. Success also covers "no update offered", so check VERSION
  // or restarts_ too.
  tl::expected<void, UpdaterError> install() {
    return app_.runtime().block_on(install_update(app_, "tray", true));
  }

  // Declaration order matters: signer_ writes its keys under home_, and app_ comes from fixture_.
  palvren::testing::TempHome home_;
  Signer signer_{home_.path() / "keys"};
  fs::path root_;
  palvren::testing::LoopbackServer server_;
  HeadlessApp fixture_{1};
  shell::App app_ = fixture_.app();
  std::shared_ptr<MemoryAppState> store_ = std::make_shared<MemoryAppState>();
  std::atomic<int> restarts_{0};
};

}  // namespace palvren::update_tests
