#include "app/updater_plugin.hpp"

#include <cstdlib>

#include "palvren/build_switches.hpp"

#include "telemetry/crash_detection.hpp"
#include "app/update_check.hpp"
#include "app_updater/package.hpp"
#include "app_updater/updater.hpp"
#include "logging/log.hpp"
#include "services/app_state/app_state.hpp"
#include "services/background/manager.hpp"

namespace palvren::app {
namespace {

// The update-check phase's view of the updater.
class SignedUpdateService final : public UpdateService {
 public:
  rt::Task<UpdateCheckResult> available_update_version(shell::App app) override {
    log::info(app_updater::kUpdaterTarget, "Checking for updates on startup...");
    auto updater = app_updater::build_updater(app);
    if (!updater) {
      // An updater that cannot be built counts as no update here.
      log::warn(app_updater::kUpdaterTarget, "Updater not available: {}", updater.error());
      co_return std::optional<AvailableUpdate>{};
    }
    auto found_task = updater->check();
    auto found = co_await std::move(found_task);
    if (!found) co_return tl::unexpected(found.error());
    if (!*found) co_return std::optional<AvailableUpdate>{};
    found_ = **found;
    co_return std::optional<AvailableUpdate>(AvailableUpdate{(*found)->current_version, (*found)->version});
  }

  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App app, AvailableUpdate update,
                                                                        std::string source) override {
    auto updater = app_updater::build_updater(app);
    if (!updater) co_return tl::unexpected(updater.error());
    if (!found_ || found_->version != update.new_version) co_return tl::unexpected(std::string("no checked update"));
    auto installed_task = app_updater::download_and_install_update(app, *updater, *found_, std::move(source));
    auto installed = co_await std::move(installed_task);
    if (!installed) co_return tl::unexpected(installed.error().message);
    co_return tl::expected<void, std::string>{};
  }

  rt::Task<tl::expected<void, std::string>> install_update(shell::App app, std::string source) override {
    auto installed = co_await app_updater::install_update(app, std::move(source), false);
    if (!installed) co_return tl::unexpected(installed.error().message);
    co_return tl::expected<void, std::string>{};
  }

  bool should_attempt_idle_update(const shell::App& app, std::string_view version, std::int64_t now) override {
    auto store = app.try_state<services::app_state::PersistedDesktopAppState>();
    return store && app_updater::should_attempt_idle_update(*store, version, now);
  }
  void record_idle_update_failure(const shell::App& app, std::string_view version, std::int64_t now) override {
    if (auto store = app.try_state<services::app_state::PersistedDesktopAppState>()) {
      app_updater::record_idle_update_failure(*store, version, now);
    }
  }

 private:
  std::optional<app_updater::Update> found_;
};

class UpdaterPlugin final : public shell::Plugin {
 public:
  std::string name() const override { return "updater"; }

  tl::expected<void, std::string> setup(shell::App& app) override {
    const auto config = app.plugin_config("updater");
    app_updater::UpdaterSettings settings;
    if (config.is_object()) {
      if (auto endpoints = config.find("endpoints"); endpoints != config.end() && endpoints->is_array()) {
        for (const auto& url : *endpoints) {
          if (url.is_string()) settings.endpoints.push_back(url.get<std::string>());
        }
      }
      if (auto key = config.find("pubkey"); key != config.end() && key->is_string()) settings.public_key = key->get<std::string>();
    }
#if PALVREN_TEST_SWITCHES
    // Test builds only: a loopback manifest and the test's own signing key.
    if (const char* endpoint = std::getenv("PALVREN_TEST_UPDATER_ENDPOINT"); endpoint && *endpoint) {
      settings.endpoints = {endpoint};
    }
    if (const char* key = std::getenv("PALVREN_TEST_UPDATER_PUBKEY"); key && *key) settings.public_key = key;
#endif
    settings.current_version = app.package_info().version;
    if (auto executable = app.path().executable_path()) {
      settings.executable = *executable;
      // What the last install left behind goes now.
      if (auto root = app_updater::install_root_of(*executable)) app_updater::remove_previous_install(*root);
    }
    settings.version_comparator = [](std::string_view running, std::string_view offered, bool rollback) {
      return release_is_offered(running, offered, rollback);
    };
    shell::App handle = app;
    // The restart goes through the run loop, whose Exit handling sets the
    // stop flags and records the clean shutdown.
    settings.restart = [handle] { handle.restart(); };
    settings.before_exit = [handle] {
      if (auto manager = handle.try_state<services::background::BackgroundServiceManager>()) manager->shut_down();
      if (auto store = handle.try_state<services::app_state::PersistedDesktopAppState>()) {
        crash_detection::record_clean_shutdown(*store);
      }
    };
    app.manage(std::make_shared<app_updater::UpdaterPreset>(app_updater::UpdaterPreset{std::move(settings)}));
    app.manage<UpdateService>(std::make_shared<SignedUpdateService>());
    return {};
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace palvren::app
