// A running recording stays in view on GTK (a virtual display): the whole
// application set up as at start on the simulated platform, with the real
// pages, recording the simulated microphone (signed out, as every start
// offline begins, or signed in).
//
// - With no status-item host on the session bus (a bare X server), the
//   toolbar's × leaves the toolbar on screen, Ctrl+Q asks the quit question
//   on the main window instead of closing anything, Ctrl+W closes the main
//   window and the toolbar comes back; no setting changes. The toolbar is on
//   every workspace as the X window's state says.
// - The status item's image folder lies in $XDG_RUNTIME_DIR while the
//   application runs and is gone after each way out: a plain quit, "Save
//   and quit" (the page's answer to the quit question) and SIGTERM.
// - Under a window manager (openbox), the Edit and View menus show their
//   shortcuts (Ctrl+Z … Ctrl+A, F11); the editing keys pressed on the main
//   window act on a field of its page (select all, cut, paste, undo, redo);
//   F11 puts the main window into full screen (its X window's state) and
//   the window manager takes it out again (as its own key binding would);
//   the page hears "main-window-fullscreen-will-change" with true, then
//   false. The
//   notification panel is on every workspace as the window manager keeps it.
//
// The executable runs itself again under `xvfb-run -a`; without a display
// it skips, and the full-screen test skips only without openbox.

#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_loop.hpp"
#include "auth/accounts_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "macos/shell/menu.hpp"
#include "recording/recording_manager.hpp"
#include "services/toolbar/toolbar.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/webview.hpp"
#include "support/desktop_app.hpp"
#include "support/gui_display.hpp"
#include "support/temp_home.hpp"
#include "support/window_manager.hpp"

// Last: Xlib's macros would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>

extern char** environ;

namespace palvren::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using shell::gtk::GtkBackend;

constexpr const char* kQuitQuestion = "external-try-quit-while-recording";

// One run of the whole application. `tick` is called every 50 ms on the
// main thread with the run; it moves the run's own steps on.
struct AppRun {
  std::shared_ptr<GtkBackend> backend;
  std::optional<shell::App> app;
  int step = 0;
  bool waiting = false;  // an answer (a page's value, a task) is on its way
  std::string failure;
  std::string log_text;
  std::function<void(AppRun&)> tick;

  void fail(std::string why) {
    if (!failure.empty()) return;
    failure = std::move(why);
    app->exit(1);
  }
  void next() {
    ++step;
    waiting = false;
  }
  std::shared_ptr<shell::WebviewWindow> window(const char* label) const { return app->get_webview_window(label); }
  std::optional<GtkBackend::NativeState> native(const char* label) const { return backend->native_state(label); }
  bool mapped(const char* label) const {
    auto state = native(label);
    return state && state->mapped;
  }

  void sign_in() {
    auto auth = app->try_state<auth::AuthManager>();
    if (!auth) return fail("no auth manager");
    auth->set_tokens(auth::AuthTokens{"access-token", "refresh-token"});
    auth->set_current_user(palvren::testing::make_user("42"));
  }

  // Starts (or stops) the simulated microphone's recording; `then` runs on
  // the main thread once it has.
  void start_recording(std::function<void(AppRun&)> then) {
    auto manager = app->try_state<recording::RecordingManager>();
    if (!manager) return fail("no recording manager");
    recording::StartRecordingParams params;
    params.audio_sources = recording::AudioSources::Microphone;
    params.output_path = *app->path().app_data_dir() / "recordings" / "in-view.m4a";
    waiting = true;
    auto start = [](AppRun* self, std::shared_ptr<recording::RecordingManager> manager,
                    recording::StartRecordingParams params, std::function<void(AppRun&)> then) -> rt::Task<void> {
      auto started = manager->start_recording(std::move(params), std::string("session-in-view"));
      auto result = co_await std::move(started);
      std::string why = result ? std::string() : "start: " + result.error().display();
      self->app->run_on_main_thread([self, why, then] {
        if (!why.empty()) return self->fail(why);
        then(*self);
      });
    };
    app->runtime().spawn(start(this, manager, std::move(params), std::move(then)));
  }
  void stop_recording(std::function<void(AppRun&)> then) {
    auto manager = app->try_state<recording::RecordingManager>();
    waiting = true;
    auto stop = [](AppRun* self, std::shared_ptr<recording::RecordingManager> manager,
                   std::function<void(AppRun&)> then) -> rt::Task<void> {
      auto stopped = manager->stop_recording(false, std::string("test"));
      auto result = co_await std::move(stopped);
      std::string why = result ? std::string() : "stop: " + result.error().display();
      self->app->run_on_main_thread([self, why, then] {
        if (!why.empty()) return self->fail(why);
        then(*self);
      });
    };
    app->runtime().spawn(stop(this, manager, std::move(then)));
  }
  // Runs `command` as the page of `label` does; `then` gets its reply.
  void invoke(const char* label, std::string command, json args,
              std::function<void(AppRun&, tl::expected<json, std::string>)> then) {
    auto target = window(label);
    if (!target) return fail(std::string("no window ") + label);
    waiting = true;
    auto call = [](AppRun* self, std::shared_ptr<shell::WebviewWindow> target, std::string command, json args,
                   std::function<void(AppRun&, tl::expected<json, std::string>)> then) -> rt::Task<void> {
      auto invoked = target->webview().invoke(std::move(command), std::move(args));
      auto result = co_await std::move(invoked);
      tl::expected<json, std::string> reply =
          result ? tl::expected<json, std::string>(*result) : tl::unexpected(result.error().text());
      self->app->run_on_main_thread([self, reply, then] { then(*self, reply); });
    };
    app->runtime().spawn(call(this, target, std::move(command), std::move(args), std::move(then)));
  }
  // Applies the toolbar's rule once, as a tick of its loop does.
  void reconcile(std::function<void(AppRun&)> then) {
    waiting = true;
    auto once = [](AppRun* self, std::function<void(AppRun&)> then) -> rt::Task<void> {
      auto reconciled = services::toolbar::reconcile_toolbar_once(*self->app);
      co_await std::move(reconciled);
      // After the window requests the tick posted.
      self->app->run_on_main_thread([self, then] { then(*self); });
    };
    app->runtime().spawn(once(this, std::move(then)));
  }

  std::optional<shared::Value> setting(std::string_view key) const {
    auto value = shared::get_other_setting(*app, std::string(key));
    return value ? *value : std::nullopt;
  }
  std::size_t page_received(const char* label, const char* event) const {
    auto target = window(label);
    return target ? target->webview().received_count(event) : 0;
  }
};

struct Machine {
  palvren::testing::OfflineDesktop desktop;
  palvren::testing::TempHome& home = desktop.home;
  fs::path runtime = home.path() / "runtime";
  std::optional<palvren::testing::EnvVar> runtime_dir;
  palvren::testing::SimulatedMicrophones microphone{palvren::testing::SimulatedMicrophones::one_tone()};

  Machine() {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    runtime_dir.emplace("XDG_RUNTIME_DIR", runtime.string());
  }
};

// Builds the application as the executable's full start does and runs it
// until it exits; the exit code.
int run_app(AppRun& run, const Machine& machine) {
  auto created = GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  if (!created) {
    run.failure = created.error();
    return -1;
  }
  run.backend = *created;
  auto full = palvren::testing::full_app(run.backend, machine.home.path(), /*handle_signals=*/true);
  if (!full) {
    run.failure = full.error();
    return -1;
  }
  palvren::testing::LogLines lines;
  palvren::testing::add_offline_start(full->builder, lines.plugin());
  full->builder.menu(macos::menu::build_menu);
  full->builder.on_menu_event(macos::menu::handle_menu_events);
  full->builder.invoke_handler(full->commands);
  auto built = full->builder.build();
  if (!built) {
    run.failure = built.error();
    return -1;
  }
  run.app.emplace(built->handle());

  const int code = palvren::testing::run_ticking(
      [&] { return built->run(run_main_app); }, std::chrono::milliseconds(50),
      [&run] {
        if (run.failure.empty() && !run.waiting) run.tick(run);
      },
      std::chrono::seconds(90), [&run] { run.fail("timed out in step " + std::to_string(run.step)); });
  palvren::testing::end_app(run.app, built);
  run.log_text = lines.text();
  return code;
}

// The status item's image folder now, checked to lie in the runtime folder.
void expect_folder_in_runtime(AppRun& run, const Machine& machine, std::optional<fs::path>& seen) {
  auto folder = run.backend->status_item_folder();
  if (!folder) return run.fail("the status item has no image folder");
  seen = folder;
  if (folder->parent_path() != machine.runtime) run.fail("image folder outside the runtime folder: " + folder->string());
}

TEST(RecordingInView, WithoutAStatusHostNeitherTheCrossNorCtrlQNorCtrlWHidesTheRecording) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  Machine machine;
  AppRun run;
  std::optional<bool> item_shown;
  std::optional<GtkBackend::NativeState> toolbar_shown;
  bool toolbar_after_cross = false;
  std::string kept_words;
  bool main_after_ctrl_q = false;
  std::size_t questions = 0;
  std::optional<shared::Value> setting_after_ctrl_q, setting_after_ctrl_w;
  bool toolbar_after_ctrl_w = false;
  std::optional<fs::path> folder;
  run.tick = [&](AppRun& r) {
    switch (r.step) {
      case 0:  // the main window opens at start, signed out (offline); the user closes it
        if (!r.mapped("main")) return;
        if (!r.backend->request_close("main")) return r.fail("no main window to close");
        r.start_recording([](AppRun& r) { r.next(); });
        return;
      case 1:  // the toolbar comes up for the recording
        if (!r.mapped("toolbar")) return;
        toolbar_shown = r.native("toolbar");
        item_shown = r.backend->status_item_shown();
        expect_folder_in_runtime(r, machine, folder);
        // The toolbar page's ×.
        r.invoke("toolbar", "dismiss_toolbar", json::object(), [](AppRun& r, tl::expected<json, std::string> reply) {
          if (!reply) return r.fail("dismiss_toolbar: " + reply.error());
          r.reconcile([](AppRun& r) { r.next(); });
        });
        return;
      case 2: {
        toolbar_after_cross = r.mapped("toolbar");
        // The toolbar's page says why it stayed.
        if (kept_words.empty()) {
          r.waiting = true;
          r.backend->evaluate("toolbar", R"((() => {
            const kept = document.getElementById("toolbar-kept");
            return kept && !kept.hidden ? kept.textContent : "";
          })())",
                              [&r, &kept_words](GtkBackend::EvalResult words) {
                                r.waiting = false;
                                if (words && words->is_string()) kept_words = words->get<std::string>();
                              });
          return;
        }
        // The user comes back to the main window and presses Ctrl+Q.
        auto main = r.window("main");
        (void)main->show();
        (void)main->set_focus();
        r.next();
        return;
      }
      case 3: {
        auto main = r.native("main");
        if (!main || !main->active) return;
        if (!r.backend->press_app_menu_accelerator("Cmd+q")) return r.fail("Ctrl+Q was not taken");
        r.next();
        return;
      }
      case 4:  // the quit question reaches the main page
        questions = r.page_received("main", kQuitQuestion);
        if (questions == 0) return;
        main_after_ctrl_q = r.mapped("main");
        setting_after_ctrl_q = r.setting("show_toolbar");
        // The user does not quit; Ctrl+W puts the main window away.
        if (!r.backend->press_app_menu_accelerator("Cmd+w")) return r.fail("Ctrl+W was not taken");
        r.next();
        return;
      case 5:  // the toolbar shows the recording again
        if (r.mapped("main") || !r.mapped("toolbar")) return;
        toolbar_after_ctrl_w = true;
        setting_after_ctrl_w = r.setting("show_toolbar");
        r.stop_recording([](AppRun& r) { r.next(); });
        return;
      case 6:  // the application quits as the exit routine has it once nothing records
        r.app->exit(0);
        r.next();
        return;
      default: return;
    }
  };
  const int code = run_app(run, machine);
  ASSERT_TRUE(run.failure.empty()) << run.failure << "\nlog:\n" << run.log_text;
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(item_shown);
  EXPECT_FALSE(*item_shown) << "this bus has no status-item host";
  ASSERT_TRUE(toolbar_shown);
  EXPECT_TRUE(toolbar_shown->on_all_workspaces) << "the toolbar is on every workspace";
  EXPECT_TRUE(toolbar_after_cross) << "the toolbar's × left nothing on screen";
  EXPECT_NE(kept_words.find("The toolbar stays while the recording runs"), std::string::npos) << kept_words;
  EXPECT_GE(questions, 1u);
  EXPECT_TRUE(main_after_ctrl_q) << "Ctrl+Q asks on the main window";
  EXPECT_FALSE(setting_after_ctrl_q) << setting_after_ctrl_q->dump();
  EXPECT_TRUE(toolbar_after_ctrl_w);
  EXPECT_FALSE(setting_after_ctrl_w) << setting_after_ctrl_w->dump();
  // A plain quit: the status item's images are gone with it.
  ASSERT_TRUE(folder);
  EXPECT_FALSE(fs::exists(*folder)) << folder->string();
}

// "Save and quit" and SIGTERM end a recording's run; neither leaves the
// status item's images behind.
TEST(RecordingInView, SaveAndQuitAndASignalLeaveNoImageFolder) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  enum class Way { SaveAndQuit, Signal };
  for (const Way way : {Way::SaveAndQuit, Way::Signal}) {
    SCOPED_TRACE(way == Way::SaveAndQuit ? "Save and quit" : "SIGTERM");
    Machine machine;
    AppRun run;
    std::optional<fs::path> folder;
    std::weak_ptr<recording::RecordingManager> manager;
    run.tick = [&](AppRun& r) {
      switch (r.step) {
        case 0:
          if (!r.mapped("main")) return;
          r.sign_in();
          r.start_recording([](AppRun& r) { r.next(); });
          return;
        case 1:
          expect_folder_in_runtime(r, machine, folder);
          if (!folder) return;
          manager = r.app->try_state<recording::RecordingManager>();
          r.next();
          if (way == Way::Signal) {
            ::kill(::getpid(), SIGTERM);
            return;
          }
          // The main page's answer to the quit question. Offline no upload
          // can run: the quit comes once the recording is queued, long
          // before the grace for an upload would end.
          if (auto live = r.app->try_state<recording::RecordingManager>()) {
            live->set_quit_grace_for_tests(std::chrono::hours(1));
          }
          r.invoke("main", "cmd_try_quit_while_recording", json{{"recordingName", "Saved at quit"}},
                   [](AppRun& r, tl::expected<json, std::string> reply) {
                     if (!reply) r.fail("cmd_try_quit_while_recording: " + reply.error());
                   });
          return;
        default: return;
      }
    };
    const int code = run_app(run, machine);
    ASSERT_TRUE(run.failure.empty()) << run.failure << "\nlog:\n" << run.log_text;
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(fs::exists(*folder)) << folder->string();
    EXPECT_FALSE(run.backend->status_item_folder());
    if (way == Way::SaveAndQuit) {
      EXPECT_NE(run.log_text.find("quitting: no upload can run now (offline)"), std::string::npos) << run.log_text;
    }
    // Nothing of the recording outlives the application: its pipeline's
    // tasks would hold its files and streams open.
    EXPECT_FALSE(manager.lock()) << "the recording manager outlived the application";
  }
}

// The X window of the toplevel whose role is `role` (GTK gives each window
// its label as role), searched below `from`; 0 when there is none.
// Hands `read` the items of the X window's property `name` (of `type`) and
// their number; false when the window has no such property.
template <typename Read>
bool read_x_property(Display* display, Window window, const char* name, Atom type, Read read) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool got = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 256, False, type, &actual,
                                      &format, &count, &after, &data) == Success &&
                   data != nullptr;
  if (got) read(data, count);
  if (data != nullptr) XFree(data);
  return got;
}

Window find_by_role(Display* display, Window from, const std::string& role) {
  bool found = false;
  read_x_property(display, from, "WM_WINDOW_ROLE", AnyPropertyType, [&](unsigned char* data, unsigned long count) {
    found = std::string(reinterpret_cast<const char*>(data), count) == role;
  });
  if (found) return from;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  Window result = 0;
  if (XQueryTree(display, from, &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n && result == 0; ++i) result = find_by_role(display, children[i], role);
  }
  if (children != nullptr) XFree(children);
  return result;
}

// Asks the window manager, as its own key binding would, to put the window
// `role` into full screen or take it out (a _NET_WM_STATE request).
bool ask_window_manager_for_fullscreen(const std::string& role, bool on) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  const Window window = find_by_role(display, root, role);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = on ? 1 : 0;  // add or remove
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
    event.xclient.data.l[3] = 2;  // from a pager: the user's own request
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return window != 0;
}

// Whether the X window of `role` is in full screen, as its _NET_WM_STATE
// (kept by the window manager) says.
bool x_window_in_fullscreen(const std::string& role) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = find_by_role(display, DefaultRootWindow(display), role);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  bool on = false;
  if (window != 0) {
    read_x_property(display, window, "_NET_WM_STATE", XA_ATOM, [&](unsigned char* data, unsigned long count) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) on = on || atoms[i] == fullscreen;
    });
  }
  XCloseDisplay(display);
  return on;
}

// The GTK toplevel of `role`, and the first widget of the type `type_name`
// below `from`.
GtkWindow* toplevel_with_role(const std::string& role) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    const char* r = gtk_window_get_role(GTK_WINDOW(it->data));
    if (r != nullptr && role == r) found = GTK_WINDOW(it->data);
  }
  g_list_free(windows);
  return found;
}
GtkWidget* widget_of_type(GtkWidget* from, const char* type_name) {
  if (std::string(G_OBJECT_TYPE_NAME(from)) == type_name) return from;
  if (!GTK_IS_CONTAINER(from)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(from));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    found = widget_of_type(GTK_WIDGET(it->data), type_name);
  }
  g_list_free(children);
  return found;
}

// The shortcuts the menu bar of `window` shows: "Menu/Item" to the text of
// the item's accelerator label ("Ctrl+C"); items without one are left out.
std::map<std::string, std::string> shown_accelerators(GtkWindow* window) {
  std::map<std::string, std::string> out;
  GtkWidget* bar = widget_of_type(GTK_WIDGET(window), "GtkMenuBar");
  if (bar == nullptr) return out;
  GList* menus = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* m = menus; m != nullptr; m = m->next) {
    const std::string menu = gtk_menu_item_get_label(GTK_MENU_ITEM(m->data));
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(m->data));
    if (submenu == nullptr) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
    for (GList* i = items; i != nullptr; i = i->next) {
      if (!GTK_IS_MENU_ITEM(i->data) || GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(i->data));
      if (label == nullptr || !GTK_IS_ACCEL_LABEL(label)) continue;
      // What the label draws: the visible accelerator of the item's closure.
      GList* closures = gtk_widget_list_accel_closures(GTK_WIDGET(i->data));
      for (GList* c = closures; c != nullptr; c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key = group != nullptr ? gtk_accel_group_find(
                                                  group, [](GtkAccelKey*, GClosure* candidate, gpointer wanted) {
                                                    return static_cast<gboolean>(candidate == wanted);
                                                  },
                                                  closure)
                                            : nullptr;
        if (key == nullptr || (key->accel_flags & GTK_ACCEL_VISIBLE) == 0) continue;
        gchar* text = gtk_accelerator_get_label(key->accel_key, key->accel_mods);
        out[menu + "/" + gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))] = text;
        g_free(text);
      }
      g_list_free(closures);
    }
    g_list_free(items);
  }
  g_list_free(menus);
  return out;
}

// A spare text field on the main page, with its text; the keyboard's focus
// in it.
constexpr const char* kKeysField = R"((() => {
  let field = document.getElementById("__keys");
  if (!field) {
    field = document.createElement("input");
    field.id = "__keys";
    field.value = "meeting notes";
    document.body.prepend(field);
  }
  field.focus();
  return document.activeElement === field;
})())";

// A person presses `keyval` with `mods` on the window `role`: the key's
// press and release, as the keyboard delivers them to the window.
bool press_key(const std::string& role, guint keyval, GdkModifierType mods) {
  GtkWindow* window = toplevel_with_role(role);
  GdkWindow* native = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (native == nullptr) return false;
  GdkDisplay* display = gdk_window_get_display(native);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (!gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) || n == 0) return false;
  const guint16 keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(native));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = mods;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  return true;
}

TEST(RecordingInView, MenuShortcutsWorkAndFullScreenChangesOfTheMainWindowReachItsPage) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  if (!std::getenv(palvren::testing::kGuiReexecMark)) GTEST_SKIP() << "a window manager only on a display of our own";
  if (!palvren::testing::openbox_installed()) GTEST_SKIP() << "openbox is not installed (scripts/install-deps.sh installs it)";
  palvren::testing::WindowManager manager;
  ASSERT_TRUE(manager.start()) << "openbox did not take the screen";

  Machine machine;
  AppRun run;
  json seen;
  std::optional<GtkBackend::NativeState> notification;
  std::map<std::string, std::string> shortcuts;
  std::string field;  // the spare field's text, as last read
  bool fullscreen_after_f11 = false;
  // Once the field reads `want`, the person presses the next key.
  const auto field_is = [&field](AppRun& r, const char* want, guint keyval, GdkModifierType mods) {
    r.waiting = true;
    r.backend->evaluate("main", "document.getElementById('__keys').value",
                        [&field, &r, want, keyval, mods](GtkBackend::EvalResult value) {
                          r.waiting = false;
                          if (!value || !value->is_string()) return;
                          field = value->get<std::string>();
                          if (field != want) return;
                          if (!press_key("main", keyval, mods)) return r.fail("no key reached the main window");
                          r.next();
                        });
  };
  const char* listen = R"((() => {
    if (!window.__fullscreenSeen) {
      window.__fullscreenSeen = [];
      import("/ipc.js").then((ipc) => {
        ipc.listen("main-window-fullscreen-will-change", (e) => window.__fullscreenSeen.push(e.payload));
        window.__fullscreenListening = true;
      });
    }
    return window.__fullscreenListening === true;
  })())";
  // Waits for the page's list of heard changes to be `count` long.
  const auto heard = [&seen](AppRun& r, std::size_t count) {
    r.waiting = true;
    r.backend->evaluate("main", "window.__fullscreenSeen", [&seen, &r, count](GtkBackend::EvalResult value) {
      r.waiting = false;
      if (value && value->is_array() && value->size() >= count) {
        seen = *value;
        r.next();
      }
    });
  };
  run.tick = [&](AppRun& r) {
    switch (r.step) {
      case 0:
        if (!r.mapped("main")) return;
        r.waiting = true;
        r.backend->evaluate("main", listen, [&r](GtkBackend::EvalResult on) {
          r.waiting = false;
          if (on && on->is_boolean() && on->get<bool>()) r.next();
        });
        return;
      case 1: {
        // The menus show their shortcuts; the keyboard goes to a field of
        // the page.
        GtkWindow* main = toplevel_with_role("main");
        if (main == nullptr) return r.fail("no GTK window for the main window");
        shortcuts = shown_accelerators(main);
        if (GtkWidget* view = widget_of_type(GTK_WIDGET(main), "WebKitWebView")) gtk_widget_grab_focus(view);
        gtk_window_present(main);
        r.waiting = true;
        r.backend->evaluate("main", kKeysField, [&r](GtkBackend::EvalResult on) {
          r.waiting = false;
          if (on && on->is_boolean() && on->get<bool>()) r.next();
        });
        return;
      }
      case 2:
        // Select all and cut, paste, undo, redo: the Edit menu's keys.
        if (!press_key("main", GDK_KEY_a, GDK_CONTROL_MASK) || !press_key("main", GDK_KEY_x, GDK_CONTROL_MASK)) {
          return r.fail("no key reached the main window");
        }
        r.next();
        return;
      case 3: return field_is(r, "", GDK_KEY_v, GDK_CONTROL_MASK);
      case 4: return field_is(r, "meeting notes", GDK_KEY_z, GDK_CONTROL_MASK);
      case 5: return field_is(r, "", GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
      case 6:
        // Then F11: full screen.
        return field_is(r, "meeting notes", GDK_KEY_F11, static_cast<GdkModifierType>(0));
      case 7: return heard(r, 1);
      case 8:
        // The window manager takes it out of full screen on its own.
        fullscreen_after_f11 = x_window_in_fullscreen("main");
        if (!ask_window_manager_for_fullscreen("main", false)) return r.fail("no X window for the main window");
        r.next();
        return;
      case 9: return heard(r, 2);
      case 10: {
        // The notification panel, as a notification brings it up.
        auto panel = r.window("notification");
        if (!panel) return r.fail("no notification window");
        (void)panel->show();
        r.next();
        return;
      }
      case 11: {
        auto state = r.native("notification");
        if (!state || !state->mapped || !state->on_all_workspaces) return;
        notification = state;
        r.app->exit(0);
        r.next();
        return;
      }
      default: return;
    }
  };
  const int code = run_app(run, machine);
  ASSERT_TRUE(run.failure.empty()) << run.failure << "; the page heard " << seen.dump() << ", the field read \""
                                   << field << "\"\nlog:\n"
                                   << run.log_text;
  // The Edit and View menus show the desktop's usual shortcuts.
  const std::map<std::string, std::string> expected = {
      {"Edit/Undo", "Ctrl+Z"}, {"Edit/Redo", "Shift+Ctrl+Z"},     {"Edit/Cut", "Ctrl+X"},
      {"Edit/Copy", "Ctrl+C"}, {"Edit/Paste", "Ctrl+V"},          {"Edit/Select All", "Ctrl+A"},
      {"View/Toggle Full Screen", "F11"}};
  for (const auto& [item, keys] : expected) {
    EXPECT_EQ(shortcuts[item], keys) << item;
  }
  EXPECT_TRUE(fullscreen_after_f11) << "F11 left the main window out of full screen";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, json::array({true, false}));
  ASSERT_TRUE(notification);
  EXPECT_TRUE(notification->on_all_workspaces);
}

}  // namespace
}  // namespace palvren::app

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
