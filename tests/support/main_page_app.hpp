#pragma once
// The application of the main page's GUI tests, as its start sets it up:
// every deployment host leads to the loopback backend, the set-up with
// simulated power shows the main window, and the page's steps run from the
// ticks of support/gui_app.hpp, each with a screenshot. For test programs
// that link the application and the loopback backend.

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
#include "platform/power/power.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "support/gui_app.hpp"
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

// The machine of a main page test, for the life of the value: a home of
// its own without a keyring, and the loopback backend, started, behind
// every deployment host.
struct MainPageMachine {
  TempHome home;
  EnvVar no_keyring{"DISABLE_KEYRING", "1"};
  e2e::Backend backend{e2e::Backend::Options{.turn_every = 25}};
  std::optional<DeploymentOnBackend> on_backend;

  MainPageMachine() {
    backend.start();
    on_backend.emplace(backend);
  }
};

// The web application's sign-in page the main page opens.
inline std::string sign_in_page_url() {
  return std::string("https://") + deployment::kWebAppHost + "/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback";
}

// The application's set-up with simulated power and URL scheme, then the
// main window shown (at `size` when given).
inline tl::expected<void, std::string> set_up_as_at_start(shell::App& app,
                                                          std::optional<shell::LogicalSize> size = std::nullopt) {
  manage_simulated_url_scheme(app);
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
  return run_ticking([&application] { return application.run(); }, std::chrono::milliseconds(100), [&run] { run.poll(); },
                     watchdog_after, [&run] {
                       const std::string at = run.at < run.steps.size() ? run.steps[run.at].name : "end";
                       run.backend->evaluate("main",
                                             "document.body ? document.body.innerText.slice(0, 6000) : 'no body'",
                                             [&run, at](shell::gtk::GtkBackend::EvalResult page) {
                                               run.fail(fmt::format("timed out at step {}; the page shows:\n{}", at,
                                                                    page ? page->dump() : page.error()));
                                             });
                     });
}

}  // namespace palvren::testing
