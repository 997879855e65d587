#pragma once
// The application of the main page's GUI tests, as its start sets it up:
// every deployment host leads to the loopback backend, the process's audio
// devices are simulated microphones, the plugins of the start (the browser
// a test's launcher), and the set-up with simulated power. For test
// programs that link the application and the loopback backend.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/log/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/deadline.hpp"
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

// One step of a page test: wait until `ready` (an expression on the main
// page) is true and `native` holds, take the screenshot, then `act`.
struct PageStep {
  std::string name;
  std::string ready;
  std::function<bool()> native;
  std::function<void()> act;
};

// The steps of a main page test, run from the ticks. With a `reading`
// script, each step's page answer to it is kept, taken before the
// screenshot. The screenshots go to `output` as "<shot_prefix>_<n>_<step>.png".
struct PageSteps {
  std::shared_ptr<shell::gtk::GtkBackend> backend;
  std::optional<shell::App> app;
  std::vector<PageStep> steps;
  std::size_t at = 0;
  bool waiting = false;
  bool done = false;
  std::string failure;
  std::filesystem::path output;
  std::string shot_prefix = "main_page";
  std::string reading;
  std::vector<std::pair<std::string, nlohmann::json>> readings;
  std::vector<std::string> shots;

  void fail(std::string why) {
    if (!failure.empty()) return;
    failure = std::move(why);
    app->exit(1);
  }
  void js(std::string script) {
    backend->evaluate("main", std::move(script), [this](shell::gtk::GtkBackend::EvalResult r) {
      if (!r) fail("page script failed: " + r.error());
    });
  }
  // Called every tick on the main thread.
  void poll() {
    if (done || !failure.empty() || waiting || at >= steps.size()) return;
    waiting = true;
    backend->evaluate("main", "Boolean(" + steps[at].ready + ")", [this](shell::gtk::GtkBackend::EvalResult r) {
      waiting = false;
      if (!r || !(r->is_boolean() && r->get<bool>())) return;  // the page may still be loading
      if (steps[at].native && !steps[at].native()) return;
      waiting = true;
      if (reading.empty()) return screenshot();
      backend->evaluate("main", reading, [this](shell::gtk::GtkBackend::EvalResult page) {
        if (!page) {
          waiting = false;
          return fail("the page could not be read: " + page.error());
        }
        readings.emplace_back(steps[at].name, *page);
        screenshot();
      });
    });
  }

 private:
  void screenshot() {
    const auto png = output / fmt::format("{}_{}_{}.png", shot_prefix, at + 1, steps[at].name);
    backend->snapshot("main", png, [this, png](tl::expected<void, std::string> written) {
      waiting = false;
      if (!written) return fail("no screenshot: " + written.error());
      shots.push_back(png.string());
      auto act = steps[at].act;
      ++at;
      if (act) act();
      if (at == steps.size()) {
        done = true;
        app->exit(0);
      }
    });
  }
};

// Runs the application while `run.poll()` is called every tick; a watchdog
// (not a delay: only a hung step reaches it) fails the run with the step it
// waits at and what the main page shows. `Run` has poll(), fail(text),
// `backend`, `steps` (each with a `name`), `at` and `failure`. Returns the
// application's exit code.
template <class Run>
int run_page_steps(shell::Application& application, Run& run, std::chrono::seconds watchdog_after) {
  const guint ticker = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        static_cast<Run*>(data)->poll();
        return G_SOURCE_CONTINUE;
      },
      &run);
  const guint watchdog = g_timeout_add(
      static_cast<guint>(scaled_deadline(watchdog_after).count()),
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Run*>(data);
        const std::string at = s->at < s->steps.size() ? s->steps[s->at].name : "end";
        s->backend->evaluate("main", "document.body ? document.body.innerText.slice(0, 6000) : 'no body'",
                             [s, at](shell::gtk::GtkBackend::EvalResult page) {
                               s->fail(fmt::format("timed out at step {}; the page shows:\n{}", at,
                                                   page ? page->dump() : page.error()));
                             });
        return G_SOURCE_REMOVE;
      },
      &run);
  const int code = application.run();
  g_source_remove(ticker);
  if (run.failure.rfind("timed out", 0) != 0) g_source_remove(watchdog);
  return code;
}

}  // namespace palvren::testing
