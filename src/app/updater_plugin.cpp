#include "app/updater_plugin.hpp"

#include <cstdlib>
#include <mutex>

#include "palvren/build_switches.hpp"

#include "app/update_check.hpp"
#include "app_updater/package.hpp"
#include "app_updater/updater.hpp"
#include "logging/log.hpp"
#include "services/app_state/app_state.hpp"

namespace palvren::app {
namespace {

// The updater as the start-up check, the idle updater and the status item
// use it. Their calls run on any thread of the runtime, side by side.
class SignedUpdateService final : public UpdateService {
 public:
  rt::Task<UpdateCheckResult> available_update_version(shell::App app) override {
    auto updater = app_updater::build_updater(app);
    // An updater that cannot be built counts as no update here. This is asked
    // on every status-item refresh and idle tick, so it is not logged.
    if (!updater) co_return std::optional<AvailableUpdate>{};
    auto found_task = updater->check();
    auto found = co_await std::move(found_task);
    if (!found) co_return tl::unexpected(found.error());
    if (!*found) co_return std::optional<AvailableUpdate>{};
    remember(**found);
    co_return std::optional<AvailableUpdate>(AvailableUpdate{(*found)->current_version, (*found)->version});
  }

  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App app, AvailableUpdate update,
                                                                        std::string source) override {
    auto updater = app_updater::build_updater(app);
    if (!updater) co_return tl::unexpected(updater.error());
    std::optional<app_updater::Update> found = last_found();
    if (!found || found->version != update.new_version) co_return tl::unexpected(std::string("no checked update"));
    auto installed_task = app_updater::download_and_install_update(app, *updater, std::move(*found), std::move(source));
    auto installed = co_await std::move(installed_task);
    if (!installed) co_return tl::unexpected(installed.error().message);
    co_return tl::expected<void, std::string>{};
  }

  rt::Task<tl::expected<void, std::string>> install_update(shell::App app, std::string source) override {
    auto installed = co_await app_updater::install_update(app, std::move(source), false);
    if (!installed) co_return tl::unexpected(installed.error().message);
    co_return tl::expected<void, std::string>{};
  }

  rt::Task<IdleInstall> install_idle_update(shell::App app, std::string source, bool suppress_foreground,
                                            Proceed proceed) override {
    using Kind = app_updater::UpdaterError::Kind;
    auto installing = app_updater::install_update(app, std::move(source), suppress_foreground, std::move(proceed));
    auto installed = co_await std::move(installing);
    if (installed) co_return IdleInstall::Installed;
    switch (installed.error().kind) {
      case Kind::Abandoned: co_return IdleInstall::Abandoned;
      case Kind::Download:
      case Kind::Install: co_return IdleInstall::Failed;
      case Kind::Unavailable:
      case Kind::Check:
      case Kind::Busy: break;
    }
    co_return IdleInstall::Skipped;
  }

  // The back-off lives in the store that holds the restore flags.
  bool should_attempt_idle_update(const shell::App& app, std::string_view version, std::int64_t now) override {
    auto store = app_updater::app_state_of(app);
    return store && app_updater::should_attempt_idle_update(*store, version, now);
  }
  void record_idle_update_failure(const shell::App& app, std::string_view version, std::int64_t now) override {
    if (auto store = app_updater::app_state_of(app)) app_updater::record_idle_update_failure(*store, version, now);
  }

 private:
  void remember(app_updater::Update update) {
    std::lock_guard lock(mutex_);
    found_ = std::move(update);
  }
  std::optional<app_updater::Update> last_found() const {
    std::lock_guard lock(mutex_);
    return found_;
  }

  mutable std::mutex mutex_;
  std::optional<app_updater::Update> found_;  // guarded by mutex_: the last check's update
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
    app.manage(std::make_shared<app_updater::UpdaterPreset>(app_updater::UpdaterPreset{std::move(settings)}));
    app.manage<UpdateService>(std::make_shared<SignedUpdateService>());
    return {};
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace palvren::app
