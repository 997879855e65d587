// The desktop parts of the GTK backend on a real (virtual) display: the
// status item's indicator (there is no tray host on the test's bus, so the
// missing host is logged once and the item is still kept), the application
// menu as a menu bar on the main window (an item chosen, an accelerator
// pressed, a disabled item refused), a global shortcut registered by the
// page and pressed with XTest, the toolbar as a panel that the pointer
// enters and moves over, and the panel dragged by its page. A screenshot of
// the whole screen goes to the test output folder.
//
// Runs itself again under `xvfb-run -a` (see support/gui_display.hpp).

#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "shell/desktop_chrome.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/global_shortcut/plugin.hpp"
#include "shell/plugins/log/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/status_item.hpp"
#include "shell/webview.hpp"
#include "support/gui_display.hpp"
#include "support/temp_home.hpp"
#include "tray/images.hpp"
#include "tray/system_tray.hpp"

#if PALVREN_GUI_TEST_DEFINITION
#include "definition/application_definition.hpp"
#endif

// Last: Xlib's macros would clash with the names above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace palvren::shell::gtk {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace panels = plugins::panels;
namespace global_shortcut = plugins::global_shortcut;

constexpr const char* kShortcut = "CommandOrControl+Shift+K";
constexpr const char* kHeldShortcut = "CommandOrControl+Shift+J";  // grabbed by another client first
constexpr LogicalPosition kToolbarAt{600, 300};

std::vector<MenuEntry> test_menu() {
  return {MenuEntry::submenu("Palvren", {MenuEntry::predefined("about"), MenuEntry::separator(),
                                          MenuEntry::item("open_settings", "Settings…", true, "Cmd+,"),
                                          MenuEntry::separator(), MenuEntry::predefined("services"),
                                          MenuEntry::separator(), MenuEntry::predefined("hide"),
                                          MenuEntry::item("quit_palvren", "Quit Palvren", true, "Cmd+Alt+q")}),
          MenuEntry::submenu("File", {MenuEntry::item("cmd_w", "Close Window", true, "Cmd+w")}),
          MenuEntry::submenu("Edit", {MenuEntry::predefined("undo"), MenuEntry::predefined("copy"),
                                      MenuEntry::item("not_now", "Not Now", false, "Cmd+Shift+n")}),
          MenuEntry::submenu("Window", {MenuEntry::predefined("minimize"), MenuEntry::predefined("maximize")})};
}

Context test_context() {
#if PALVREN_GUI_TEST_DEFINITION
  auto definition = definition::build_application_definition(definition::embedded_web_assets());
  if (!definition) {
    ADD_FAILURE() << "no application definition: " << definition.error();
    return {};
  }
  return definition->shell_context();
#else
  return {};
#endif
}

// The steps, each started when the previous one's effect was seen.
enum class Step { Loading, Shortcut, Pressing, Hovering, Dragging, Done, Failed };

struct Scenario {
  std::shared_ptr<GtkBackend> backend;
  std::optional<App> app;
  Display* x = nullptr;
  Display* other_client = nullptr;  // another program on the display
  Step step = Step::Loading;
  std::string failure;
  int pages_loaded = 0;

  std::vector<std::string> chosen_in_status_item;
  std::vector<std::string> menu_events;
  std::optional<GtkBackend::StatusItemState> status_item;
  std::optional<GtkBackend::StatusItemState> status_item_later;
  std::optional<GtkBackend::StatusItemState> status_item_refreshed;
  std::optional<bool> host_present;
  bool disabled_item_refused = false;
  std::vector<std::string> menu_bar;
  std::optional<GtkBackend::NativeState> toolbar_native;
  std::vector<std::string> panel_events;
  std::vector<std::string> page_shortcuts;
  std::vector<std::string> held_tries;
  LogicalPosition drag_from{};
  std::optional<LogicalPosition> toolbar_after_drag;
  int ticks_in_step = 0;

  void fail(std::string why) {
    if (step == Step::Failed) return;
    failure = std::move(why);
    step = Step::Failed;
    app->exit(1);
  }
  std::shared_ptr<WebviewWindow> window(std::string_view label) const { return app->get_webview_window(label); }
  void go(Step next) {
    step = next;
    ticks_in_step = 0;
  }

  // ---- the status item and the menu bar (no waiting) ----
  void status_item_and_menu() {
    StatusItemDescription item;
    item.id = tray::kTrayId;
    item.image = tray::plain_image();
    item.icon_as_template = true;
    item.tooltip = "Palvren";
    item.menu = tray::build_tray_menu({tray::Idle{}, true, false, true, false});
    auto created = status_item::create(*app, item, [this](const std::string& id) { chosen_in_status_item.push_back(id); });
    if (!created) return fail("no status item: " + created.error());
    // A second item finds no host either, and says so no more.
    StatusItemDescription other = item;
    other.id = "second-item";
    if (auto second = status_item::create(*app, other, {}); !second) return fail("no second item: " + second.error());
    status_item = backend->status_item_state(tray::kTrayId);
    host_present = backend->status_item_host_present();
    (void)status_item::set_title(*app, tray::kTrayId, "00:59");
    (void)status_item::set_image(*app, tray::kTrayId, tray::update_image(), true);
    (void)status_item::set_menu(*app, tray::kTrayId,
                                tray::build_tray_menu({tray::Recording{1}, true, true, true, true}));
    status_item_later = backend->status_item_state(tray::kTrayId);
    // Refreshes that set the same image again leave the icon file alone.
    for (int i = 0; i < 5; ++i) (void)status_item::set_image(*app, tray::kTrayId, tray::update_image(), true);
    status_item_refreshed = backend->status_item_state(tray::kTrayId);
    if (!backend->choose_status_item(tray::kTrayId, "open-app")) return fail("no open-app item");

    if (auto main = backend->native_state("main")) menu_bar = main->menu_bar;
    if (!backend->choose_app_menu_item("open_settings")) return fail("no Settings item in the menu bar");
    if (!backend->press_app_menu_accelerator("Cmd+w")) return fail("Cmd+w did nothing");
    disabled_item_refused = !backend->choose_app_menu_item("not_now");
  }

  // ---- a shortcut registered by the page ----
  void register_shortcut() {
    go(Step::Shortcut);
    // Another program (this test's own display connection) holds a
    // combination: the page's two tries to register it both fail with the
    // grab's reason, and nothing stays registered.
    other_client = XOpenDisplay(nullptr);
    if (other_client == nullptr) return fail("no second display connection");
    XGrabKey(other_client, XKeysymToKeycode(other_client, XK_j), ControlMask | ShiftMask, DefaultRootWindow(other_client),
             True, GrabModeAsync, GrabModeAsync);
    XSync(other_client, False);
    backend->evaluate("main", fmt::format(R"((() => {{
      import("/ipc.js").then(async (ipc) => {{
        window.__shortcuts = [];
        ipc.listen("global-shortcut://event", ({{ payload }}) => window.__shortcuts.push(payload.shortcut + " " + payload.state));
        const held = () => ipc.invoke("plugin:global-shortcut|register", {{ shortcuts: ["{}"] }})
                              .then(() => "registered", (e) => String(e.message));
        window.__held = [await held(), await held()];
        return ipc.invoke("plugin:global-shortcut|register", {{ shortcuts: ["{}"] }});
      }}).then(() => {{ window.__registered = true; }}, (e) => {{ window.__registered = String(e); }});
      return true;
    }})())",
                                          kHeldShortcut, kShortcut),
                      [this](GtkBackend::EvalResult r) {
                        if (!r) fail("the page could not register: " + r.error());
                      });
  }

  void press_shortcut() {
    go(Step::Pressing);
    const unsigned codes[] = {XKeysymToKeycode(x, XK_Control_L), XKeysymToKeycode(x, XK_Shift_L),
                              XKeysymToKeycode(x, XK_k)};
    for (unsigned code : codes) XTestFakeKeyEvent(x, code, True, CurrentTime);
    for (int i = 2; i >= 0; --i) XTestFakeKeyEvent(x, codes[i], False, CurrentTime);
    XFlush(x);
  }

  // ---- the toolbar panel ----
  void show_toolbar() {
    go(Step::Hovering);
    auto toolbar = window("toolbar");
    auto registry = panels::registry(*app);
    if (!toolbar || !registry) return fail("no toolbar or no panel registry");
    auto panel = registry->to_panel(toolbar, "PalvrenToolbarPanel");
    if (!panel) return fail("no panel: " + panel.error());
    (*panel)->configure([](panels::PanelSettings& s) {
      s.tracking_area_options = panels::kTrackEnteredAndExited | panels::kTrackMoved;
      s.level = 2147483647;  // above every normal window
    });
    auto handler = std::make_shared<panels::PanelEventHandler>();
    handler->on_mouse_entered([this](const panels::MouseEvent&) { panel_events.push_back("entered"); });
    handler->on_mouse_moved([this](const panels::MouseEvent&) {
      if (panel_events.empty() || panel_events.back() != "moved") panel_events.push_back("moved");
    });
    (*panel)->set_delegate(handler);
    (void)toolbar->set_position(kToolbarAt);
    (*panel)->order_front_regardless();
  }

  void hover_toolbar() {
    XTestFakeMotionEvent(x, -1, static_cast<int>(kToolbarAt.x) + 10, static_cast<int>(kToolbarAt.y) + 10, CurrentTime);
    XTestFakeMotionEvent(x, -1, static_cast<int>(kToolbarAt.x) + 14, static_cast<int>(kToolbarAt.y) + 12, CurrentTime);
    XFlush(x);
  }

  // A press where the page has no button starts the page's drag.
  void drag_toolbar() {
    go(Step::Dragging);
    backend->evaluate("toolbar", R"((() => {
      for (let y = 4; y < innerHeight; y += 4)
        for (let x = 2; x < innerWidth; x += 4) {
          const at = document.elementFromPoint(x, y);
          if (at && !at.closest("button") && at !== document.body && at !== document.documentElement) return { x, y };
        }
      return null;
    })())",
                      [this](GtkBackend::EvalResult r) {
                        if (!r || !r->is_object()) return fail("no free spot on the toolbar page");
                        auto toolbar = window("toolbar");
                        const LogicalPosition at = toolbar->position();
                        drag_from = at;
                        const int px = static_cast<int>(at.x) + (*r)["x"].get<int>();
                        const int py = static_cast<int>(at.y) + (*r)["y"].get<int>();
                        XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
                        XTestFakeButtonEvent(x, 1, True, CurrentTime);
                        XFlush(x);
                        drag_target = {px + 60.0, py + 40.0};
                      });
  }
  LogicalPosition drag_target{};
  bool drag_moving = false;

  // Checks the current step's condition on every tick.
  void tick() {
    ++ticks_in_step;
    switch (step) {
      case Step::Loading: break;
      case Step::Shortcut:
        // Registered once the page's call has come back (the grab is made
        // before the reply).
        backend->evaluate("main", "window.__registered ?? null", [this](GtkBackend::EvalResult r) {
          if (step != Step::Shortcut || !r || r->is_null()) return;
          if (*r != json(true)) return fail("the page could not register: " + r->dump());
          if (!global_shortcut::shortcuts(*app)->is_registered(kShortcut)) return fail("not registered");
          if (global_shortcut::shortcuts(*app)->is_registered(kHeldShortcut)) return fail("a failed grab stayed registered");
          backend->evaluate("main", "window.__held", [this](GtkBackend::EvalResult held) {
            // Ticks keep asking until one answer comes back: only the first
            // answer presses the keys.
            if (step != Step::Shortcut) return;
            if (held && held->is_array()) held_tries = held->get<std::vector<std::string>>();
            press_shortcut();
          });
        });
        break;
      case Step::Pressing:
        backend->evaluate("main", "window.__shortcuts", [this](GtkBackend::EvalResult r) {
          if (step != Step::Pressing || !r || !r->is_array()) return;
          page_shortcuts = r->get<std::vector<std::string>>();
          if (page_shortcuts.size() >= 2) show_toolbar();
        });
        break;
      case Step::Hovering:
        if (auto native = backend->native_state("toolbar"); native && native->mapped) {
          if (std::count(panel_events.begin(), panel_events.end(), "moved") > 0) {
            toolbar_native = native;
            drag_toolbar();
          } else {
            hover_toolbar();
          }
        }
        break;
      case Step::Dragging: {
        auto toolbar = window("toolbar");
        const auto ops = toolbar->operations();
        const bool asked = std::any_of(ops.begin(), ops.end(), [](const WindowOp& op) { return op.name == "start_dragging"; });
        if (asked && !drag_moving) {
          drag_moving = true;
          // Two steps, then the release once the window has followed.
          XTestFakeMotionEvent(x, -1, static_cast<int>(drag_target.x) - 30, static_cast<int>(drag_target.y) - 20,
                               CurrentTime);
          XTestFakeMotionEvent(x, -1, static_cast<int>(drag_target.x), static_cast<int>(drag_target.y), CurrentTime);
          XFlush(x);
        } else if (drag_moving && toolbar->position().x >= drag_from.x + 60 - 1) {
          XTestFakeButtonEvent(x, 1, False, CurrentTime);
          XFlush(x);
          toolbar_after_drag = toolbar->position();
          finish();
        }
        break;
      }
      case Step::Done:
      case Step::Failed: break;
    }
  }

  void finish() {
    go(Step::Done);
    const fs::path png = fs::path(PALVREN_TEST_OUTPUT_DIR) / "shell_gtk_desktop.png";
    if (auto shot = backend->screenshot(png); !shot) return fail("no screenshot: " + shot.error());
    app->exit(0);
  }
};

TEST(GtkDesktopGui, StatusItemMenuBarShortcutsAndToolbarPanel) {
  if (!display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
#if !PALVREN_GUI_TEST_DEFINITION
  GTEST_SKIP() << "needs the application definition and its embedded pages";
#endif
  // Without a session bus nothing must start one: the item then finds no host.
  const fs::path output = PALVREN_TEST_OUTPUT_DIR;
  fs::create_directories(output);
  fs::remove(output / "shell_gtk_desktop.png");
  palvren::testing::TempHome home;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.path() / "no-bus").string()).c_str(), 1);
  }

  auto created = GtkBackend::create(GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  Scenario run;
  run.backend = *created;
  run.x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(run.x, &event_base, &error_base, &major, &minor)) << "no XTest on this display";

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
  builder.plugin(global_shortcut::make_plugin());
  builder.plugin(panels::make_plugin());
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
                       run.app->run_on_main_thread([&run] {
                         if (++run.pages_loaded != 2 || run.step != Step::Loading) return;
                         run.status_item_and_menu();
                         if (run.step != Step::Failed) run.register_shortcut();
                       });
                     }})
                     .build());
  builder.menu([](App&) -> tl::expected<std::vector<MenuEntry>, std::string> { return test_menu(); });
  builder.on_menu_event([&run](App&, const std::string& id) { run.menu_events.push_back(id); });
  builder.setup([](App& app) -> tl::expected<void, std::string> {
    auto main = app.get_webview_window("main");
    auto toolbar = app.get_webview_window("toolbar");
    if (!main || !toolbar) return tl::unexpected(std::string("no main or toolbar window"));
    main->show();
    return {};
  });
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
      75,
      [](gpointer data) -> gboolean {
        auto* scenario = static_cast<Scenario*>(data);
        scenario->fail(fmt::format("timed out in step {}", static_cast<int>(scenario->step)));
        return G_SOURCE_REMOVE;
      },
      &run);
  const int code = built->run();
  g_source_remove(ticker);
  if (run.failure.rfind("timed out", 0) != 0) g_source_remove(watchdog);
  XTestFakeButtonEvent(run.x, 1, False, CurrentTime);
  if (run.other_client != nullptr) XCloseDisplay(run.other_client);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);

  std::string log_text;
  int host_lines = 0;
  {
    std::lock_guard lock(lines->mutex);
    for (const auto& line : lines->lines) {
      log_text += line + "\n";
      if (line.find("no status-item host on this desktop") != std::string::npos) ++host_lines;
    }
  }
  ASSERT_EQ(run.step, Step::Done) << run.failure << "\nshortcuts seen: " << json(run.page_shortcuts).dump()
                                  << "\npanel events: " << json(run.panel_events).dump() << "\nlog:\n" << log_text;
  EXPECT_EQ(code, 0);

  // The indicator holds the item on the test's bus, which has no host:
  // logged once for both items.
  EXPECT_EQ(run.host_present, std::optional<bool>(false));
  EXPECT_EQ(host_lines, 1) << log_text;
  ASSERT_TRUE(run.status_item);
  EXPECT_TRUE(run.status_item->active);
  EXPECT_EQ(run.status_item->tooltip, "Palvren");
  EXPECT_EQ(run.status_item->title, "");
  EXPECT_EQ(run.status_item->menu,
            (std::vector<std::string>{"Start Recording", "-", "Open Palvren", "-", "Ask Palvren", "-", "App Settings",
                                      "Check for Updates", "Quit Palvren"}))
      << json(run.status_item->menu).dump();
  ASSERT_TRUE(run.status_item_later);
  EXPECT_EQ(run.status_item_later->title, "00:59");
  EXPECT_NE(run.status_item_later->icon, run.status_item->icon);
  ASSERT_TRUE(run.status_item_refreshed);
  EXPECT_EQ(run.status_item_refreshed->icon, run.status_item_later->icon);
  // The run has ended: its images went with the status item.
  EXPECT_FALSE(fs::exists(run.status_item_later->icon.parent_path())) << run.status_item_later->icon;
  // Rebuilt for a recording: the update item is off while it runs.
  EXPECT_EQ(run.status_item_later->menu,
            (std::vector<std::string>{"Stop Recording", "-", "Open Palvren", "Hide Toolbar", "-", "Ask Palvren", "-",
                                      "App Settings", "(off) Install Update \u2913", "Quit Palvren"}))
      << json(run.status_item_later->menu).dump();
  EXPECT_EQ(run.chosen_in_status_item, (std::vector<std::string>{"open-app"}));

  // The menu bar on the main window: Services and Hide left out; a click
  // and an accelerator came through as menu events; a disabled item did not.
  EXPECT_EQ(run.menu_bar, (std::vector<std::string>{"Palvren", "File", "Edit", "Window"}));
  EXPECT_EQ(run.menu_events, (std::vector<std::string>{"open_settings", "cmd_w"}));
  EXPECT_TRUE(run.disabled_item_refused);

  // A combination another program holds: refused with the grab's reason at
  // every try, never "already registered".
  ASSERT_EQ(run.held_tries.size(), 2u) << json(run.held_tries).dump();
  for (const auto& answer : run.held_tries) {
    EXPECT_NE(answer.find("could not be grabbed"), std::string::npos) << answer;
  }

  // The page's shortcut fired on the key press and on its release.
  EXPECT_EQ(run.page_shortcuts, (std::vector<std::string>{std::string(kShortcut) + " Pressed",
                                                          std::string(kShortcut) + " Released"}));

  // The toolbar: a panel that takes no focus, kept above; the pointer
  // entered and moved over it; the page's drag moved it.
  ASSERT_TRUE(run.toolbar_native);
  EXPECT_FALSE(run.toolbar_native->decorated);
  EXPECT_FALSE(run.toolbar_native->accepts_focus);
  EXPECT_TRUE(run.toolbar_native->keep_above);
  EXPECT_TRUE(run.toolbar_native->utility);
  ASSERT_GE(run.panel_events.size(), 2u);
  EXPECT_EQ(run.panel_events.front(), "entered");
  ASSERT_TRUE(run.toolbar_after_drag);
  EXPECT_GE(run.toolbar_after_drag->x, run.drag_from.x + 59);
  EXPECT_GE(run.toolbar_after_drag->y, run.drag_from.y + 39);

  cairo_surface_t* image = cairo_image_surface_create_from_png((output / "shell_gtk_desktop.png").c_str());
  EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), palvren::testing::kGuiScreenWidth);
  EXPECT_EQ(cairo_image_surface_get_height(image), palvren::testing::kGuiScreenHeight);
  cairo_surface_destroy(image);
}

}  // namespace
}  // namespace palvren::shell::gtk

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
