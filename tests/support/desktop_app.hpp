#pragma once
// The whole application of the desktop GUI tests, offline on the simulated
// platform: a home of its own without a keyring, the simulated audio
// backend, no session bus unless one runs, the plugins of the start with
// the panels and the window events, and the set-up with nothing outside
// the machine (support/offline_setup.hpp). For test programs that link the
// application, the panels plugin and the macOS shell layer.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "app/setup.hpp"
#include "macos/shell/window_events.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "support/gui_app.hpp"
#include "support/offline_setup.hpp"
#include "support/temp_home.hpp"

namespace palvren::testing {

// The machine of one run, for the life of the value.
struct OfflineDesktop {
  TempHome home;
  EnvVar no_keyring{"DISABLE_KEYRING", "1"};
  EnvVar simulated_audio{"PALVREN_AUDIO_BACKEND", "simulated"};
  std::optional<EnvVar> no_bus;

  OfflineDesktop() {
    // A session bus without a status-item watcher, or none at all.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    }
  }
};

// The start's plugins (`log` the log plugin, a browser that only records
// what it was asked, `login_item` as add_start_plugins takes it), the panels
// and the window events, and the offline set-up.
inline void add_offline_start(shell::Builder& builder, std::unique_ptr<shell::Plugin> log,
                              std::shared_ptr<platform::login_item::LoginItem> login_item = nullptr) {
  add_start_plugins(builder, std::make_shared<shell::plugins::opener::RecordingLauncher>(), std::move(log),
                    std::move(login_item));
  builder.plugin(shell::plugins::panels::make_plugin());
  builder.on_window_event(macos::window_event_handler());
  builder.setup([](shell::App& app) -> tl::expected<void, std::string> {
    manage_simulated_url_scheme(app);
    return palvren::app::run_setup(app, offline_setup_options());
  });
}

}  // namespace palvren::testing
