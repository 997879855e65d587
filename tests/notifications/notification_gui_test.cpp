// The notification panel on a real (virtual) display with the GTK backend:
// the application's own notification page loads hidden in the panel and
// reports its router ready; a report-ready notification whose title is
// markup goes through the page's handshake; the panel comes up undecorated,
// without focus, at the top-right; the pointer warped onto it reaches the
// page as hover; a screenshot goes to the test output folder; the page's
// close button hides the panel and routes the page back to idle. Then a
// meeting in an application outside the known ones: the card's "Don't
// detect" switches detection off for that application, and its next
// meeting does not notify.
//
// The virtual screen has no window manager, so no work-area strip: the
// panel sits 12 points inside the right edge and 25 + 12 points down.

#include <gtest/gtest.h>

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth/auth_manager.hpp"
#include "definition/application_definition.hpp"
#include "notifications/listeners.hpp"
#include "notifications/shell_notification_provider.hpp"
#include "notifications/test_recording_side.hpp"
#include "platform/keychain/keychain.hpp"
#include "shared/app_settings.hpp"
#include "services/window/proxy.hpp"
#include "shell/app.hpp"
#include "shell/backends/gtk/gtk_backend.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/core/core.hpp"
#include "shell/plugins/log/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "support/deadline.hpp"
#include "support/gui_display.hpp"
#include "support/temp_home.hpp"

// Last: X11's macros.
#include <gdk/gdkx.h>

namespace palvren::notifications::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace gtk = shell::gtk;

constexpr const char* kTitle = "<b>x</b>";
constexpr const char* kRouterReady = "[notifications] handle_router_ready: router ready (was_ready=false)";
constexpr const char* kResized = "[notifications] resize_interactive: id=s-1";
constexpr const char* kShowNextAfterDismissal =
    "[notifications] show_next_async: queue_len=0, has_current=false, is_dismissing=false, has_window=true, "
    "is_router_ready=true";
constexpr const char* kPanelPng = "notifications_gui_panel.png";

enum class Step { Loading, Showing, Hovering, Closing, Detected, Disabling, Redetecting, Done, Failed };

constexpr const char* kWhereby = "Com.Example.Whereby";
constexpr const char* kSwitchedOff = "[notifications] meeting detection switched off for com.example.whereby";
constexpr const char* kNotNotified =
    "[notifications] Meeting Detected notification is disabled locally for com.example.whereby.";

// Whether the X focus is on the toplevel of the window `label` (the GTK
// backend gives each window its label as role); asks for it when not. Only
// a window manager would move the focus otherwise: without one, the focus
// follows the pointer until a window takes it.
bool holds_focus(std::string_view label) {
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(item->data));
    if (role != nullptr && label == role) found = GTK_WINDOW(item->data);
  }
  g_list_free(toplevels);
  if (found == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(found))) return false;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(found));
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(GDK_WINDOW_XDISPLAY(native), &focus, &revert);
  if (focus == GDK_WINDOW_XID(native)) return true;
  gdk_window_focus(native, GDK_CURRENT_TIME);
  return false;
}

rt::Task<void> enqueue(std::shared_ptr<NotificationService> service, InteractiveNotificationPayload payload) {
  (void)co_await service->show_interactive(std::move(payload));
}

// A meeting in an application outside the known ones, as the detector
// names it.
rt::Task<void> detect_whereby(std::shared_ptr<NotificationService> service) {
  (void)co_await service->show_meeting_detected_notification(meeting_detection::TrackedApplications::Other,
                                                             std::string("Whereby"), std::string(kWhereby));
}

// Main-thread state of the run; the log lines come from any thread.
struct Scenario {
  std::shared_ptr<gtk::GtkBackend> backend;
  std::optional<shell::App> app;
  Step step = Step::Loading;
  std::string failure;
  bool waiting = false;  // a script of this step runs in the page
  fs::path output;

  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> window_events;  // "<label>: in|out" while the notification is there
  bool main_kept_focus = false;            // when the panel had gone

  std::optional<gtk::GtkBackend::NativeState> last;   // the panel at the last tick
  std::optional<gtk::GtkBackend::NativeState> shown;  // the panel once it is up
  json page_shown;
  json page_hovered;
  json page_closed;
  json detected_actions;                 // the meeting-detected card's buttons
  std::vector<std::string> disabled_apps;  // the setting after "Don't detect"

  bool logged(std::string_view text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  void fail(std::string why) {
    if (step == Step::Failed) return;
    failure = std::move(why);
    step = Step::Failed;
    app->exit(1);
  }
  // Runs `script` in the notification page once no other script of the
  // step runs; `then` gets its value.
  void read_page(const char* script, std::function<void(const json&)> then) {
    if (waiting) return;
    waiting = true;
    backend->evaluate(kNotificationWindowLabel, script, [this, then](gtk::GtkBackend::EvalResult page) {
      waiting = false;
      if (!page) return fail("reading the page failed: " + page.error());
      if (step != Step::Failed) then(*page);
    });
  }

  // Called every few milliseconds: moves on once what the step waits for
  // has happened.
  void tick() {
    auto panel = backend->native_state(kNotificationWindowLabel);
    last = panel;
    switch (step) {
      case Step::Loading:
        // The user works in the main window when the notification comes.
        if (!logged(kRouterReady) || !holds_focus("main")) return;
        step = Step::Showing;
        {
          InteractiveNotificationPayload payload;
          payload.notification_type = NotificationType::ReportReady;
          payload.data.id = "s-1";
          payload.data.meeting_name = kTitle;
          app->runtime().spawn(enqueue(app->state<NotificationService>(), std::move(payload)));
        }
        return;
      case Step::Showing: {
        // Up at the top-right, sized by the page.
        if (!panel || !panel->mapped || !logged(kResized)) return;
        if (panel->x + panel->width != palvren::testing::kGuiScreenWidth - 12 || panel->y != 37) return;
        read_page(R"(({ title: document.getElementById("notification-title")?.textContent ?? null,
                        markup: document.querySelectorAll("#notification-card b").length,
                        route: document.body.dataset.route, path: location.pathname }))",
                  [this, panel](const json& page) {
                    if (page["title"].is_null()) return;  // not rendered yet
                    shown = panel;
                    page_shown = page;
                    step = Step::Hovering;
                    GdkDisplay* display = gdk_display_get_default();
                    gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                                    gdk_display_get_default_screen(display), panel->x + panel->width / 2,
                                    panel->y + panel->height / 2);
                  });
        return;
      }
      case Step::Hovering:
        read_page("document.body.dataset.hover ?? null", [this](const json& hover) {
          if (hover != "true") return;
          page_hovered = hover;
          waiting = true;
          backend->snapshot(kNotificationWindowLabel, output / kPanelPng,
                            [this](tl::expected<void, std::string> written) {
                              waiting = false;
                              if (!written) return fail("no screenshot: " + written.error());
                              step = Step::Closing;
                              backend->evaluate(kNotificationWindowLabel,
                                                R"(document.getElementById("notification-close").click())",
                                                [](gtk::GtkBackend::EvalResult) {});
                            });
        });
        return;
      case Step::Closing:
        if (!panel || panel->mapped || !logged(kShowNextAfterDismissal)) return;
        read_page(R"(({ route: document.body.dataset.route, path: location.pathname,
                        card: document.getElementById("notification-card").children.length }))",
                  [this](const json& page) {
                    if (page["route"] != "idle") return;
                    page_closed = page;
                    main_kept_focus = app->get_webview_window("main")->is_focused();
                    // A meeting in an application outside the known ones:
                    // its platform is "unknown", its kind "other".
                    step = Step::Detected;
                    app->runtime().spawn(detect_whereby(app->state<NotificationService>()));
                  });
        return;
      case Step::Detected:
        read_page(R"((() => {
                    if (document.body.dataset.route !== "meeting-detected") return null;
                    const buttons = Array.from(document.querySelectorAll("#notification-card button.action"));
                    const dont = buttons.find((b) => b.textContent.startsWith("Don't detect"));
                    if (!dont) return null;
                    dont.click();
                    return buttons.map((b) => b.textContent);
                  })())",
                  [this](const json& actions) {
                    if (actions.is_null()) return;
                    detected_actions = actions;
                    step = Step::Disabling;
                  });
        return;
      case Step::Disabling: {
        if (!logged(kSwitchedOff) || (panel && panel->mapped)) return;
        auto settings = shared::get_persisted_settings(*app);
        if (!settings) return fail("no settings: " + settings.error());
        disabled_apps = settings->meeting_detected_disabled_apps;
        // The next meeting in that application.
        step = Step::Redetecting;
        app->runtime().spawn(detect_whereby(app->state<NotificationService>()));
        return;
      }
      case Step::Redetecting:
        if (!logged(kNotNotified)) return;
        step = Step::Done;
        app->exit(0);
        return;
      case Step::Done:
      case Step::Failed: return;
    }
  }
};

TEST(NotificationPanelGui, ShowsAMeetingReportOnTheDesktopAndHidesItFromTheCloseButton) {
  if (!gtk::display_present()) GTEST_SKIP() << "no display, and xvfb-run is not installed";
  auto created = gtk::GtkBackend::create(gtk::GtkBackendOptions{.ephemeral = true});
  ASSERT_TRUE(created) << created.error();
  auto definition = definition::build_application_definition(definition::embedded_web_assets());
  ASSERT_TRUE(definition) << definition.error();

  Scenario run;
  run.backend = *created;
  run.output = PALVREN_TEST_OUTPUT_DIR;
  fs::create_directories(run.output);
  fs::remove(run.output / kPanelPng);
  palvren::testing::TempHome home;
  TestRecordingSide recording;

  shell::ShellOptions options;
  options.home = home.path();
  options.backend = run.backend;
  options.runtime.worker_threads = 1;
  shell::Builder builder(std::move(options));
  builder.context(definition->shell_context());
  for (auto& plugin : shell::core::core_plugins()) builder.plugin(std::move(plugin));
  builder.plugin(shell::plugins::panels::make_plugin());
  builder.plugin(shell::plugins::log::Builder()
                     .clear_targets()
                     .target(shell::plugins::log::Callback{[&run](palvren::log::Level, std::string_view line) {
                       std::lock_guard lock(run.mutex);
                       run.lines.emplace_back(line);
                     }})
                     .build());
  // The notification part of the application's set-up.
  builder.plugin(shell::plugins::store::make_plugin());
  builder.setup([&recording](shell::App& app) -> tl::expected<void, std::string> {
    if (auto main = app.get_webview_window("main")) (void)main->show();
    app.manage(auth::AuthManager::create(app, std::make_shared<platform::keychain::SimulatedKeychain>()));
    recording.install(app);
    app.manage<NotificationService>(std::make_shared<ShellNotificationProvider>(
        app, std::make_shared<InteractiveNotificationManager>(), nullptr));
    ShellNotificationProvider::init_notification_window(app);
    install_global_listeners(app);
    services::window::install_open_main_window_and_emit_event_listener(app);
    return {};
  });
  // The page invokes no command of the application here.
  builder.invoke_handler([](shell::App, shell::InvokeRequest request) -> rt::Task<shell::CommandResult> {
    co_return tl::unexpected(shell::CommandError("Command " + request.command + " not found"));
  });
  builder.on_window_event([&run](shell::WebviewWindow& window, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::Focused) return;
    // From the notification's arrival until the panel has gone.
    if (run.step == Step::Loading || run.step == Step::Done || run.step == Step::Detected ||
        run.step == Step::Disabling || run.step == Step::Redetecting) {
      return;
    }
    run.window_events.push_back(window.label() + (event.focused ? ": in" : ": out"));
  });
  auto built = builder.build();
  ASSERT_TRUE(built) << built.error();
  run.app.emplace(built->handle());

  const guint ticks = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        static_cast<Scenario*>(data)->tick();
        return G_SOURCE_CONTINUE;
      },
      &run);
  // A watchdog, not a delay: only a hung step reaches it.
  const auto limit = palvren::testing::scaled_deadline(std::chrono::seconds(60));
  const guint watchdog = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* scenario = static_cast<Scenario*>(data);
        const auto& p = scenario->last;
        scenario->fail(fmt::format("timed out waiting in step {}; the panel: {}", static_cast<int>(scenario->step),
                                   p ? fmt::format("mapped={} at {},{} size {}x{}", p->mapped, p->x, p->y, p->width,
                                                   p->height)
                                     : std::string("none")));
        return G_SOURCE_REMOVE;
      },
      &run);
  const int code = built->run();
  g_source_remove(ticks);
  if (!run.failure.starts_with("timed out")) g_source_remove(watchdog);
  run.app.reset();
  built = tl::unexpected(std::string("ended"));
  palvren::log::install(nullptr);

  std::string log_text;
  for (const auto& line : run.lines) log_text += line + "\n";
  ASSERT_EQ(run.step, Step::Done) << run.failure << "\nlog:\n" << log_text;
  EXPECT_EQ(code, 0);

  // Shown through the page's handshake (12 in from the right and 37 down,
  // as the step waited for): undecorated, a utility window kept above,
  // never focused.
  ASSERT_TRUE(run.shown);
  const auto& panel = *run.shown;
  EXPECT_FALSE(panel.decorated);
  EXPECT_FALSE(panel.accepts_focus);
  EXPECT_FALSE(panel.active);
  EXPECT_TRUE(panel.utility);
  EXPECT_TRUE(panel.keep_above);
  // The panel never took the focus from the main window while it came, was
  // hovered and went.
  EXPECT_EQ(std::count(run.window_events.begin(), run.window_events.end(), "notification: in"), 0)
      << json(run.window_events).dump();
  EXPECT_TRUE(run.main_kept_focus) << json(run.window_events).dump();
  // "Don't detect" turns detection off for the application's own key, its
  // bundle id in lower case (not its kind "other"), and its next meeting
  // does not notify.
  EXPECT_EQ(run.detected_actions, (json{"Start recording", "Don't detect Whereby"}));
  EXPECT_EQ(run.disabled_apps, (std::vector<std::string>{"com.example.whereby"}));
  EXPECT_NE(log_text.find(kNotNotified), std::string::npos) << log_text;
  // The title is text, not markup.
  EXPECT_EQ(run.page_shown, (json{{"title", kTitle}, {"markup", 0}, {"route", "report-ready"},
                                  {"path", "/notifications/report-ready"}}));
  EXPECT_EQ(run.page_hovered, "true");
  EXPECT_EQ(run.page_closed, (json{{"route", "idle"}, {"path", "/notifications/idle"}, {"card", 0}}));

  // The hidden page reported its router before anything was shown; nothing
  // had been shown then, so no window was stored yet.
  EXPECT_NE(log_text.find(kRouterReady), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("[notifications] show_next_async: queue_len=0, has_current=false, is_dismissing=false, "
                          "has_window=false, is_router_ready=true"),
            std::string::npos)
      << log_text;

  cairo_surface_t* image = cairo_image_surface_create_from_png((run.output / kPanelPng).c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(image), panel.width);
  EXPECT_EQ(cairo_image_surface_get_height(image), panel.height);
  cairo_surface_destroy(image);
}

}  // namespace
}  // namespace palvren::notifications::test

int main(int argc, char** argv) { return palvren::testing::run_gui_tests(argc, argv); }
