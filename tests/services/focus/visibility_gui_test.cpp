// Window visibility on GTK as the background services read it: the idle
// updater's "is any window of ours on screen" and the focus tracker fed by
// the window events. The main window is shown, hidden, minimised through
// the shell, iconified by the window manager (the test does what a window
// manager does: it unmaps the X window, so GDK marks it iconified while the
// shell still thinks it is shown), and fully covered by another window.
//
// The executable runs itself again under `xvfb-run -a` (no window manager);
// without a display it skips.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/focus/app_focus_tracker.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "support/deadline.hpp"
#include "support/gui_display.hpp"
#include "support/temp_home.hpp"

namespace palvren::services::focus {
namespace {

using namespace std::chrono_literals;
constexpr const char* kTitle = "visibility-main";

class OnePage final : public shell::AssetResolver {
 public:
  std::optional<shell::Asset> get(std::string_view) const override {
    const std::string html = "<!doctype html><html><body style=\"background:#2a6\">visible</body></html>";
    return shell::Asset{{html.begin(), html.end()}, "text/html", std::nullopt};
  }
};

// The toplevel GTK window of "main" (main thread only).
GtkWidget* main_toplevel() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(it->data));
    if (title != nullptr && std::string_view(title) == kTitle) found = GTK_WIDGET(it->data);
  }
  g_list_free(all);
  return found;
}

// What a window manager does to iconify or restore a window.
void set_x_mapped(bool mapped) {
  GtkWidget* window = main_toplevel();
  if (window == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(window);
  Display* display = gdk_x11_display_get_xdisplay(gdk_window_get_display(gdk));
  const Window xid = gdk_x11_window_get_xid(gdk);
  if (mapped) {
    XMapWindow(display, xid);
  } else {
    XUnmapWindow(display, xid);
  }
  XFlush(display);
}

struct Scenario {
  std::optional<shell::App> app;
  AppFocusTracker tracker{rt::TimePoint{}};
  GtkWidget* cover = nullptr;  // main thread only
  std::mutex mutex;
  std::vector<std::string> steps;  // "<step>: visible|hidden"
  std::string failure;

  // Runs `action` on the main thread and waits for its end.
  void on_main(std::function<void()> action) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app->run_on_main_thread([action, done] {
      action();
      done->set_value();
    });
    finished.wait_for(palvren::testing::scaled_deadline(10s));
  }
  // Waits until `read` answers `expected` (the X server answers
  // asynchronously); records the last answer as `yes` or `no`.
  bool expect_reading(const std::string& step, bool expected, const std::function<bool()>& read, const char* yes,
                      const char* no) {
    const auto end = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(20s);
    bool seen = !expected;
    while (std::chrono::steady_clock::now() < end) {
      seen = read();
      if (seen == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mutex);
    steps.push_back(step + ": " + (seen ? yes : no));
    return seen == expected;
  }
  bool expect_visible(const std::string& step, bool expected) {
    return expect_reading(step, expected, [this] { return is_palvren_visible_to_user(*app); }, "visible", "hidden");
  }
  bool expect_focused(const std::string& step, bool expected) {
    return expect_reading(step, expected, [this] { return !tracker.is_unfocused_for(0s, rt::TimePoint{} + 1h); },
                          "focused", "unfocused");
  }

  void drive() {
    // Unanswered questions count as visible: start once the main loop runs.
    on_main([] {});
    auto main = app->get_webview_window("main");
    const bool ok = [&] {
      if (!expect_visible("shown", true)) return false;
      // No window manager gives the focus here: the window takes it.
      on_main([main] { (void)main->set_focus(); });
      if (!expect_focused("shown", true)) return false;
      on_main([main] { (void)main->hide(); });
      if (!expect_visible("hidden", false) || !expect_focused("hidden", false)) return false;
      on_main([main] { (void)main->show(); });
      if (!expect_visible("shown again", true)) return false;
      on_main([main] { (void)main->minimize(); });
      if (!expect_visible("minimised", false)) return false;
      on_main([main] { (void)main->unminimize(); });
      if (!expect_visible("restored", true)) return false;
      on_main([] { set_x_mapped(false); });
      if (!expect_visible("iconified by the window manager", false)) return false;
      on_main([] { set_x_mapped(true); });
      if (!expect_visible("deiconified by the window manager", true)) return false;
      on_main([this] {
        cover = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(cover), 0, 0);
        gtk_widget_set_size_request(cover, palvren::testing::kGuiScreenWidth, palvren::testing::kGuiScreenHeight);
        gtk_widget_show_all(cover);
      });
      if (!expect_visible("covered", false)) return false;
      on_main([this] {
        gtk_widget_destroy(cover);
        cover = nullptr;
      });
      return expect_visible("uncovered", true);
    }();
    if (!ok) {
      std::lock_guard lock(mutex);
      failure = "a step did not reach its reading";
    }
    shell::App handle = *app;
    handle.run_on_main_thread([handle, ok] { handle.exit(ok ? 0 : 1); });
  }
};

TEST(WindowVisibilityGui, ShownHiddenMinimisedAndCoveredAsTheServicesSeeThem) {
  if (!shell::gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = shell::gtk::GtkBackend::create(shell::gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  palvren::testing::TempHome home;

  shell::Context context;
  context.package.version = "1.0.0";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = kTitle;
  main.size = {640, 480};
  main.visible = false;
  context.windows = {main};
  context.assets = std::make_shared<OnePage>();

  shell::ShellOptions options;
  options.home = home.path();
  options.backend = *created;
  options.runtime.worker_threads = 1;
  shell::Builder builder(std::move(options));
  builder.context(std::move(context));
  Scenario run;
  builder.setup([](shell::App& app) -> tl::expected<void, std::string> {
    auto window = app.get_webview_window("main");
    if (!window) return tl::unexpected(std::string("no main window"));
    return window->show();
  });
  // As the desktop shell's window-event handler feeds the focus tracker.
  builder.on_window_event([&run](shell::WebviewWindow& window, const shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::Focused) {
      run.tracker.on_window_focus_changed(window.label(), event.focused, rt::TimePoint{} + 1h);
    }
  });
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  // A watchdog, not a delay: only a hung step reaches it.
  const guint watchdog = g_timeout_add_seconds(
      120,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Scenario*>(data);
        {
          std::lock_guard lock(r->mutex);
          r->failure = "timed out";
        }
        r->app->exit(1);
        return G_SOURCE_REMOVE;
      },
      &run);
  std::thread driver([&run] { run.drive(); });
  const int code = built->run();
  driver.join();
  std::string failure;
  {
    std::lock_guard lock(run.mutex);
    failure = run.failure;
  }
  if (failure != "timed out") g_source_remove(watchdog);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));

  std::string seen;
  for (const auto& step : run.steps) seen += step + "\n";
  EXPECT_EQ(code, 0) << failure << "\n" << seen;
  EXPECT_EQ(run.steps, (std::vector<std::string>{"shown: visible", "shown: focused", "hidden: hidden",
                                                 "hidden: unfocused", "shown again: visible", "minimised: hidden",
                                                 "restored: visible", "iconified by the window manager: hidden",
                                                 "deiconified by the window manager: visible", "covered: hidden",
                                                 "uncovered: visible"}));
}

}  // namespace
}  // namespace palvren::services::focus

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
