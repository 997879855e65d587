#pragma once
// The whole application in a GUI test program, as the executable's full
// start ("--full-app") builds it on the GTK backend: the real pages and the
// real command handler, the lines it logs kept for a failure message, and
// the run that moves a test's own steps on from a tick on the main thread,
// with a watchdog that ends a hung run. For test programs that link the
// application, its definition and the GTK backend.
//
//   palvren::testing::LogLines log;
//   auto app = palvren::testing::full_app(backend, home.path());
//   ... app->builder.plugin(log.plugin()) ... app->builder.invoke_handler(app->commands);
//   auto built = app->builder.build();
//   const int code = palvren::testing::run_ticking([&] { return built->run(run_main_app); }, 50ms,
//                                                  [&] { run.tick(); }, 60s, [&] { run.fail("timed out"); });

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "commands/frame.hpp"
#include "commands/frame_commands.hpp"
#include "definition/application_definition.hpp"
#include "logging/log.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "platform/login_item/login_item.hpp"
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

namespace palvren::testing {

// A builder of the application as its full start has it (the pages, the
// context, the arguments, two worker threads), and its command handler,
// which the test installs itself, as it is or wrapped.
struct FullApp {
  shell::Builder builder;
  shell::CommandHandler commands;
};

inline tl::expected<FullApp, std::string> full_app(std::shared_ptr<shell::gtk::GtkBackend> backend,
                                                   const std::filesystem::path& home, bool handle_signals = false) {
  auto definition = definition::build_application_definition(definition::embedded_web_assets());
  if (!definition) return tl::unexpected("no application definition: " + definition.error());
  auto table = commands::build_command_table();
  if (!table) return tl::unexpected("no command table: " + table.error());
  shell::ShellOptions options;
  options.args = {"palvren_desktop", "--full-app"};
  options.home = home;
  options.backend = std::move(backend);
  options.runtime.worker_threads = 2;
  options.handle_signals = handle_signals;
  FullApp app{shell::Builder(std::move(options)), commands::make_command_handler(*table)};
  app.builder.context(definition->shell_context());
  return app;
}

// The lines the application logs, with no log file; kept for a failure
// message.
class LogLines {
 public:
  // The log plugin that writes here (the builder takes one per run).
  std::unique_ptr<shell::Plugin> plugin() const {
    return shell::plugins::log::Builder()
        .clear_targets()
        .target(shell::plugins::log::Callback{[lines = lines_](palvren::log::Level, std::string_view line) {
          std::lock_guard lock(lines->mutex);
          lines->lines.emplace_back(line);
        }})
        .build();
  }
  // Every line so far, each ended by a line break.
  std::string text() const {
    std::lock_guard lock(lines_->mutex);
    std::string out;
    for (const auto& line : lines_->lines) out += line + "\n";
    return out;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// The plugins of the application's start, without a log file: `log` is
// the log plugin (none: one that writes nowhere), `browser` takes what the
// pages open, `login_item` is started at login (none: a simulated one).
inline void add_start_plugins(shell::Builder& builder, std::shared_ptr<shell::plugins::opener::Launcher> browser,
                              std::unique_ptr<shell::Plugin> log = nullptr,
                              std::shared_ptr<platform::login_item::LoginItem> login_item = nullptr) {
  for (auto& plugin : shell::core::core_plugins()) builder.plugin(std::move(plugin));
  if (log) {
    builder.plugin(std::move(log));
  } else {
    builder.plugin(shell::plugins::log::Builder().clear_targets().build());
  }
  shell::plugins::autostart::Options autostart;
  autostart.login_item =
      login_item ? std::move(login_item) : std::make_shared<platform::login_item::SimulatedLoginItem>();
  builder.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
  builder.plugin(shell::plugins::store::make_plugin());
  builder.plugin(shell::plugins::http::make_plugin());
  builder.plugin(shell::plugins::deep_link::make_plugin());
  builder.plugin(shell::plugins::opener::make_plugin(std::move(browser)));
}

// The URL scheme's registration simulated, for a set-up hook.
inline void manage_simulated_url_scheme(shell::App& app) {
  app.manage(std::static_pointer_cast<platform::url_scheme::UrlSchemeRegistrar>(
      std::make_shared<platform::url_scheme::SimulatedUrlSchemeRegistrar>()));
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
  // The one microphone the recording tests record: a 440 Hz tone.
  static std::vector<Microphone> one_tone() {
    namespace devices = platform::audio_devices;
    return {{{"sim-mic", "Simulated Microphone", devices::DeviceType::Microphone},
             devices::SimulatedSignal::sine(440.0, 0.5f)}};
  }
  ~SimulatedMicrophones() { platform::audio_devices::set_default_devices(nullptr); }
  SimulatedMicrophones(const SimulatedMicrophones&) = delete;
  SimulatedMicrophones& operator=(const SimulatedMicrophones&) = delete;
};

// Runs `run` (the application's run, which returns its exit code) while
// `tick` is called on the main thread every `every`. A watchdog (not a
// delay: only a hung run reaches it) calls `timed_out` once after
// `watchdog_after`, scaled to the machine; it should fail the run and
// make the application exit. The exit code.
inline int run_ticking(const std::function<int()>& run, std::chrono::milliseconds every, std::function<void()> tick,
                       std::chrono::seconds watchdog_after, std::function<void()> timed_out) {
  struct Loop {
    std::function<void()> tick;
    std::function<void()> timed_out;
    bool fired = false;
  } loop{std::move(tick), std::move(timed_out)};
  const guint ticker = g_timeout_add(
      static_cast<guint>(every.count()),
      [](gpointer data) -> gboolean {
        static_cast<Loop*>(data)->tick();
        return G_SOURCE_CONTINUE;
      },
      &loop);
  const guint watchdog = g_timeout_add(
      static_cast<guint>(scaled_deadline(watchdog_after).count()),
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Loop*>(data);
        l->fired = true;
        l->timed_out();
        return G_SOURCE_REMOVE;
      },
      &loop);
  const int code = run();
  g_source_remove(ticker);
  if (!loop.fired) g_source_remove(watchdog);
  return code;
}

// After a run: the test's handle, the application and the logger its log
// plugin installed go, in this order.
inline void end_app(std::optional<shell::App>& handle, tl::expected<shell::Application, std::string>& built) {
  handle.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);
}

// The test output folder, made, without what an earlier run left of the
// screenshots named `names` or beginning with `prefix` (when not empty).
inline std::filesystem::path screenshot_folder(const std::filesystem::path& folder,
                                               const std::vector<std::string>& names,
                                               std::string_view prefix = {}) {
  std::filesystem::create_directories(folder);
  for (const auto& name : names) std::filesystem::remove(folder / name);
  if (!prefix.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path());
    }
  }
  return folder;
}

}  // namespace palvren::testing
