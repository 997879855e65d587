#pragma once
// Assembling and running an application.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/desktop_chrome.hpp"
#include "shell/command.hpp"
#include "shell/plugin.hpp"
#include "shell/run_event.hpp"

namespace palvren::shell {

class Backend;
class AssetResolver;

// What the application definition hands to the shell.
struct Context {
  PackageInfo package;
  // Created hidden or shown as their config says, in this order, after the
  // plugins are set up and before the set-up hook runs.
  std::vector<WindowConfig> windows;
  std::shared_ptr<const CommandAuthority> authority;  // null: allow all
  std::shared_ptr<const AssetResolver> assets;        // null: no embedded pages
  nlohmann::ordered_json plugin_config = nlohmann::ordered_json::object();
  // The application's icon, RGBA (the windows' icon and About's).
  std::optional<StatusItemImage> icon;
};

struct ShellOptions {
  std::vector<std::string> args;                   // argv; empty: {"palvren_desktop"}
  std::optional<std::filesystem::path> home;       // default: $HOME (none when unset)
  // The variables that place the application's folders (XDG_DATA_HOME…).
  // Null: the process environment when `home` is unset; none when `home` is
  // given, so that a given home is a user of its own whose folders are the
  // defaults under it.
  EnvironmentLookup environment;
  std::shared_ptr<Backend> backend;                // default: headless
  rt::RuntimeOptions runtime;                      // the app's task runtime
  rt::Runtime* external_runtime = nullptr;         // use this runtime instead
  bool handle_signals = false;                     // SIGINT/SIGTERM/SIGHUP -> exit(0)
};

using SetupHook = std::function<tl::expected<void, std::string>(App& app)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
using WindowEventHandler = std::function<void(WebviewWindow& window, const WindowEvent& event)>;
// The menu bar: its top-level menus (submenus). An error fails the build.
using MenuBuilder = std::function<tl::expected<std::vector<MenuEntry>, std::string>(App& app)>;
// A chosen menu-bar item, by id, on the main thread.
using MenuEventHandler = std::function<void(App& app, const std::string& id)>;

class Application;

class Builder {
 public:
  explicit Builder(ShellOptions options = {});
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& context(Context context);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Runs once on the main thread when the loop starts, before Ready reaches
  // the run-event handler. An error ends run() with exit code 1 and the
  // message logged.
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // The application menu, built after the context's windows exist.
  Builder& menu(MenuBuilder builder);
  Builder& on_menu_event(MenuEventHandler handler);

  // Sets up the plugins in order and creates the context's windows.
  tl::expected<Application, std::string> build();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Application {
 public:
  explicit Application(std::shared_ptr<AppCore> core);
  ~Application();
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;

  App handle() const;
  // Runs the main loop on the calling thread, which becomes the main thread,
  // until the application exits; returns the exit code. restart() returns
  // here too (restart_requested() tells).
  int run(RunEventHandler handler = {});
  bool restart_requested() const;

 private:
  std::shared_ptr<AppCore> core_;
};

}  // namespace palvren::shell
