/*
 * Builds a complete application for a test inside a temporary home directory and lets the test
 * invoke commands as one of its windows. The constructor does the work in a fixed order: the
 * command table, the shell with its plugins, windows and command handler, then the simulated URL
 * scheme registrar, and last the application's own setup. Any step that fails throws
 * std::runtime_error, so a constructed object is ready for use. Tests then go through call(), or
 * reach the running application through app().
 */
#pragma once
// The application as its start sets it up, on the headless shell and the
// simulated platform, with every command on its pages: "main", "toolbar",
// "notification" and a window no command names, "other".

#include <memory>
#include <stdexcept>
#include <string>

#include "app/setup.hpp"
#include "commands/frame_commands.hpp"
#include "commands/windows.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/power/power.hpp"
#include "platform/url_scheme/url_scheme.hpp"
#include "services/statsig/statsig.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "shell/webview.hpp"
#include "support/offline_setup.hpp"
#include "support/temp_home.hpp"

namespace palvren::testing {

struct SetUpApp {
  // `authority`: the shell's check of every invocation (none: every plugin
  // key passes, as in a shell without the application's definition).
  explicit SetUpApp(std::shared_ptr<const shell::CommandAuthority> authority = nullptr) {
    auto built_table = commands::build_command_table();
    if (!built_table) throw std::runtime_error(built_table.error());
    // The table is kept as a member as well as given to the handler, so tests can inspect the same
    // commands that the pages reach.
    table = *built_table;

    shell::ShellOptions options;
    options.args = {"palvren_desktop", "--full-app"};
    options.home = home.path();
    options.backend = std::make_shared<shell::HeadlessBackend>();
    shell::Builder builder(std::move(options));
    shell::plugins::autostart::Options autostart;
    autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>();
    builder.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
    builder.plugin(shell::plugins::store::make_plugin());
    builder.plugin(shell::plugins::http::make_plugin());
    builder.plugin(shell::plugins::deep_link::make_plugin());
    shell::Context context;
    context.authority = std::move(authority);
    for (const char* label : {"main", "toolbar", "notification", "other"}) {
      shell::WindowConfig window;
      window.label = label;
      window.visible = false;
      context.windows.push_back(window);
    }
    builder.context(std::move(context));
    builder.invoke_handler(commands::make_command_handler(table));
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));

    shell::App handle = app();
    // Handed over before run_setup, so the simulated registrar is already managed when the setup
    // runs.
    handle.manage(std::static_pointer_cast<platform::url_scheme::UrlSchemeRegistrar>(
        std::make_shared<platform::url_scheme::SimulatedUrlSchemeRegistrar>()));
    auto ready = palvren::app::run_setup(handle, palvren::testing::offline_setup_options());
    if (!ready) throw std::runtime_error(ready.error());
  }

  shell::App app() { return application_->handle(); }
  shell::CommandResult call(const std::string& window, const std::string& command, nlohmann::json args) {
    // Blocks until the command has replied. The window must be one of the four labels created in
    // the constructor.
    return app().runtime().block_on(app().get_webview_window(window)->webview().invoke(command, std::move(args)));
  }

  // Member order matters: the home and the environment variable exist before the constructor's
  // body runs the setup, and the application is destroyed before either of them.
  palvren::testing::TempHome home;
  palvren::testing::EnvVar no_keyring{"DISABLE_KEYRING", "1"};
  std::shared_ptr<commands::CommandTable> table;
  std::unique_ptr<shell::Application> application_;
};


}  // namespace palvren::testing
