// The recording toolbar of the whole application on GTK (a virtual
// display): the application set up as at start on the simulated platform,
// with the real pages. Signed in, a recording of the simulated microphone
// runs; the toolbar then comes up as a panel (no decorations, kept above,
// never taking the focus), its page answers "get_toolbar_size" and the
// window takes the page's measured size. Focusing the main window takes it
// away again. A screenshot of the screen goes to the test output folder.
//
// The executable runs itself again under `xvfb-run -a`; without a display
// it skips.

#include <gtest/gtest.h>

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/run_loop.hpp"
#include "app/setup.hpp"
#include "auth/accounts_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "commands/frame_commands.hpp"
#include "definition/application_definition.hpp"
#include "logging/log.hpp"
#include "macos/shell/window_events.hpp"
#include "platform/audio_devices/simulated.hpp"
#include "platform/login_item/login_item.hpp"
#include "platform/power/power.hpp"
#include "platform/url_scheme/url_scheme.hpp"
#include "recording/recording_manager.hpp"
#include "services/statsig/statsig.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/autostart/plugin.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/deep_link/plugin.hpp"
#include "shell/plugins/http/plugin.hpp"
#include "shell/plugins/log/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/gui_display.hpp"
#include "support/offline_setup.hpp"
#include "support/temp_home.hpp"

namespace palvren::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using shell::gtk::GtkBackend;

constexpr const char* kShot = "app_toolbar_recording.png";

enum class Step { Starting, Showing, Sizing, Hiding, Stopping, Done, Failed };

struct Scenario {
  std::shared_ptr<GtkBackend> backend;
  std::optional<shell::App> app;
  fs::path output;
  Step step = Step::Starting;
  std::string failure;
  bool asked = false;  // a page question is on its way

  std::optional<GtkBackend::NativeState> toolbar_shown;
  std::optional<GtkBackend::NativeState> toolbar_sized;
  json page_size;
  std::string last_seen;
  bool focus_asked = false;
  std::optional<GtkBackend::NativeState> main_focused;
  std::optional<GtkBackend::NativeState> toolbar_after_focus;

  void fail(std::string why) {
    if (step == Step::Failed) return;
    failure = std::move(why);
    step = Step::Failed;
    app->exit(1);
  }

  void start_recording() {
    auto auth = app->try_state<auth::AuthManager>();
    auto manager = app->try_state<recording::RecordingManager>();
    if (!auth || !manager) return fail("no auth manager or no recording manager");
    auth->set_tokens(auth::AuthTokens{"access-token", "refresh-token"});
    auth->set_current_user(palvren::testing::make_user("42"));
    recording::StartRecordingParams params;
    params.audio_sources = recording::AudioSources::Microphone;
    params.output_path = *app->path().app_data_dir() / "recordings" / "toolbar.m4a";
    step = Step::Showing;
    auto start = [](Scenario* self, std::shared_ptr<recording::RecordingManager> manager,
                    recording::StartRecordingParams params) -> rt::Task<void> {
      auto started = manager->start_recording(std::move(params), std::string("session-toolbar"));
      auto result = co_await std::move(started);
      if (!result) {
        std::string why = "start: " + result.error().display();
        self->app->run_on_main_thread([self, why] { self->fail(why); });
      }
    };
    auto task = start(this, manager, std::move(params));
    app->runtime().spawn(std::move(task));
  }

  void stop_recording() {
    step = Step::Stopping;
    auto manager = app->try_state<recording::RecordingManager>();
    auto stop = [](Scenario* self, std::shared_ptr<recording::RecordingManager> manager) -> rt::Task<void> {
      auto stopped = manager->stop_recording(false, std::string("test"));
      auto result = co_await std::move(stopped);
      const std::string why = result ? std::string() : "stop: " + result.error().display();
      self->app->run_on_main_thread([self, why] {
        if (!why.empty()) return self->fail(why);
        self->step = Step::Done;
        self->app->exit(0);
      });
    };
    auto task = stop(this, manager);
    app->runtime().spawn(std::move(task));
  }

  // What the toolbar's rule reads, for a failure message.
  std::string describe() {
    std::string out = last_seen + "; ";
    auto auth = app->try_state<auth::AuthManager>();
    out += "signed in " + std::to_string(auth && auth->get_auth_state().is_authenticated);
    for (const char* label : {"main", "toolbar"}) {
      auto window = app->get_webview_window(label);
      auto native = backend->native_state(label);
      out += fmt::format("; {}: shown {} focused {} mapped {} active {}", label, window && window->is_visible(),
                         window && window->is_focused(), native && native->mapped, native && native->active);
    }
    return out;
  }

  // Checks the current step's condition; called on every tick.
  void tick() {
    switch (step) {
      case Step::Starting: {
        // The application opens its main window at start; the user puts it
        // away before the recording.
        auto main = backend->native_state("main");
        if (!main || !main->mapped) break;
        if (auto window = app->get_webview_window("main")) (void)window->hide();
        start_recording();
        break;
      }
      case Step::Showing:
        if (auto native = backend->native_state("toolbar"); native && native->mapped) {
          toolbar_shown = native;
          step = Step::Sizing;
        }
        break;
      case Step::Sizing: {
        if (asked) break;
        asked = true;
        backend->evaluate("toolbar", R"((() => {
          const root = document.getElementById("app");
          if (!root || !document.body.classList.contains("toolbar")) return null;
          // Measured once the recording controls are on the page.
          if (!document.getElementById("toolbar-controls")) return null;
          const rect = root.getBoundingClientRect();
          const buttons = Array.from(document.querySelectorAll("button"), (b) => {
            const r = b.getBoundingClientRect();
            return { id: b.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
          });
          return { width: Math.ceil(rect.width), height: Math.ceil(rect.height), buttons };
        })())",
                          [this](GtkBackend::EvalResult r) {
                            asked = false;
                            if (step != Step::Sizing || !r || !r->is_object()) return;
                            auto native = backend->native_state("toolbar");
                            if (!native || !native->mapped) return;
                            last_seen = fmt::format("page {} window {}x{}", r->dump(), native->width, native->height);
                            if (native->width != (*r)["width"].get<int>() || native->height != (*r)["height"].get<int>()) {
                              return;
                            }
                            page_size = *r;
                            toolbar_sized = native;
                            step = Step::Hiding;
                            backend->snapshot("toolbar", output / kShot, [this](tl::expected<void, std::string> written) {
                              if (!written) return fail("no screenshot: " + written.error());
                              // The main window comes to the front and takes the focus.
                              auto main = app->get_webview_window("main");
                              if (!main) return fail("no main window");
                              (void)main->show();
                              (void)main->set_focus();
                              focus_asked = true;
                            });
                          });
        break;
      }
      case Step::Hiding: {
        if (!focus_asked) break;
        auto main = backend->native_state("main");
        auto toolbar = backend->native_state("toolbar");
        if (main && main->active) main_focused = main;
        if (main_focused && toolbar && !toolbar->mapped) {
          toolbar_after_focus = toolbar;
          stop_recording();
        }
        break;
      }
      case Step::Stopping:
      case Step::Done:
      case Step::Failed: break;
    }
  }
};

TEST(ToolbarGui, ARecordingShowsThePanelAtThePagesSizeAndTheFocusedMainWindowHidesIt) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  palvren::testing::TempHome home;
  palvren::testing::EnvVar no_keyring{"DISABLE_KEYRING", "1"};
  palvren::testing::EnvVar simulated_audio{"PALVREN_AUDIO_BACKEND", "simulated"};
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
  }

  namespace devices = platform::audio_devices;
  auto simulated = std::make_shared<devices::SimulatedAudioDevices>(devices::Pacing::RealTime);
  simulated->add_device({"sim-mic", "Simulated Microphone", devices::DeviceType::Microphone},
                        devices::SimulatedSignal::sine(440.0, 0.5f), true);
  devices::set_default_devices(simulated);
  struct Restore {
    ~Restore() { platform::audio_devices::set_default_devices(nullptr); }
  } restore;

  Scenario run;
  run.backend = *created;
  run.output = PALVREN_TEST_OUTPUT_DIR;
  fs::create_directories(run.output);
  fs::remove(run.output / kShot);

  auto definition = definition::build_application_definition(definition::embedded_web_assets());
  ASSERT_TRUE(definition) << definition.error();
  auto table = commands::build_command_table();
  ASSERT_TRUE(table) << table.error();

  shell::ShellOptions options;
  options.args = {"palvren_desktop", "--full-app"};
  options.home = home.path();
  options.backend = run.backend;
  options.runtime.worker_threads = 2;
  shell::Builder builder(std::move(options));
  builder.context(definition->shell_context());
  for (auto& plugin : shell::core::core_plugins()) builder.plugin(std::move(plugin));
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  builder.plugin(shell::plugins::log::Builder()
                     .clear_targets()
                     .target(shell::plugins::log::Callback{[lines](palvren::log::Level, std::string_view line) {
                       std::lock_guard lock(lines->mutex);
                       lines->lines.emplace_back(line);
                     }})
                     .build());
  shell::plugins::autostart::Options autostart;
  autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>();
  builder.plugin(shell::plugins::autostart::make_plugin(std::move(autostart)));
  builder.plugin(shell::plugins::store::make_plugin());
  builder.plugin(shell::plugins::http::make_plugin());
  builder.plugin(shell::plugins::deep_link::make_plugin());
  builder.plugin(shell::plugins::opener::make_plugin(std::make_shared<shell::plugins::opener::RecordingLauncher>()));
  builder.plugin(shell::plugins::panels::make_plugin());
  builder.on_window_event(macos::window_event_handler());
  builder.setup([](shell::App& app) -> tl::expected<void, std::string> {
    app.manage(std::static_pointer_cast<platform::url_scheme::UrlSchemeRegistrar>(
        std::make_shared<platform::url_scheme::SimulatedUrlSchemeRegistrar>()));
    return run_setup(app, palvren::testing::offline_setup_options());
  });
  builder.invoke_handler(commands::make_command_handler(*table));
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  // Polls the steps' conditions; the watchdog only ends a hung run.
  const guint ticker = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        static_cast<Scenario*>(data)->tick();
        return G_SOURCE_CONTINUE;
      },
      &run);
  const guint watchdog = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* scenario = static_cast<Scenario*>(data);
        scenario->fail("timed out in step " + std::to_string(static_cast<int>(scenario->step)) + ": " +
                       scenario->describe());
        return G_SOURCE_REMOVE;
      },
      &run);
  const int code = built->run(run_main_app);
  g_source_remove(ticker);
  if (run.failure.rfind("timed out", 0) != 0) g_source_remove(watchdog);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);

  std::string log_text;
  {
    std::lock_guard lock(lines->mutex);
    for (const auto& line : lines->lines) log_text += line + "\n";
  }
  ASSERT_EQ(run.step, Step::Done) << run.failure << "\nlog:\n" << log_text;
  EXPECT_EQ(code, 0);

  // A panel: no decorations, above every window, never takes the focus.
  ASSERT_TRUE(run.toolbar_shown);
  EXPECT_FALSE(run.toolbar_shown->decorated);
  EXPECT_TRUE(run.toolbar_shown->keep_above);
  EXPECT_FALSE(run.toolbar_shown->accepts_focus);
  EXPECT_FALSE(run.toolbar_shown->active);

  // The page answered with its size, and the window took it.
  ASSERT_TRUE(run.toolbar_sized);
  EXPECT_EQ(run.toolbar_sized->width, run.page_size["width"].get<int>()) << run.page_size.dump();
  EXPECT_EQ(run.toolbar_sized->height, run.page_size["height"].get<int>()) << run.page_size.dump();
  // Every button, the recording's Stop and Discard among them, lies wholly
  // inside the window.
  std::vector<std::string> ids;
  for (const auto& button : run.page_size["buttons"]) {
    const std::string id = button["id"].get<std::string>();
    ids.push_back(id);
    EXPECT_GE(button["left"].get<double>(), 0) << id;
    EXPECT_GE(button["top"].get<double>(), 0) << id;
    EXPECT_LE(button["right"].get<double>(), run.toolbar_sized->width) << id << " " << run.page_size.dump();
    EXPECT_LE(button["bottom"].get<double>(), run.toolbar_sized->height) << id << " " << run.page_size.dump();
  }
  EXPECT_NE(std::find(ids.begin(), ids.end(), "toolbar-stop"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "toolbar-abort"), ids.end());

  // The focused main window took it off the screen.
  ASSERT_TRUE(run.main_focused);
  ASSERT_TRUE(run.toolbar_after_focus);
  EXPECT_FALSE(run.toolbar_after_focus->mapped);

  EXPECT_TRUE(fs::exists(run.output / kShot));
}

}  // namespace
}  // namespace palvren::app

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
