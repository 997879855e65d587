/*
 * Chooses a login item when the plugin is set up and puts it, wrapped in a manager, into the
 * application's state. Page commands fetch that manager from the state for each call, so they work
 * only after setup has run. Errors from the login item reach the page as their display text.
 */
#include "shell/plugins/autostart/plugin.hpp"

#include "logging/log.hpp"
#include "shell/app.hpp"

namespace palvren::shell::plugins::autostart {

namespace {

constexpr std::string_view kTarget = "palvren_desktop::autostart";

class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(Options options) : options_(std::move(options)) {}
  std::string name() const override { return kPluginName; }

  tl::expected<void, std::string> setup(App& app) override {
    // An item given in the options wins over both choices below, even for a build tree.
    auto item = options_.login_item;
    const auto exe = app.path().executable_path();
    // The path lookup can fail; the build-tree test is then skipped and the XDG entry is made
    // without setting an executable.
    if (!item && exe && platform::login_item::is_build_tree_executable(*exe)) {
      // The desktop never starts a build tree: nothing is registered, and
      // the settings say so.
      palvren::log::info(kTarget, "a build tree is not started at login: {} writes no autostart entry", exe->string());
      item = std::make_shared<platform::login_item::BuildTreeLoginItem>();
    }
    if (!item) {
      platform::login_item::XdgAutostartOptions xdg;
      xdg.app_id = app.package_info().identifier;
      xdg.app_name = app.package_info().product_name;
      if (exe) xdg.executable = *exe;
      xdg.args = options_.args;
      item = std::make_shared<platform::login_item::XdgAutostartLoginItem>(std::move(xdg));
    }
    // A refusal from manage is reported as a second setup and fails this one.
    if (!app.manage(std::make_shared<AutoLaunchManager>(std::move(item)))) {
      return tl::unexpected(std::string("the autostart plugin is set up twice"));
    }
    return {};
  }

  rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest, Access) override {
    auto manager = app.try_state<AutoLaunchManager>();
    if (!manager) co_return tl::unexpected(std::string("the autostart plugin is not set up"));
    if (command == "is_enabled") {
      auto enabled = manager->is_enabled();
      if (!enabled) co_return tl::unexpected(enabled.error().display());
      co_return nlohmann::json(*enabled);
    }
    if (command == "enable" || command == "disable") {
      // Both calls have the same result type, so one error path serves the two commands.
      auto done = command == "enable" ? manager->enable() : manager->disable();
      if (!done) co_return tl::unexpected(done.error().display());
      // Success carries no value, so the page receives null.
      co_return nlohmann::json(nullptr);
    }
    co_return tl::unexpected("Command " + command + " not found");
  }

 private:
  Options options_;
};

}  // namespace

std::unique_ptr<Plugin> make_plugin(Options options) { return std::make_unique<AutostartPlugin>(std::move(options)); }

}  // namespace palvren::shell::plugins::autostart
