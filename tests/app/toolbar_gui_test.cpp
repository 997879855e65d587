// The recording toolbar of the whole application on GTK (a virtual
// display): the application set up as at start on the simulated platform,
// with the real pages. Signed out (as every start offline begins), a
// recording of the simulated microphone runs; the toolbar then comes up as
// a panel (no decorations, kept above, never taking the focus) away from the
// screen's corner. Once its final layout is in (the running time, read as
// the main page reads it), two size reports go out back to back and an older one
// arrives last: the X window must hold the newest size, every button
// inside it and on the screenshot. The disk-full notice then comes up
// under the row without widening the bar. "Hide" and "×" send the same
// command; "Discard" asks before anything is deleted, and "Keep recording"
// goes back. Focusing the main window takes the toolbar away again; with
// the main window minimised it comes back, and once its recording ends it
// stays a moment to say what became of the recording: signed out, that it
// uploads once someone signs in. One row runs under a window manager
// (openbox), which moves the bar in configure events of its own: after the
// question it is back at its place, and only a move by the person is saved.
// Screenshots go to the test output folder.
//
// The executable runs itself again under `xvfb-run -a`; without a display
// it skips.

#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/run_loop.hpp"
#include "auth/accounts_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "recording/recording_manager.hpp"
#include "services/toolbar/toolbar.hpp"
#include "shared/app_settings.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "support/desktop_app.hpp"
#include "support/gui_display.hpp"
#include "support/window_manager.hpp"

// Last: X11's macros.
#include <gdk/gdkx.h>

namespace palvren::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using shell::gtk::GtkBackend;

constexpr const char* kShot = "app_toolbar_recording.png";
constexpr const char* kDiskShot = "app_toolbar_disk_full.png";
constexpr const char* kDiscardShot = "app_toolbar_discard_question.png";
constexpr const char* kEndedShot = "app_toolbar_saved.png";
// The whole screen while a menu and a dialog of the main window are up.
constexpr const char* kMenuShot = "app_toolbar_main_menu_open.png";
constexpr const char* kDialogShot = "app_toolbar_main_dialog_open.png";
// Page reads (one per tick of 50 ms at the most) that the page, the X
// server and the view get to bring a new size through; a loaded machine
// needs a few seconds. A window that keeps another size keeps it for good.
constexpr int kResizeTicks = 200;

enum class Step {
  Starting, Showing, Settling, Reporting, Checking, DiskFull, Buttons, Discarding, Returning, PersonMoves, Hiding, MenuOpen,
  DialogOpen, Minimised, Stopping, Ended, Lingering, Done, Failed
};

// What the toolbar page shows, read in the page: the bar's size, every
// button's and the meter's box, the texts.
constexpr const char* kReadToolbar = R"((() => {
  const root = document.getElementById("app");
  if (!root || !document.body.classList.contains("toolbar")) return null;
  if (!document.getElementById("toolbar-controls")) return null;
  const box = (node) => {
    const r = node.getBoundingClientRect();
    return { id: node.id, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  };
  const rect = root.getBoundingClientRect();
  const time = document.getElementById("toolbar-time");
  const disk = document.getElementById("toolbar-disk");
  return {
    width: Math.ceil(rect.width), height: Math.ceil(rect.height),
    buttons: Array.from(document.querySelectorAll("button"), box).filter((b) => b.right > b.left),
    meter: box(document.getElementById("toolbar-meter")),
    text: document.body.innerText,
    time: time.textContent, running: time.dataset.running,
    disk: disk.hidden ? null : Object.assign(box(disk), { text: disk.textContent }),
  };
})())";

// Two size reports back to back, as the native side's question brings
// them, then an older report of this page arriving last: the size the bar
// had before its version and microphone were in.
constexpr const char* kReportTwice = R"((() => {
  const bridge = window.__PALVREN_IPC__;
  const ask = JSON.stringify({ kind: "event", event: "get_toolbar_size", payload: null });
  bridge.deliver(ask);
  bridge.deliver(ask);
  bridge.post(JSON.stringify({ kind: "invoke", id: "late-report", command: "set_toolbar_size", args: {
    size: { width: 330, height: 55 }, layout: "legacy",
    report: { page: Math.floor(performance.timeOrigin), seq: 0 } } }));
  return true;
})())";

// The toolbar's X window as the X server has it, in pixels.
std::optional<std::pair<int, int>> x_window_size(std::string_view label) {
  std::optional<std::pair<int, int>> size;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
    if (role == nullptr || label != role || !gtk_widget_get_mapped(GTK_WIDGET(item->data))) continue;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(item->data));
    XSync(GDK_WINDOW_XDISPLAY(native), False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(native), GDK_WINDOW_XID(native), &attributes) != 0) {
      size.emplace(attributes.width, attributes.height);
    }
  }
  g_list_free(toplevels);
  return size;
}

// The GTK window of the shell's window `label`.
GtkWindow* gtk_window_of(std::string_view label) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
    if (role != nullptr && label == role) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// The first menu of the window's menu bar.
void find_menu_bar(GtkWidget* widget, gpointer found) {
  auto** bar = static_cast<GtkWidget**>(found);
  if (*bar != nullptr) return;
  if (GTK_IS_MENU_BAR(widget)) {
    *bar = widget;
  } else if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(GTK_CONTAINER(widget), find_menu_bar, found);
  }
}
std::pair<GtkWidget*, GtkWidget*> first_menu(GtkWindow* window) {
  GtkWidget* bar = nullptr;
  gtk_container_forall(GTK_CONTAINER(window), find_menu_bar, &bar);
  if (bar == nullptr) return {nullptr, nullptr};
  GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
  std::pair<GtkWidget*, GtkWidget*> menu{nullptr, nullptr};
  for (GList* it = items; it != nullptr && menu.first == nullptr; it = it->next) {
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(it->data))) menu = {GTK_WIDGET(it->data), submenu};
  }
  g_list_free(items);
  return menu;
}

// The whole screen as the X server shows it.
tl::expected<void, std::string> screen_shot(const fs::path& png) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (pixels == nullptr) return tl::unexpected(std::string("the screen could not be read"));
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, png.c_str(), "png", &error, nullptr);
  g_object_unref(pixels);
  if (!saved) {
    std::string why = error != nullptr ? error->message : "not saved";
    if (error != nullptr) g_error_free(error);
    return tl::unexpected(why);
  }
  return {};
}

// The commands the toolbar page invoked; during the button check the two
// that put the toolbar away are only noted, not run.
struct ToolbarCalls {
  std::mutex mutex;
  std::map<std::string, int> answered;
  std::vector<std::string> noted;
  bool noting = false;

  int answered_count(const std::string& command) {
    std::lock_guard lock(mutex);
    return answered[command];
  }
  std::vector<std::string> noted_calls() {
    std::lock_guard lock(mutex);
    return noted;
  }
};

struct Layout {
  json page;
  int width = 0, height = 0;  // the X window
};

// The luminance of the pixel (x, y) of an ARGB image, or -1 outside it.
int luma_at(cairo_surface_t* image, double x, double y) {
  const int w = cairo_image_surface_get_width(image);
  const int h = cairo_image_surface_get_height(image);
  const int px = static_cast<int>(x), py = static_cast<int>(y);
  if (px < 0 || py < 0 || px >= w || py >= h) return -1;
  cairo_surface_flush(image);
  const unsigned char* row = cairo_image_surface_get_data(image) + static_cast<std::ptrdiff_t>(py) *
                                                                      cairo_image_surface_get_stride(image);
  std::uint32_t pixel = 0;
  std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(px) * 4, 4);
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return (r * 299 + g * 587 + b * 114) / 1000;
}

// Whether the PNG file shows the whole X window of `layout` (the view may
// take a new size a moment after the window).
bool shot_fits(const fs::path& png, const Layout& layout) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  const bool fits = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS &&
                    cairo_image_surface_get_width(image) == layout.width &&
                    cairo_image_surface_get_height(image) == layout.height;
  cairo_surface_destroy(image);
  return fits;
}

struct Scenario {
  std::shared_ptr<GtkBackend> backend;
  std::optional<shell::App> app;
  std::shared_ptr<ToolbarCalls> calls = std::make_shared<ToolbarCalls>();
  fs::path output;
  Step step = Step::Starting;
  std::string failure;
  bool asked = false;  // a page question is on its way
  bool started = false;
  bool signed_in = false;  // someone signs in before the recording starts

  std::optional<GtkBackend::NativeState> toolbar_shown;
  std::optional<Layout> settled;     // the final layout before the reports
  std::optional<Layout> reported;    // after the reports back to back
  std::optional<Layout> disk_full;   // with the disk notice shown
  int reports_before = 0;
  int waited = 0;
  int away = 0;  // reads that found the toolbar away from its place
  int shots = 0;  // screenshots taken before the view had the window's size
  std::vector<std::string> button_calls;
  std::string last_seen;
  bool focus_asked = false;
  std::optional<GtkBackend::NativeState> main_focused;
  std::optional<GtkBackend::NativeState> toolbar_after_focus;
  json discard_asked;               // the page right after "Discard"
  json discard_kept;                // and after "Keep recording"
  std::optional<Layout> discard_layout;
  std::optional<std::pair<int, int>> placed_at;    // the toolbar before the question
  std::optional<std::pair<int, int>> asking_at;    // while it asked
  std::optional<std::pair<int, int>> returned_to;  // once the question went
  std::optional<std::pair<int, int>> moved_by_hand;  // where the person put it then
  json saved_place;                                 // the setting once it was there
  // The main window's menu and dialog, and what the toolbar's rule said
  // while each was up.
  GtkWidget* menu = nullptr;
  GtkWidget* dialog = nullptr;
  bool rule_asked = false;
  std::optional<bool> rule_shows;
  std::optional<bool> main_active_with_menu, main_active_with_dialog;  // GTK's own reading
  bool menu_rule_hid = false, dialog_rule_hid = false;
  json ended_page;                  // the toolbar once its recording ended

  void fail(std::string why) {
    if (step == Step::Failed) return;
    failure = std::move(why);
    step = Step::Failed;
    app->exit(1);
  }

  void start_recording() {
    auto manager = app->try_state<recording::RecordingManager>();
    if (!manager) return fail("no recording manager");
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
        self->step = Step::Ended;
      });
    };
    auto task = stop(this, manager);
    app->runtime().spawn(std::move(task));
  }

  // Asks the toolbar's rule once; the answer comes on the main thread.
  void ask_rule() {
    if (rule_asked) return;
    rule_asked = true;
    auto ask = [](Scenario* self, shell::App app) -> rt::Task<void> {
      auto rule = services::toolbar::should_show_toolbar(app);
      const bool show = co_await std::move(rule);
      app.run_on_main_thread([self, show] {
        self->rule_asked = false;
        self->rule_shows = show;
      });
    };
    auto task = ask(this, *app);
    app->runtime().spawn(std::move(task));
  }
  std::optional<std::pair<int, int>> toolbar_at() {
    auto native = backend->native_state("toolbar");
    if (!native || !native->mapped) return std::nullopt;
    return std::pair<int, int>{native->x, native->y};
  }
  // While a window of the main window's own (its menu, its dialog) has the
  // keyboard: the main window counts as focused, the rule hides the
  // toolbar, and it is off the screen. The screenshot shows it.
  bool main_window_keeps_the_toolbar_away(const char* png) {
    auto main = app->get_webview_window("main");
    auto toolbar = backend->native_state("toolbar");
    if (!main || !main->is_focused() || !toolbar || toolbar->mapped) {
      rule_shows.reset();
      return false;
    }
    if (!rule_shows) {
      ask_rule();
      return false;
    }
    if (*rule_shows) {
      rule_shows.reset();
      return false;
    }
    if (auto shot = screen_shot(output / png); !shot) fail("no screenshot of the screen: " + shot.error());
    rule_shows.reset();
    return true;
  }

  // The same, read once a tick while the main window's `what` is up, with
  // GTK's own reading of the main window's focus; true once seen.
  bool kept_away_while(const char* what, const char* png, std::optional<bool>& main_active, bool& hid) {
    if (auto main = backend->native_state("main")) main_active = main->active;
    if (!main_window_keeps_the_toolbar_away(png)) {
      if (++waited > kResizeTicks) fail(fmt::format("the toolbar shows while the main window's {} is up: {}", what, describe()));
      return false;
    }
    waited = 0;
    hid = true;
    return true;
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

  // Reads the page; `then` gets it with the X window's size once both are
  // known.
  void read_toolbar(std::function<void(Layout)> then) {
    if (asked) return;
    asked = true;
    backend->evaluate("toolbar", kReadToolbar, [this, then](GtkBackend::EvalResult r) {
      asked = false;
      if (step == Step::Failed || !r || !r->is_object()) return;
      auto real = x_window_size("toolbar");
      if (!real) return;
      last_seen = fmt::format("page {} window {}x{}", r->dump(), real->first, real->second);
      then(Layout{*r, real->first, real->second});
    });
  }
  static bool fits(const Layout& layout) {
    return layout.width == layout.page["width"].get<int>() && layout.height == layout.page["height"].get<int>();
  }
  // Waits for the X window to take the page's size; a window that keeps
  // another size fails the run.
  bool settled_or_fail(const Layout& layout, const char* what) {
    if (fits(layout)) {
      waited = 0;
      return true;
    }
    if (++waited > kResizeTicks) fail(fmt::format("{}: the window keeps another size than the page: {}", what, last_seen));
    return false;
  }

  // Checks the current step's condition; called on every tick.
  void tick() {
    switch (step) {
      case Step::Starting: {
        // The application opens its main window at start; the user puts it
        // away before the recording, once the toolbar's page is loaded.
        auto main = backend->native_state("main");
        if (!main || !main->mapped || asked) break;
        asked = true;
        backend->evaluate("toolbar", R"(document.getElementById("toolbar-controls") !== null)",
                          [this](GtkBackend::EvalResult r) {
                            asked = false;
                            if (step != Step::Starting || !r || *r != true) return;
                            if (auto window = app->get_webview_window("main")) (void)window->hide();
                            if (signed_in) {
                              auto auth = app->try_state<auth::AuthManager>();
                              if (!auth) return fail("no auth manager");
                              auth->set_tokens(auth::AuthTokens{"access-token", "refresh-token"});
                              auth->set_current_user(palvren::testing::make_user("7"));
                            }
                            start_recording();
                          });
        break;
      }
      case Step::Showing:
        if (auto native = backend->native_state("toolbar"); native && native->mapped) {
          toolbar_shown = native;
          step = Step::Settling;
        }
        break;
      case Step::Settling:
        // The final layout: the version is in, the time runs, the window
        // holds the page.
        read_toolbar([this](Layout layout) {
          if (step != Step::Settling || layout.page["running"] != "true") return;
          if (!fits(layout)) return;
          settled = layout;
          // Where it is once placed (a window manager maps it at the
          // screen's corner first and moves it a moment later).
          if (auto native = backend->native_state("toolbar"); native && native->mapped) toolbar_shown = native;
          reports_before = calls->answered_count("set_toolbar_size");
          step = Step::Reporting;
          asked = true;
          backend->evaluate("toolbar", kReportTwice, [this](GtkBackend::EvalResult) { asked = false; });
        });
        break;
      case Step::Reporting:
        if (calls->answered_count("set_toolbar_size") < reports_before + 3) break;
        step = Step::Checking;
        break;
      case Step::Checking:
        read_toolbar([this](Layout layout) {
          if (step != Step::Checking || !settled_or_fail(layout, "after two reports")) return;
          asked = true;
          backend->snapshot("toolbar", output / kShot, [this, layout](tl::expected<void, std::string> written) {
            asked = false;
            if (!written) return fail("no screenshot: " + written.error());
            if (!shot_fits(output / kShot, layout)) {
              if (++shots > kResizeTicks) fail("the screenshot never showed the whole window: " + last_seen);
              return;
            }
            shots = 0;
            reported = layout;
            // The disk refuses the recording: the notice comes up in the bar.
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            (void)app->emit_to("toolbar", "recording-disk-full-changed", json{{"full", true}, {"kept_until_ms", now}});
            step = Step::DiskFull;
          });
        });
        break;
      case Step::DiskFull:
        read_toolbar([this](Layout layout) {
          if (step != Step::DiskFull || layout.page["disk"].is_null()) return;
          if (!settled_or_fail(layout, "with the disk notice")) return;
          asked = true;
          backend->snapshot("toolbar", output / kDiskShot, [this, layout](tl::expected<void, std::string> written) {
            asked = false;
            if (!written) return fail("no screenshot: " + written.error());
            if (!shot_fits(output / kDiskShot, layout)) {
              if (++shots > kResizeTicks) fail("the screenshot never showed the whole window: " + last_seen);
              return;
            }
            shots = 0;
            disk_full = layout;
            {
              std::lock_guard lock(calls->mutex);
              calls->noting = true;
            }
            step = Step::Buttons;
            backend->evaluate("toolbar", R"((() => {
              document.getElementById("hide-toolbar").click();
              document.getElementById("dismiss-toolbar").click();
              return true;
            })())",
                              [](GtkBackend::EvalResult) {});
          });
        });
        break;
      case Step::Buttons: {
        button_calls = calls->noted_calls();
        if (button_calls.size() < 2) break;
        {
          std::lock_guard lock(calls->mutex);
          calls->noting = false;
        }
        // "Discard" asks first; the screenshot shows the question.
        placed_at = toolbar_at();
        if (!placed_at) return fail("the toolbar is not on screen before Discard");
        step = Step::Discarding;
        asked = true;
        backend->evaluate("toolbar", R"((() => {
          document.getElementById("toolbar-abort").click();
          const q = document.getElementById("toolbar-discard-question");
          return { question: q.hidden ? null : q.innerText, stop: document.getElementById("toolbar-stop").hidden };
        })())",
                          [this](GtkBackend::EvalResult r) {
                            if (!r) return fail("the toolbar's Discard could not be clicked: " + r.error());
                            discard_asked = *r;
                            asked = false;
                          });
        break;
      }
      case Step::Discarding: {
        if (discard_asked.is_null()) break;
        read_toolbar([this](Layout layout) {
          if (step != Step::Discarding || !settled_or_fail(layout, "with the discard question")) return;
          asked = true;
          backend->snapshot("toolbar", output / kDiscardShot, [this, layout](tl::expected<void, std::string> written) {
            if (!written) return fail("no screenshot: " + written.error());
            if (!shot_fits(output / kDiscardShot, layout)) {
              asked = false;
              if (++shots > kResizeTicks) fail("the screenshot never showed the whole window: " + last_seen);
              return;
            }
            shots = 0;
            discard_layout = layout;
            asking_at = toolbar_at();
            backend->evaluate("toolbar", R"((() => {
              document.getElementById("toolbar-discard-keep").click();
              return { question: document.getElementById("toolbar-discard-question").hidden,
                       stop: document.getElementById("toolbar-stop").hidden };
            })())",
                              [this](GtkBackend::EvalResult r) {
                                asked = false;
                                if (!r) return fail("Keep recording could not be clicked: " + r.error());
                                discard_kept = *r;
                                step = Step::Returning;
                              });
          });
        });
        break;
      }
      case Step::Returning: {
        // The question went: the bar has its size again, and its place.
        read_toolbar([this](Layout layout) {
          if (step != Step::Returning || !settled_or_fail(layout, "after the question")) return;
          returned_to = toolbar_at();
          if (returned_to != placed_at) {
            if (++away > kResizeTicks) {
              fail(fmt::format("the toolbar stays at {},{} after the question, not back at {},{}",
                               returned_to ? returned_to->first : -1, returned_to ? returned_to->second : -1,
                               placed_at->first, placed_at->second) +
                   fmt::format(" (at {},{} while it asked)", asking_at ? asking_at->first : -1,
                               asking_at ? asking_at->second : -1));
            }
            return;
          }
          away = 0;
          // The person moves the bar (as a drag does, past the shell).
          GtkWindow* toolbar = gtk_window_of("toolbar");
          if (toolbar == nullptr) return fail("no toolbar window");
          moved_by_hand = std::pair<int, int>{placed_at->first - 100, placed_at->second + 60};
          gtk_window_move(toolbar, moved_by_hand->first, moved_by_hand->second);
          step = Step::PersonMoves;
        });
        break;
      }
      case Step::PersonMoves: {
        // That place is saved.
        auto saved = shared::get_other_setting(*app, "toolbar_position");
        const json wanted = {{"x", moved_by_hand->first}, {"y", moved_by_hand->second}};
        if (!saved || !*saved || json::parse(saved->value().dump()) != wanted) {
          if (++away > kResizeTicks) fail("the place the person moved the bar to was not saved: " + describe());
          break;
        }
        away = 0;
        saved_place = wanted;
        step = Step::Hiding;
        // The main window comes to the front and takes the focus.
        auto main = app->get_webview_window("main");
        if (!main) return fail("no main window");
        (void)main->show();
        (void)main->set_focus();
        focus_asked = true;
        break;
      }
      case Step::Hiding: {
        if (!focus_asked) break;
        auto main = backend->native_state("main");
        auto toolbar = backend->native_state("toolbar");
        if (main && main->active) main_focused = main;
        if (main_focused && toolbar && !toolbar->mapped) {
          toolbar_after_focus = toolbar;
          // A menu of the main window opens: its menu bar's first, else
          // a drop-down over its page.
          GtkWindow* window = gtk_window_of("main");
          if (window == nullptr) return fail("no main window");
          auto [item, submenu] = first_menu(window);
          if (submenu == nullptr) {
            item = gtk_bin_get_child(GTK_BIN(window));
            submenu = gtk_menu_new();
            for (const char* choice : {"Built-in Microphone", "Desk Microphone"}) {
              GtkWidget* entry = gtk_menu_item_new_with_label(choice);
              gtk_widget_show(entry);
              gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
            }
            gtk_menu_attach_to_widget(GTK_MENU(submenu), item, nullptr);
          }
          menu = submenu;
          gtk_menu_popup_at_widget(GTK_MENU(menu), item, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
          step = Step::MenuOpen;
        }
        break;
      }
      case Step::MenuOpen: {
        if (!gtk_widget_get_mapped(gtk_widget_get_toplevel(menu))) break;
        if (!kept_away_while("menu", kMenuShot, main_active_with_menu, menu_rule_hid)) break;
        gtk_menu_popdown(GTK_MENU(menu));
        // A question of the main window, as the application asks one.
        GtkWindow* window = gtk_window_of("main");
        dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                        "A question of the main window");
        gtk_widget_show_all(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
        step = Step::DialogOpen;
        break;
      }
      case Step::DialogOpen: {
        if (!gtk_window_is_active(GTK_WINDOW(dialog))) break;
        if (!kept_away_while("dialog", kDialogShot, main_active_with_dialog, dialog_rule_hid)) break;
        gtk_widget_destroy(dialog);
        dialog = nullptr;
        // The main window is minimised: the toolbar comes back.
        auto window = app->get_webview_window("main");
        if (!window) return fail("no main window");
        (void)window->minimize();
        step = Step::Minimised;
        break;
      }
      case Step::Minimised: {
        auto toolbar = backend->native_state("toolbar");
        if (toolbar && toolbar->mapped) stop_recording();
        break;
      }
      case Step::Ended: {
        // The recording ended with the toolbar the one thing on screen: it
        // stays a moment and says the recording was saved.
        if (asked) break;
        auto toolbar = backend->native_state("toolbar");
        if (!toolbar || !toolbar->mapped) return fail("the toolbar went before it said what became of the recording");
        asked = true;
        backend->evaluate("toolbar", R"((() => {
          const ended = document.getElementById("toolbar-ended");
          return { ended: ended.hidden ? null : ended.textContent, stop: document.getElementById("toolbar-stop").hidden };
        })())",
                          [this](GtkBackend::EvalResult r) {
                            if (!r || (*r)["ended"].is_null()) {
                              asked = false;
                              return;
                            }
                            ended_page = *r;
                            backend->snapshot("toolbar", output / kEndedShot,
                                              [this](tl::expected<void, std::string> written) {
                                                asked = false;
                                                if (!written) return fail("no screenshot: " + written.error());
                                                step = Step::Lingering;
                                              });
                          });
        break;
      }
      case Step::Lingering: {
        auto toolbar = backend->native_state("toolbar");
        if (toolbar && !toolbar->mapped) {
          step = Step::Done;
          app->exit(0);
        }
        break;
      }
      case Step::Stopping:
      case Step::Done:
      case Step::Failed: break;
    }
  }
};

// Every button lies wholly inside the X window, and the screenshot shows
// each of them: a button's face (lighter than the bar) just inside its
// right edge, the bar's own colour at the window's right edge.
void expect_whole_bar(const Layout& layout, const fs::path& png,
                      const std::vector<std::string>& shown = {"toolbar-stop", "toolbar-abort", "hide-toolbar",
                                                               "dismiss-toolbar"}) {
  SCOPED_TRACE(png.filename().string() + " " + layout.page.dump());
  std::vector<std::string> ids;
  for (const auto& button : layout.page["buttons"]) {
    const std::string id = button["id"].get<std::string>();
    ids.push_back(id);
    EXPECT_GE(button["left"].get<double>(), 0) << id;
    EXPECT_GE(button["top"].get<double>(), 0) << id;
    EXPECT_LE(button["right"].get<double>(), layout.width) << id;
    EXPECT_LE(button["bottom"].get<double>(), layout.height) << id;
  }
  for (const auto& id : shown) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), layout.width);
  EXPECT_EQ(cairo_image_surface_get_height(image), layout.height);
  const double middle = layout.page["buttons"][0]["top"].get<double>() / 2 +
                        layout.page["buttons"][0]["bottom"].get<double>() / 2;
  const int bar = luma_at(image, 4, middle);
  EXPECT_GE(bar, 0);
  for (const auto& button : layout.page["buttons"]) {
    const double y = (button["top"].get<double>() + button["bottom"].get<double>()) / 2;
    const int face = luma_at(image, button["right"].get<double>() - 3, y);
    EXPECT_GT(face, bar + 12) << button["id"] << " is not on the screenshot (face " << face << ", bar " << bar << ")";
  }
  const int right_edge = luma_at(image, layout.width - 4, middle);
  EXPECT_LE(std::abs(right_edge - bar), 8) << "the bar's right edge is cut: " << right_edge << " against " << bar;
  // A quiet microphone still shows the meter's track.
  const auto& meter = layout.page["meter"];
  const int track = luma_at(image, (meter["left"].get<double>() + meter["right"].get<double>()) / 2,
                            meter["top"].get<double>() + 5);
  EXPECT_GT(track, bar + 12) << "no meter track (" << track << " against " << bar << ")";
  cairo_surface_destroy(image);
}

// A row: whether a window manager runs (it moves the bar in configure
// events of its own), whether someone is signed in while the recording
// runs, and what the bar says once the recording was saved.
struct Row {
  const char* name;
  bool window_manager;
  bool signed_in;
  const char* saved_words;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ToolbarGui : public ::testing::TestWithParam<Row> {};

TEST_P(ToolbarGui, ARecordingShowsThePanelAtThePagesSizeAndTheFocusedMainWindowHidesIt) {
  const Row& row = GetParam();
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  palvren::testing::WindowManager manager;
  if (row.window_manager) {
    if (!std::getenv(palvren::testing::kGuiReexecMark)) GTEST_SKIP() << "a window manager only on a display of our own";
    if (!palvren::testing::openbox_installed()) GTEST_SKIP() << "openbox is not installed (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(manager.start()) << "openbox did not take the screen";
  }
  auto created = GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  palvren::testing::OfflineDesktop machine;
  palvren::testing::SimulatedMicrophones microphone(palvren::testing::SimulatedMicrophones::one_tone());

  Scenario run;
  run.backend = *created;
  run.signed_in = row.signed_in;
  run.output = palvren::testing::screenshot_folder(PALVREN_TEST_OUTPUT_DIR,
                                                   {kShot, kDiskShot, kDiscardShot, kEndedShot, kMenuShot, kDialogShot});

  auto full = palvren::testing::full_app(run.backend, machine.home.path());
  ASSERT_TRUE(full) << full.error();
  palvren::testing::LogLines lines;
  palvren::testing::add_offline_start(full->builder, lines.plugin());
  // The application's commands; what the toolbar page invokes is counted
  // once answered, and while the buttons are checked the two commands that
  // put the toolbar away are only noted.
  full->builder.invoke_handler([handler = full->commands, calls = run.calls](
                                  shell::App app, shell::InvokeRequest request) -> rt::Task<shell::CommandResult> {
    const std::string command = request.command;
    const bool from_toolbar = request.webview_label == "toolbar";
    if (from_toolbar && (command == "dismiss_toolbar" || command == "hide_toolbar")) {
      std::lock_guard lock(calls->mutex);
      if (calls->noting) {
        calls->noted.push_back(command);
        co_return shell::Json(nullptr);
      }
    }
    auto result = co_await handler(std::move(app), std::move(request));
    if (from_toolbar) {
      std::lock_guard lock(calls->mutex);
      ++calls->answered[command];
    }
    co_return result;
  });
  auto built = full->builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  const int code = palvren::testing::run_ticking(
      [&] { return built->run(run_main_app); }, std::chrono::milliseconds(50), [&run] { run.tick(); },
      std::chrono::seconds(60),
      [&run] { run.fail("timed out in step " + std::to_string(static_cast<int>(run.step)) + ": " + run.describe()); });
  palvren::testing::end_app(run.app, built);

  const std::string log_text = lines.text();
  ASSERT_EQ(run.step, Step::Done) << run.failure << "\nlog:\n" << log_text;
  EXPECT_EQ(code, 0);

  // A panel: no decorations, above every window, never takes the focus.
  ASSERT_TRUE(run.toolbar_shown);
  EXPECT_FALSE(run.toolbar_shown->decorated);
  EXPECT_TRUE(run.toolbar_shown->keep_above);
  EXPECT_FALSE(run.toolbar_shown->accepts_focus);
  EXPECT_FALSE(run.toolbar_shown->active);

  // The final layout, then two reports back to back with an older one
  // arriving last: the window holds the newest, every button on screen.
  ASSERT_TRUE(run.settled);
  ASSERT_TRUE(run.reported);
  EXPECT_EQ(run.reported->page["width"], run.settled->page["width"]);
  expect_whole_bar(*run.reported, run.output / kShot);
  // No program name or version on the bar; the time runs as the main page
  // writes it (m:ss, no leading zero).
  const auto& page = run.reported->page;
  const std::string text = page["text"].get<std::string>();
  EXPECT_EQ(text.find("Palvren"), std::string::npos) << text;
  EXPECT_NE(text.find("Recording"), std::string::npos) << text;
  const std::string time = page["time"].get<std::string>();
  EXPECT_TRUE(std::regex_match(time, std::regex(R"([1-9]?\d:\d\d)"))) << time;
  // Not in the screen's corner, where a desktop's top bar would hide it.
  EXPECT_GT(run.toolbar_shown->y, 50) << run.toolbar_shown->x << "," << run.toolbar_shown->y;
  EXPECT_GT(run.toolbar_shown->x, 0) << run.toolbar_shown->x << "," << run.toolbar_shown->y;

  // The disk notice: under the row, as wide as the bar, the bar still
  // whole.
  ASSERT_TRUE(run.disk_full);
  expect_whole_bar(*run.disk_full, run.output / kDiskShot);
  const auto& disk = run.disk_full->page["disk"];
  EXPECT_NE(disk["text"].get<std::string>().find("The disk is full"), std::string::npos) << disk;
  EXPECT_GE(disk["left"].get<double>(), 0) << disk;
  EXPECT_LE(disk["right"].get<double>(), run.disk_full->width) << disk;
  EXPECT_LE(disk["bottom"].get<double>(), run.disk_full->height) << disk;
  EXPECT_EQ(run.disk_full->page["width"], run.reported->page["width"]) << "the notice widened the bar";

  // "Hide" puts the toolbar away as "×" does, through the same command.
  EXPECT_EQ(run.button_calls, (std::vector<std::string>{"dismiss_toolbar", "dismiss_toolbar"}));

  // "Discard" asks in the bar, the bar still whole; "Keep recording" goes
  // back to Stop and Discard.
  ASSERT_TRUE(run.discard_layout);
  expect_whole_bar(*run.discard_layout, run.output / kDiscardShot, {"toolbar-discard-confirm", "toolbar-discard-keep"});
  EXPECT_NE(run.discard_asked.value("question", std::string()).find("Discard this recording for good?"), std::string::npos)
      << run.discard_asked.dump();
  EXPECT_EQ(run.discard_asked.value("stop", false), true) << run.discard_asked.dump();
  EXPECT_EQ(run.discard_kept, (json{{"question", true}, {"stop", false}}));

  // The question widened the bar, which the screen's edge pulled in; once
  // the question went it was back at its place.
  ASSERT_TRUE(run.placed_at && run.asking_at && run.returned_to);
  EXPECT_GT(run.discard_layout->width, run.reported->width);
  EXPECT_LT(run.asking_at->first, run.placed_at->first);
  EXPECT_EQ(*run.returned_to, *run.placed_at);
  // Only the person's move was saved as its place: none of its own moves
  // (its default, the pull-in, the way back) was taken for one.
  const std::string persisted = "persist_toolbar_position: key=toolbar_position";
  std::size_t saves = 0;
  for (std::size_t at = log_text.find(persisted); at != std::string::npos; at = log_text.find(persisted, at + 1)) ++saves;
  EXPECT_EQ(saves, 1u) << log_text;
  EXPECT_NE(log_text.find(fmt::format("{}, x={}, y={}", persisted, run.moved_by_hand->first, run.moved_by_hand->second)),
            std::string::npos)
      << log_text;

  // The focused main window took it off the screen.
  ASSERT_TRUE(run.main_focused);
  ASSERT_TRUE(run.toolbar_after_focus);
  EXPECT_FALSE(run.toolbar_after_focus->mapped);
  // Its menu and its dialog took the keyboard from it (GTK's own reading
  // for the dialog), and the toolbar stayed away.
  EXPECT_TRUE(run.menu_rule_hid);
  EXPECT_TRUE(run.dialog_rule_hid);
  EXPECT_EQ(run.main_active_with_dialog, std::optional<bool>(false));
  std::printf("main window active with its menu open: %d\n", run.main_active_with_menu ? static_cast<int>(*run.main_active_with_menu) : -1);
  // Stopped with the main window minimised: the toolbar said so before it
  // went, without Stop or Discard.
  EXPECT_EQ(run.ended_page, (json{{"ended", row.saved_words}, {"stop", true}}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ToolbarGui,
                         ::testing::Values(Row{"SignedOut", false, false, "Saved. It uploads once you sign in."},
                                           Row{"SignedInUnderAWindowManager", true, true, "Saved to your uploads."}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvren::app

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
