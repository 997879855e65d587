#pragma once
// An application of the headless shell in a temporary home, with the
// plugins the bootstrap's steps rely on, for in-process tests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/login_item/login_item.hpp"
#include "platform/url_scheme/url_scheme.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/temp_home.hpp"

namespace palvren::testing {

struct AppFixture {
  TempHome home;
  EnvVar no_keyring{"DISABLE_KEYRING", "1"};
  std::shared_ptr<shell::HeadlessBackend> backend = std::make_shared<shell::HeadlessBackend>();
  std::shared_ptr<platform::login_item::SimulatedLoginItem> login_item =
      std::make_shared<platform::login_item::SimulatedLoginItem>();
  // The set-up registers the URL scheme: never in the real home folder.
  std::shared_ptr<platform::url_scheme::SimulatedUrlSchemeRegistrar> url_schemes =
      std::make_shared<platform::url_scheme::SimulatedUrlSchemeRegistrar>();

  // `runtime`: the task runtime of the application (null: its own).
  shell::Builder builder(std::vector<std::string> args = {"palvren_desktop", "--full-app"}, bool with_main = true,
                         rt::Runtime* runtime = nullptr) {
    shell::ShellOptions options;
    options.args = std::move(args);
    options.home = home.path();
    options.backend = backend;
    options.external_runtime = runtime;
    shell::Builder b(std::move(options));
    shell::plugins::autostart::Options autostart;
    autostart.login_item = login_item;
    b.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
    b.plugin(shell::plugins::store::make_plugin());
    b.plugin(shell::plugins::http::make_plugin());
    b.plugin(shell::plugins::deep_link::make_plugin());
    shell::Context context;
    if (with_main) {
      shell::WindowConfig main;
      main.label = "main";
      main.visible = false;
      context.windows.push_back(main);
    }
    b.context(std::move(context));
    return b;
  }

  // Builds and runs: `setup` as the set-up hook, then `on_ready` on Ready,
  // `handler` for every event; the application exits after Ready.
  std::shared_ptr<shell::AppCore> run(shell::Builder b, std::function<void(shell::App&)> setup,
                                      shell::RunEventHandler handler) {
    b.setup([setup, schemes = url_schemes](shell::App& app) -> tl::expected<void, std::string> {
      app.manage(std::static_pointer_cast<platform::url_scheme::UrlSchemeRegistrar>(schemes));
      if (setup) setup(app);
      return {};
    });
    auto application = b.build();
    if (!application) throw std::runtime_error(application.error());
    application->run([handler](shell::App& app, const shell::RunEvent& event) {
      if (handler) handler(app, event);
      if (event.kind == shell::RunEventKind::Ready) app.exit(0);
    });
    last = std::make_shared<shell::Application>(std::move(*application));
    return last->handle().core_ptr();
  }

  std::shared_ptr<shell::Application> last;
};

}  // namespace palvren::testing
