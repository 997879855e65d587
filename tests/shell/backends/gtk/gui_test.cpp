// The GTK backend on a real (virtual) display: the application opens
// "main", which loads "/index.html" from the embedded assets; the page asks
// the core commands for the version and shows it (the toolbar's page shows
// what it is about, with no version); the window is resized and
// moved; an event reaches the page; a screenshot goes to the test output
// folder; what the page shows is read back; the close button ends the
// application.
//
// The executable runs itself again under `xvfb-run -a`, on a virtual X
// display of its own, so that a desktop's window manager (focus rules,
// placement) cannot change what it sees; PALVREN_GUI_TEST_ON_DISPLAY=1 keeps
// it on the present display. Without xvfb-run it stays on the present
// display, and without a display it skips. As root, WebKit's sandbox is
// turned off for this process only.

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/log/plugin.hpp"
#include "shell/plugins/opener/plugin.hpp"
#include "shell/webview.hpp"
#include "support/deadline.hpp"
#include "support/gui_display.hpp"
#include "support/temp_home.hpp"

#if PALVREN_GUI_TEST_DEFINITION
#include "definition/app_icon.hpp"
#include "definition/application_definition.hpp"
#else
#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#endif

namespace palvren::shell::gtk {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The program's name on the desktop, as the application gives it (GTK takes
// it once per process, from the first backend).
constexpr const char* kProgramName = "com.palvren.desktop";

#if !PALVREN_GUI_TEST_DEFINITION
// The web interface's files, read from the source tree (the embedded table
// needs the application definition, which this build lacks).
class WebFolder final : public AssetResolver {
 public:
  std::optional<Asset> get(std::string_view path) const override {
    std::string file(path == "/" || path == "/toolbar" || path == "/notification" ? "/index.html" : path);
    std::ifstream in(fs::path(PALVREN_WEB_DIR) / file.substr(1), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    const std::string type = file.ends_with(".js")    ? "application/javascript"
                             : file.ends_with(".css") ? "text/css"
                             : file.ends_with(".ico") ? "image/x-icon"
                                                      : "text/html";
    return Asset{{text.begin(), text.end()}, type, std::nullopt};
  }
};
#endif

// The application definition's "main" and "toolbar" windows (both hidden
// at first; the toolbar transparent, undecorated and always on top).
Context test_context() {
#if PALVREN_GUI_TEST_DEFINITION
  auto definition = definition::build_application_definition(definition::embedded_web_assets());
  if (!definition) {
    ADD_FAILURE() << "no application definition: " << definition.error();
    return {};
  }
  return definition->shell_context();
#else
  Context context;
  context.package.version = "1.44.0";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Palvren";
  main.size = {1200, 1000};
  main.min_size = LogicalSize{700, 728};
  main.center = true;
  main.visible = false;
  WindowConfig toolbar;
  toolbar.label = "toolbar";
  toolbar.url = "/toolbar";
  toolbar.size = {320, 55};
  toolbar.resizable = false;
  toolbar.transparent = true;
  toolbar.decorations = false;
  toolbar.always_on_top = true;
  toolbar.skip_taskbar = true;
  toolbar.visible = false;
  context.windows = {main, toolbar};
  context.assets = std::make_shared<WebFolder>();
  return context;
#endif
}

std::string event_kind(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::Focused: return "Focused";
    case WindowEventKind::Moved: return "Moved";
    case WindowEventKind::Resized: return "Resized";
    case WindowEventKind::CloseRequested: return "CloseRequested";
    case WindowEventKind::Destroyed: return "Destroyed";
    case WindowEventKind::ScaleFactorChanged: return "ScaleFactorChanged";
  }
  return "?";
}

// The steps of the test, each started by what the previous one caused.
enum class Step { Loading, Resizing, Moving, ReadingBack, Closing, Done, Failed };

constexpr LogicalSize kSize{800, 760};
constexpr LogicalPosition kPosition{24, 16};

// Main-thread state of the run, except `pages_loaded`.
struct Scenario {
  std::shared_ptr<GtkBackend> backend;
  std::optional<App> app;
  Step step = Step::Loading;
  std::string failure;
  std::vector<std::string> window_events;  // "<label>: <event>"
  json main_page;
  json toolbar_page;
  fs::path output;
  std::atomic<int> pages_loaded{0};

  void fail(std::string why) {
    if (step == Step::Failed) return;
    failure = std::move(why);
    step = Step::Failed;
    app->exit(1);
  }
  std::shared_ptr<WebviewWindow> window(std::string_view label) const { return app->get_webview_window(label); }

  void start() {
    step = Step::Resizing;
    window("main")->set_size(kSize);
  }

  // Both windows' pages after an event for "main", and a screenshot of each.
  void read_back() {
    step = Step::ReadingBack;
    auto toolbar = window("toolbar");
    toolbar->set_panel(true);
    toolbar->show();  // as a panel: without taking focus
    // The page's transport hands every message to its receiver: the test
    // notes the events it gets there, then sends one.
    backend->evaluate("main",
                      R"((() => {
                        const bridge = window.__PALVREN_IPC__;
                        const receive = bridge.receive;
                        window.__testEvents = [];
                        bridge.receive = (text) => {
                          const message = JSON.parse(text);
                          if (message.kind === "event" && message.event !== "log://log") {
                            window.__testEvents.push(`${message.event} ${JSON.stringify(message.payload)}`);
                          }
                          return receive(text);
                        };
                        return true;
                      })())",
                      [this](GtkBackend::EvalResult installed) {
                        if (!installed) return fail("watching main's events failed: " + installed.error());
                        app->emit_to("main", "gui-test-ping", json{{"n", 7}});
                        read_back_main();
                      });
  }

  void read_back_main() {
    // Evaluated after the event has been handed to the page.
    backend->evaluate("main",
                      R"(({ version: document.getElementById("version").dataset.version ?? null,
                            text: document.getElementById("version").textContent,
                            events: window.__testEvents,
                            origin: location.origin }))",
                      [this](GtkBackend::EvalResult page) {
                        if (!page) return fail("reading main back failed: " + page.error());
                        main_page = *page;
                        snapshot("main", [this] { read_back_toolbar(); });
                      });
  }

  void read_back_toolbar() {
    backend->evaluate("toolbar",
                      R"(({ path: location.pathname, toolbar: document.body.classList.contains("toolbar"),
                            label: document.getElementById("toolbar-label").textContent }))",
                      [this](GtkBackend::EvalResult page) {
                        if (!page) return fail("reading the toolbar back failed: " + page.error());
                        toolbar_page = *page;
                        snapshot("toolbar", [this] {
                          step = Step::Closing;
                          if (!backend->request_close("main")) fail("no main window to close");
                        });
                      });
  }

  void snapshot(const std::string& label, std::function<void()> then) {
    backend->snapshot(label, output / fmt::format("shell_gtk_{}.png", label),
                      [this, label, then](tl::expected<void, std::string> written) {
                        if (!written) return fail(fmt::format("no screenshot of {}: {}", label, written.error()));
                        then();
                      });
  }

  void on_window_event(const std::string& label, const WindowEvent& event) {
    std::string entry = label + ": " + event_kind(event.kind);
    if (event.kind == WindowEventKind::Focused) entry += event.focused ? " in" : " out";
    if (event.kind == WindowEventKind::Resized) entry += fmt::format(" {}x{}", event.size.width, event.size.height);
    if (event.kind == WindowEventKind::Moved) entry += fmt::format(" {},{}", event.position.x, event.position.y);
    window_events.push_back(entry);
    if (label != "main" && !(label == "toolbar" && event.kind == WindowEventKind::Destroyed)) return;
    if (step == Step::Resizing && event.kind == WindowEventKind::Resized && event.size == kSize) {
      step = Step::Moving;
      window("main")->set_position(kPosition);
    } else if (step == Step::Moving && event.kind == WindowEventKind::Moved && event.position == kPosition) {
      read_back();
    } else if (step == Step::Closing && event.kind == WindowEventKind::Destroyed) {
      // Closing the last window ends the application.
      if (label == "main" && !backend->request_close("toolbar")) fail("no toolbar to close");
      if (label == "toolbar") step = Step::Done;
    }
  }
};

std::ptrdiff_t position_of(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) - entries.begin();
}

void expect_png(const fs::path& png, LogicalSize size) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS) << png;
  EXPECT_EQ(cairo_image_surface_get_width(image), size.width) << png;
  EXPECT_EQ(cairo_image_surface_get_height(image), size.height) << png;
  cairo_surface_destroy(image);
}

TEST(GtkBackendGui, WindowsShowTheirPagesAndTalkToTheShell) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(GtkBackendOptions{.ephemeral = true, .program_name = kProgramName});
  ASSERT_TRUE(created) << created.error();

  Scenario run;
  run.backend = *created;
  run.output = PALVREN_TEST_OUTPUT_DIR;
  fs::create_directories(run.output);
  for (const char* label : {"main", "toolbar"}) fs::remove(run.output / fmt::format("shell_gtk_{}.png", label));
  palvren::testing::TempHome home;

  Context context = test_context();
  ASSERT_EQ(context.windows.size(), 2u);
  const std::string version = context.package.version;

  ShellOptions options;
  options.home = home.path();
  options.backend = run.backend;
  options.runtime.worker_threads = 1;
  Builder builder(std::move(options));
  builder.context(std::move(context));
  for (auto& plugin : core::core_plugins()) builder.plugin(std::move(plugin));
  // Each page logs once it has shown the version it asked the core for.
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  auto lines = std::make_shared<Lines>();
  // The main page names the version it asked for; the toolbar's names none.
  const std::string loaded = fmt::format("web interface {} loaded on /", version);
  const std::string toolbar_loaded = "web interface loaded on /toolbar";
  builder.plugin(plugins::log::Builder()
                     .clear_targets()
                     .target(plugins::log::Callback{[lines, loaded, toolbar_loaded, &run](palvren::log::Level, std::string_view line) {
                       {
                         std::lock_guard lock(lines->mutex);
                         lines->lines.emplace_back(line);
                       }
                       if (line.find(loaded) == std::string_view::npos && line.find(toolbar_loaded) == std::string_view::npos) return;
                       if (++run.pages_loaded != 2) return;
                       run.app->run_on_main_thread([&run] {
                         if (run.step == Step::Loading) run.start();
                       });
                     }})
                     .build());
  builder.setup([](App& app) -> tl::expected<void, std::string> {
    auto main = app.get_webview_window("main");
    if (!main) return tl::unexpected(std::string("no main window"));
    main->show();
    return {};
  });
  builder.on_window_event(
      [&run](WebviewWindow& window, const WindowEvent& event) { run.on_window_event(window.label(), event); });
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  // A watchdog, not a delay: only a hung step reaches it.
  const guint watchdog = g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        static_cast<Scenario*>(data)->fail("timed out");
        return G_SOURCE_REMOVE;
      },
      &run);
  const int code = built->run();
  if (run.failure != "timed out") g_source_remove(watchdog);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);

  std::string log_text;
  {
    std::lock_guard lock(lines->mutex);
    for (const auto& line : lines->lines) log_text += line + "\n";
  }
  const auto& events = run.window_events;
  if (std::getenv("PALVREN_GUI_TEST_VERBOSE")) std::printf("%s\n%s\n", json(events).dump().c_str(), log_text.c_str());
  ASSERT_EQ(run.step, Step::Done) << run.failure << "\nwindow events: " << json(events).dump() << "\nlog:\n"
                                  << log_text;
  EXPECT_EQ(code, 0);

  // The pages got the core commands' replies, under the application's own
  // origin; "main" got its event; their log lines came through the log plugin.
  EXPECT_EQ(run.main_page, (json{{"version", version},
                                 {"text", "Version " + version},
                                 {"events", {"gui-test-ping {\"n\":7}"}},
                                 {"origin", "app://localhost"}}));
  EXPECT_EQ(run.toolbar_page, (json{{"path", "/toolbar"}, {"toolbar", true}, {"label", "Recording"}}));
  EXPECT_NE(log_text.find("webview:main.js"), std::string::npos) << log_text;

  // The native windows reported focus, the new geometry and the close
  // requests; the panel took no focus.
  const auto in = position_of(events, "main: Focused in");
  const auto resized = position_of(events, fmt::format("main: Resized {}x{}", kSize.width, kSize.height));
  const auto moved = position_of(events, fmt::format("main: Moved {},{}", kPosition.x, kPosition.y));
  const auto close = position_of(events, "main: CloseRequested");
  const auto destroyed = position_of(events, "main: Destroyed");
  const auto toolbar_destroyed = position_of(events, "toolbar: Destroyed");
  EXPECT_LT(in, resized) << json(events).dump();
  EXPECT_LT(resized, moved) << json(events).dump();
  EXPECT_LT(moved, close) << json(events).dump();
  EXPECT_LT(close, destroyed) << json(events).dump();
  EXPECT_LT(destroyed, toolbar_destroyed) << json(events).dump();
  EXPECT_LT(toolbar_destroyed, static_cast<std::ptrdiff_t>(events.size())) << json(events).dump();
  EXPECT_EQ(position_of(events, "toolbar: Focused in"), static_cast<std::ptrdiff_t>(events.size()))
      << json(events).dump();
  EXPECT_GT(position_of(events, "main: Focused out"), close) << json(events).dump();

  // The screenshots show the pages at their windows' sizes.
  expect_png(run.output / "shell_gtk_main.png", kSize);
  expect_png(run.output / "shell_gtk_toolbar.png", {320, 55});
}

// Runs the application until it exits; a watchdog, not a delay, ends a run
// that hangs after `seconds` (its failure "timed out").
template <class BuiltApp, class Run>
int run_watched(BuiltApp& built, Run& run, guint seconds) {
  const guint watchdog = g_timeout_add_seconds(
      seconds,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        r->failure = "timed out";
        r->app->exit(1);
        return G_SOURCE_REMOVE;
      },
      &run);
  const int code = built.run();
  if (run.failure != "timed out") g_source_remove(watchdog);
  return code;
}

#if PALVREN_GUI_TEST_DEFINITION
// Every window shows only the application: a page that sends itself to
// another origin, or asks for a new window, stays where it is, and the
// address takes the road of the page's own open_url: the window's grant
// (the toolbar's page has none), its scopes and the rules over the pages'
// addresses (here one that refuses "/ruled" to the panels, as the sign-in
// refuses its page to them).
TEST(GtkBackendGui, AnAddressAPageLeavesForOpensOnlyAsThatWindowsOpenUrlWould) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(GtkBackendOptions{.ephemeral = true, .program_name = kProgramName});
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<GtkBackend> backend = *created;
  palvren::testing::TempHome home;
  Context context = test_context();
  ASSERT_EQ(context.windows.size(), 2u);
  ASSERT_NE(context.authority, nullptr);
  // The main page names the version it asked for; the toolbar's names none
  // (the notification panel's page says nothing: scripts wait for its page).
  const std::string loaded = fmt::format("web interface {} loaded on /", context.package.version);
  const std::string toolbar_loaded = "web interface loaded on /toolbar";

  struct Row {
    std::string window;
    std::string how;  // "navigate" or "new window"
    std::string path;
    bool opens;
  };
  const std::vector<Row> rows = {
      {"main", "navigate", "main-away", true},
      {"main", "new window", "main-new", true},
      {"main", "navigate", "ruled", true},
      {"toolbar", "navigate", "toolbar-away", false},
      {"toolbar", "new window", "toolbar-new", false},
      {"notification", "navigate", "notification-away", true},
      {"notification", "navigate", "ruled", false},
      {"notification", "new window", "ruled", false},
  };
  const auto address = [](const Row& row) { return "https://outside.example/" + row.path + "?token=t1"; };
  std::vector<std::string> expected_opened;
  std::size_t refusals = 0;
  for (const Row& row : rows) {
    if (row.opens) expected_opened.push_back("open " + address(row));
    refusals += row.opens ? 0 : 1;
  }
  std::sort(expected_opened.begin(), expected_opened.end());

  ShellOptions options;
  options.home = home.path();
  options.backend = backend;
  options.runtime.worker_threads = 1;
  Builder builder(std::move(options));
  builder.context(std::move(context));
  for (auto& plugin : core::core_plugins()) builder.plugin(std::move(plugin));
  auto browser = std::make_shared<plugins::opener::RecordingLauncher>();
  builder.plugin(plugins::opener::make_plugin(browser));
  builder.setup([](App& app) -> tl::expected<void, std::string> {
    WindowConfig notification;
    notification.label = "notification";
    notification.url = "/notification";
    notification.size = {360, 120};
    notification.decorations = false;
    notification.visible = false;
    if (auto made = app.create_window(notification); !made) return tl::unexpected(made.error());
    for (const char* label : {"main", "toolbar", "notification"}) {
      if (auto window = app.get_webview_window(label)) window->show();
    }
    app.state<plugins::opener::Opener>()->refuse_for_pages([](const std::string& url, const std::string& window) {
      return window != "main" && url.find("/ruled") != std::string::npos;
    });
    return {};
  });

  struct Run {
    std::optional<App> app;
    std::atomic<int> pages_loaded{0};
    std::string failure;
    json pages = json::object();
    std::vector<std::string> opened;
    std::mutex mutex;
    std::string log;
    std::size_t refused = 0;  // "did not open in the browser" lines
  } run;
  const std::vector<std::string> labels = {"main", "toolbar", "notification"};
  // One row at a time (a page's later navigation would replace one not yet
  // decided): the next once the last has had its answer.
  const auto leave = [&](const Row& row) {
    const std::string script =
        row.how == "navigate" ? fmt::format(R"((() => {{ location.href = "{}"; return true; }})())", address(row))
                              : fmt::format(R"((() => {{ window.open("{}", "_blank"); return true; }})())", address(row));
    backend->evaluate(row.window, script, [&run, row](GtkBackend::EvalResult done) {
      if (done) return;
      std::lock_guard lock(run.mutex);
      run.log += row.window + ": " + done.error() + "\n";
    });
  };
  builder.plugin(plugins::log::Builder()
                     .clear_targets()
                     .target(plugins::log::Callback{[&](palvren::log::Level, std::string_view line) {
                       {
                         std::lock_guard lock(run.mutex);
                         run.log += std::string(line) + "\n";
                         if (line.find("did not open in the browser") != std::string_view::npos) ++run.refused;
                       }
                       if (line.find(loaded) == std::string_view::npos && line.find(toolbar_loaded) == std::string_view::npos) {
                         return;
                       }
                       ++run.pages_loaded;
                     }})
                     .build());
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  // Each row is answered when the browser took its address or the log said
  // why not; once every row is, each page is read back.
  struct Poll {
    Run* run;
    GtkBackend* backend;
    std::shared_ptr<plugins::opener::RecordingLauncher> browser;
    std::vector<std::string> labels;
    std::function<void(std::size_t)> start_row;
    std::size_t rows, started = 0;
  } poll{&run, backend.get(), browser, labels, [&](std::size_t i) { leave(rows[i]); }, rows.size()};
  const guint poller = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        if (p->run->pages_loaded < 2) return G_SOURCE_CONTINUE;
        std::size_t answered = 0;
        {
          std::lock_guard lock(p->run->mutex);
          answered = p->browser->calls().size() + p->run->refused;
        }
        if (answered < p->started) return G_SOURCE_CONTINUE;
        if (p->started < p->rows) {
          p->start_row(p->started++);
          return G_SOURCE_CONTINUE;
        }
        p->run->opened = p->browser->calls();
        auto left = std::make_shared<std::size_t>(p->labels.size());
        for (const std::string& label : p->labels) {
          p->backend->evaluate(label, "location.href", [p, label, left](GtkBackend::EvalResult page) {
            p->run->pages[label] = page ? *page : json("error: " + page.error());
            p->run->pages[label + " in the shell"] = p->run->app->get_webview_window(label)->url();
            if (--*left == 0) p->run->app->exit(0);
          });
        }
        return G_SOURCE_REMOVE;
      },
      &poll);
  const int code = run_watched(*built, run, 60);
  if (run.opened.empty()) g_source_remove(poller);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);

  ASSERT_EQ(code, 0) << run.failure << ", pages loaded: " << run.pages_loaded << ", rows started: " << poll.started
                     << ", opened: " << json(browser->calls()).dump() << "\nlog:\n" << run.log;
  std::sort(run.opened.begin(), run.opened.end());
  EXPECT_EQ(run.opened, expected_opened) << run.log;
  EXPECT_EQ(run.refused, refusals) << run.log;
  // The toolbar's page has no grant of open_url; the rule refuses the
  // notification's; neither line shows the address's query.
  EXPECT_NE(run.log.find("window toolbar: https://outside.example/toolbar-away did not open in the browser: Command "
                         "plugin:opener|open_url not allowed by ACL"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("window notification: https://outside.example/ruled did not open in the browser: Not "
                         "allowed to open url https://outside.example/ruled\n"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("token=t1"), std::string::npos) << run.log;
  EXPECT_EQ(run.pages, (json{{"main", "app://localhost/index.html"},
                             {"main in the shell", "app://localhost/index.html"},
                             {"toolbar", "app://localhost/toolbar"},
                             {"toolbar in the shell", "app://localhost/toolbar"},
                             {"notification", "app://localhost/notification"},
                             {"notification in the shell", "app://localhost/notification"}}));
}
#endif

// The web processes this process started (directly, or through a sandbox).
std::vector<pid_t> web_processes() {
  const auto parent_and_name = [](pid_t pid) -> std::pair<pid_t, std::string> {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return {0, ""};
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == "Z") return {0, ""};
    return {parent, text.substr(open + 1, close - open - 1)};
  };
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    auto [parent, comm] = parent_and_name(pid);
    if (comm != "WebKitWebProces") continue;  // the kernel keeps 15 characters
    for (int depth = 0; parent > 1 && depth < 8; ++depth) {
      if (parent == ::getpid()) {
        found.push_back(pid);
        break;
      }
      parent = parent_and_name(parent).first;
    }
  }
  return found;
}

// Whether `signal` is in the set of the process `pid` that /proc names
// `field` ("SigBlk": blocked, "ShdPnd": sent and waiting).
bool in_signal_set(pid_t pid, std::string_view field, int signal) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(field) || line.size() <= field.size() + 1 || line[field.size()] != ':') continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
  }
  return false;
}

// A page whose web process is killed comes back: the application loads it
// again (it reads its state anew), scripts and events sent meanwhile fail
// or go with one log line for all, and the page answers again within a
// bound. The terminal's Ctrl-C does not reach the web processes: it waits
// in them, blocked, and the page goes on.
TEST(GtkBackendGui, APageWhoseWebProcessIsKilledComesBackAndAnswers) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(GtkBackendOptions{.ephemeral = true, .program_name = kProgramName});
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<GtkBackend> backend = *created;
  palvren::testing::TempHome home;
  Context context = test_context();
  // The main window alone: every web process of the run is its.
  std::erase_if(context.windows, [](const WindowConfig& window) { return window.label != "main"; });
  const std::string loaded = fmt::format("web interface {} loaded on /", context.package.version);

  ShellOptions options;
  options.home = home.path();
  options.backend = backend;
  options.runtime.worker_threads = 1;
  Builder builder(std::move(options));
  builder.context(std::move(context));
  for (auto& plugin : core::core_plugins()) builder.plugin(std::move(plugin));
  builder.setup([](App& app) -> tl::expected<void, std::string> {
    if (auto main = app.get_webview_window("main")) main->show();
    return {};
  });

  enum class Phase { Loading, Killed, Back, Done };
  struct Run {
    std::optional<App> app;
    GtkBackend* backend = nullptr;
    std::mutex mutex;
    std::string log;
    int loads = 0;
    Phase phase = Phase::Loading;
    std::string failure;
    std::vector<pid_t> killed;
    bool interrupt_held = false;      // SIGINT waited, blocked, in every web process
    std::size_t failed_meanwhile = 0;  // scripts that failed while the page was gone
    std::size_t flood = 0;            // events sent while it was gone
    json answer;
    std::string location;
    std::chrono::steady_clock::time_point killed_at;
    std::chrono::milliseconds bound{0};
  } run;
  run.backend = backend.get();
  run.bound = palvren::testing::scaled_deadline(std::chrono::seconds(30));
  builder.plugin(plugins::log::Builder()
                     .clear_targets()
                     .target(plugins::log::Callback{[&run, loaded](palvren::log::Level, std::string_view line) {
                       std::lock_guard lock(run.mutex);
                       run.log += std::string(line) + "\n";
                       if (line.find(loaded) != std::string_view::npos) ++run.loads;
                     }})
                     .build());
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  const guint ticker = g_timeout_add(
      10,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        int loads = 0;
        {
          std::lock_guard lock(r->mutex);
          loads = r->loads;
        }
        switch (r->phase) {
          case Phase::Loading: {
            if (loads < 1) break;
            r->killed = web_processes();
            if (r->killed.empty()) {
              r->failure = "no web process found";
              r->phase = Phase::Done;
              r->app->exit(1);
              break;
            }
            // The terminal's Ctrl-C, as it reaches the whole group: it waits,
            // blocked, in each web process.
            r->interrupt_held = true;
            for (pid_t pid : r->killed) {
              const bool blocked = in_signal_set(pid, "SigBlk", SIGINT);
              ::kill(pid, SIGINT);
              r->interrupt_held = r->interrupt_held && blocked && in_signal_set(pid, "ShdPnd", SIGINT);
            }
            for (pid_t pid : r->killed) ::kill(pid, SIGKILL);
            r->killed_at = std::chrono::steady_clock::now();
            r->phase = Phase::Killed;
            break;
          }
          case Phase::Killed: {
            if (std::chrono::steady_clock::now() - r->killed_at > r->bound) {
              r->failure = "the page did not come back";
              r->phase = Phase::Done;
              r->app->exit(1);
              break;
            }
            if (loads < 2) {
              // Events and scripts keep coming while the page is gone.
              r->app->emit_to("main", "gui-test-flood", json{{"n", ++r->flood}});
              r->backend->evaluate("main", "1", [r](GtkBackend::EvalResult result) {
                if (!result) ++r->failed_meanwhile;
              });
              break;
            }
            r->phase = Phase::Back;
            r->backend->evaluate("main", "({ sum: 1 + 1, location: location.href })", [r](GtkBackend::EvalResult result) {
              r->answer = result ? *result : json("error: " + result.error());
              r->phase = Phase::Done;
              r->app->exit(0);
            });
            break;
          }
          case Phase::Back:
          case Phase::Done:
            break;
        }
        return G_SOURCE_CONTINUE;  // removed once the run has ended
      },
      &run);
  const int code =
      run_watched(*built, run, static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(run.bound).count() + 60));
  g_source_remove(ticker);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);

  std::string log_text;
  {
    std::lock_guard lock(run.mutex);
    log_text = run.log;
  }
  ASSERT_EQ(code, 0) << run.failure << "\nlog:\n" << log_text;
  EXPECT_TRUE(run.interrupt_held) << "a web process took the terminal's Ctrl-C";
  EXPECT_EQ(run.answer, (json{{"sum", 2}, {"location", "app://localhost/index.html"}}));
  // One line for the end of the web process, none for what was sent to the
  // page meanwhile.
  std::size_t ended_lines = 0;
  for (auto at = log_text.find("the web process ended"); at != std::string::npos;
       at = log_text.find("the web process ended", at + 1)) {
    ++ended_lines;
  }
  EXPECT_EQ(ended_lines, 1u) << log_text;
  EXPECT_NE(log_text.find("webview main: the web process ended (it crashed or was killed); loading the page again"),
            std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("a script in a page failed"), std::string::npos) << log_text;
  EXPECT_GT(run.flood, 0u);
}

#if PALVREN_GUI_TEST_DEFINITION
// What the desktop shows of the application: GLib's names, the X11 window
// class, the window's title and icon, the application menu and About.
struct Identity {
  std::string prgname, application_name, program_class;
  std::string wm_instance, wm_class, title;
  std::vector<int> icon_sizes;
  std::vector<std::string> menu_bar;
  bool about_shown = false;
  std::string about_name, about_version, about_title;
  int about_logo_width = 0;
  bool mapped = false;
};

void read_identity(GtkBackend& backend, Identity& out) {
  out.prgname = g_get_prgname() != nullptr ? g_get_prgname() : "";
  out.application_name = g_get_application_name() != nullptr ? g_get_application_name() : "";
  out.program_class = gdk_get_program_class() != nullptr ? gdk_get_program_class() : "";
  if (auto native = backend.native_state("main")) out.menu_bar = native->menu_bar;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    GtkWindow* window = GTK_WINDOW(it->data);
    if (GTK_IS_ABOUT_DIALOG(window)) continue;
    const char* title = gtk_window_get_title(window);
    if (title == nullptr || std::string_view(title) != "Palvren" || !gtk_widget_get_mapped(GTK_WIDGET(window))) continue;
    out.title = title;
    GList* icons = gtk_window_get_icon_list(window);
    if (icons == nullptr) icons = gtk_window_get_default_icon_list();
    for (GList* i = icons; i != nullptr; i = i->next) out.icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
    g_list_free(icons);
    // WM_CLASS: the instance name and the class, each ended by a NUL.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    guchar* data = nullptr;
    gint length = 0;
    if (gdk_window != nullptr &&
        gdk_property_get(gdk_window, gdk_atom_intern_static_string("WM_CLASS"), GDK_NONE, 0, 1024, FALSE, nullptr,
                         nullptr, &length, &data) != FALSE) {
      const std::string value(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      out.wm_instance = value.substr(0, value.find('\0'));
      if (value.find('\0') != std::string::npos) {
        const std::string rest = value.substr(value.find('\0') + 1);
        out.wm_class = rest.substr(0, rest.find('\0'));
      }
      g_free(data);
    }
  }
  g_list_free(toplevels);

  out.about_shown = backend.choose_app_menu_item("about");
  toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    if (!GTK_IS_ABOUT_DIALOG(it->data)) continue;
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(it->data);
    out.about_name = gtk_about_dialog_get_program_name(about);
    out.about_version = gtk_about_dialog_get_version(about) != nullptr ? gtk_about_dialog_get_version(about) : "";
    out.about_title = gtk_window_get_title(GTK_WINDOW(about)) != nullptr ? gtk_window_get_title(GTK_WINDOW(about)) : "";
    if (GdkPixbuf* logo = gtk_about_dialog_get_logo(about)) out.about_logo_width = gdk_pixbuf_get_width(logo);
    gtk_widget_destroy(GTK_WIDGET(about));
  }
  g_list_free(toplevels);
}

TEST(GtkBackendGui, TheDesktopKnowsTheApplicationAsPalvrenWithItsIconAndAbout) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = GtkBackend::create(GtkBackendOptions{.ephemeral = true, .program_name = kProgramName});
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<GtkBackend> backend = *created;
  palvren::testing::TempHome home;

  ShellOptions options;
  options.home = home.path();
  options.backend = backend;
  options.runtime.worker_threads = 1;
  Builder builder(std::move(options));
  Context context = test_context();
  ASSERT_TRUE(context.icon.has_value());
  builder.context(std::move(context));
  // The application menu is titled with the package name, as the
  // application's own menu is.
  builder.menu([](App& app) -> tl::expected<std::vector<MenuEntry>, std::string> {
    return std::vector<MenuEntry>{MenuEntry::submenu(app.package_info().name, {MenuEntry::predefined("about")})};
  });
  builder.setup([](App& app) -> tl::expected<void, std::string> {
    if (auto main = app.get_webview_window("main")) main->show();
    return {};
  });
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  App app = built->handle();

  struct Run {
    GtkBackend* backend;
    App* app;
    Identity identity;
    int ticks = 0;
  } run{backend.get(), &app, {}, 0};
  // Looks every 50 ms until the main window is on the screen (at most 60 s),
  // then reads what the desktop sees and ends.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Run*>(data);
        auto native = r->backend->native_state("main");
        const bool mapped = native && native->mapped;
        if (!mapped && ++r->ticks < 1200) return G_SOURCE_CONTINUE;
        r->identity.mapped = mapped;
        if (mapped) read_identity(*r->backend, r->identity);
        r->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &run);
  EXPECT_EQ(built->run(), 0);
  const Identity& id = run.identity;
  ASSERT_TRUE(id.mapped);
  EXPECT_EQ(id.prgname, "com.palvren.desktop");
  EXPECT_EQ(id.application_name, "Palvren");
  EXPECT_EQ(id.program_class, "Palvren");
  EXPECT_EQ(id.wm_instance, "com.palvren.desktop");
  EXPECT_EQ(id.wm_class, "Palvren");
  EXPECT_EQ(id.title, "Palvren");
  EXPECT_EQ(id.icon_sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  ASSERT_FALSE(id.menu_bar.empty());
  EXPECT_EQ(id.menu_bar[0], "Palvren");
  EXPECT_TRUE(id.about_shown);
  EXPECT_EQ(id.about_name, "Palvren");
  EXPECT_EQ(id.about_version, "1.44.0");
  EXPECT_EQ(id.about_title, "About Palvren");
  EXPECT_EQ(id.about_logo_width, 128);
}

// The icon files the application installs for the desktop read back as the
// pixels drawn.
TEST(GtkBackendGui, TheInstalledIconFilesAreThePixelsDrawn) {
  for (const std::uint32_t size : {16u, 48u, 256u}) {
    const std::string png = definition::app_icon_png(size);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
    ASSERT_TRUE(read) << (error != nullptr ? error->message : "");
    GdkPixbuf* pixels = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(pixels, nullptr);
    ASSERT_EQ(gdk_pixbuf_get_width(pixels), static_cast<int>(size));
    ASSERT_EQ(gdk_pixbuf_get_n_channels(pixels), 4);
    const std::vector<std::uint8_t> drawn = definition::draw_app_icon(size);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < size; ++y) {
      differing += !std::equal(drawn.begin() + y * size * 4, drawn.begin() + (y + 1) * size * 4, data + y * stride);
    }
    EXPECT_EQ(differing, 0u) << size;
    g_object_unref(loader);
  }
}
#endif

}  // namespace
}  // namespace palvren::shell::gtk

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
