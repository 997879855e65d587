#pragma once
// The application of the main page's GUI tests, as its start sets it up:
// every deployment host leads to the loopback backend, the process's audio
// devices are simulated microphones, the plugins of the start (the browser
// a test's launcher), and the set-up with simulated power. For test
// programs that link the application and the loopback backend.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/setup.hpp"
#include "e2e/backend/backend.hpp"
#include "palvren/deployment_settings.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/power/power.hpp"
#include "platform/url_scheme/url_scheme.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/log/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/temp_home.hpp"

namespace palvren::testing {

// The backend's host variables, for the life of the value.
class DeploymentOnBackend {
 public:
  explicit DeploymentOnBackend(const e2e::Backend& backend) {
    for (const auto& [name, value] : backend.env()) variables_.push_back(std::make_unique<EnvVar>(name, value));
  }

 private:
  std::vector<std::unique_ptr<EnvVar>> variables_;
};

// The web application's sign-in page the main page opens.
inline std::string sign_in_page_url() {
  return std::string("https://") + deployment::kWebAppHost + "/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback";
}

// Simulated microphones at real-time pace as the process's devices, for the
// life of the value; the first is the default.
class SimulatedMicrophones {
 public:
  using Microphone = std::pair<platform::audio_devices::InputDevice, platform::audio_devices::SimulatedSignal>;
  explicit SimulatedMicrophones(std::vector<Microphone> microphones) {
    namespace devices = platform::audio_devices;
    auto simulated = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::RealTime);
    bool first = true;
    for (auto& [device, signal] : microphones) {
      simulated->add_device(std::move(device), std::move(signal), first);
      first = false;
    }
    devices::set_default_devices(std::move(simulated));
  }
  ~SimulatedMicrophones() { platform::audio_devices::set_default_devices(nullptr); }
  SimulatedMicrophones(const SimulatedMicrophones&) = delete;
  SimulatedMicrophones& operator=(const SimulatedMicrophones&) = delete;
};

// The plugins of the application's start, without a log file; `browser`
// takes what the pages open.
inline void add_start_plugins(shell::Builder& builder, std::shared_ptr<shell::plugins::opener::Launcher> browser) {
  for (auto& plugin : shell::core::core_plugins()) builder.plugin(std::move(plugin));
  builder.plugin(shell::plugins::log::Builder().clear_targets().build());
  shell::plugins::autostart::Options autostart;
  autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>();
  builder.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
  builder.plugin(shell::plugins::store::make_plugin());
  builder.plugin(shell::plugins::http::make_plugin());
  builder.plugin(shell::plugins::deep_link::make_plugin());
  builder.plugin(shell::plugins::opener::make_plugin(std::move(browser)));
}

// The application's set-up with simulated power and URL scheme, then the
// main window shown (at `size` when given).
inline tl::expected<void, std::string> set_up_as_at_start(shell::App& app,
                                                          std::optional<shell::LogicalSize> size = std::nullopt) {
  app.manage(std::static_pointer_cast<platform::url_scheme::UrlSchemeRegistrar>(
      std::make_shared<platform::url_scheme::SimulatedUrlSchemeRegistrar>()));
  palvren::app::SetupOptions setup;
  setup.power = std::make_shared<platform::power::SimulatedPowerManagement>();
  if (auto ready = palvren::app::run_setup(app, setup); !ready) return ready;
  if (auto main = app.get_webview_window("main")) {
    if (size) (void)main->set_size(*size);
    main->show();
  }
  return {};
}

}  // namespace palvren::testing
