/*
 * Builds a complete shell on simulated parts and lets a test drive it step by step. Work queued by
 * an action runs when the test calls settle, advance or run, since the application shares the
 * test's own runtime. The constructor builds the application first, then registers the services,
 * then makes the tray manager and the event recorder that rely on it. Tests change the fakes
 * through the accessors and read results from the windows, the recorded events and the captured
 * logs.
 */
#pragma once
// A headless application for the desktop-shell tests: one display of
// 2880 x 1800 pixels at scale 2 with a 24-point menu bar, the windows
// "main" (traffic lights at 16, 32) and "toolbar" (hidden, 320 x 55), the
// store, panel and global-shortcut plugins, the window-event handler and
// the application menu, a scripted recording service, and the status item.
// The task runtime runs on a manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/accounts_fixture.hpp"
#include "desktop/exit_app.hpp"
#include "macos/shell/menu.hpp"
#include "macos/shell/title_bar.hpp"
#include "macos/shell/window_events.hpp"
#include "recording_orchestration/fake_recording_service.hpp"
#include "services/toolbar/toolbar.hpp"
#include "shared/app_settings.hpp"
#include "shell/app_core.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/global_shortcut/plugin.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "shell/window_queries.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"
#include "tray/system_tray.hpp"

namespace palvren::desktop_shell::test {

namespace toolbar = services::toolbar;
using recording::orchestration::testing::FakeRecordingService;

// Lengths are in points: 1440 x 900 at scale 2 makes the 2880 x 1800 pixels. The work area starts
// below the menu bar, so its height is 900 - 24 = 876.
inline shell::Monitor retina_display() {
  shell::Monitor m;
  m.name = "Built-in";
  m.position = {0, 0};
  m.size = {1440, 900};
  m.scale_factor = 2.0;
  m.work_area = shell::WorkArea{{0, 24}, {1440, 876}};
  return m;
}

// The event recorder is given these names; a test that wants to count another event has to add its
// name here.
inline std::vector<std::string> watched_events() {
  return {"navigate-to-home",       "external-start-recording", "external-stop-recording",
          "open-desktop-page",      "open-desktop-settings",    "tray-check-updates",
          "external-try-quit-while-recording", "app-settings-changed", "main-window-fullscreen-will-change"};
}

// The labels matter, as main() and bar() look the windows up by them.
inline shell::Context shell_context() {
  shell::Context context;
  shell::WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.size = {1200, 800};
  main.position = shell::LogicalPosition{100, 60};
  main.traffic_light_position = shell::LogicalPosition{16, 32};
  context.windows.push_back(main);
  shell::WindowConfig bar;
  bar.label = "toolbar";
  bar.url = "/toolbar";
  bar.size = {320, 55};
  bar.position = shell::LogicalPosition{600, 300};
  // Starts hidden and without focus, so a visible toolbar in a test is the work of the code under
  // test.
  bar.visible = false;
  bar.focus = false;
  bar.decorations = false;
  context.windows.push_back(bar);
  return context;
}

class ShellApp {
 public:
  ShellApp() : backend_(std::make_shared<shell::HeadlessBackend>(std::vector<shell::Monitor>{retina_display()})) {
    shell::ShellOptions options;
    options.home = home_.path();
    options.backend = backend_;
    // The application runs its tasks on the test's runtime and not on one of its own, which is
    // what lets settle and advance control them.
    options.external_runtime = &rt_.runtime();
    shell::Builder builder(std::move(options));
    shell::plugins::autostart::Options autostart;
    // A simulated login item, initially off, keeps the tests from touching the real one.
    autostart.login_item = std::make_shared<platform::login_item::SimulatedLoginItem>(false);
    builder.plugin(shell::plugins::autostart::make_plugin(autostart));
    builder.plugin(shell::plugins::store::make_plugin());
    builder.plugin(shell::plugins::global_shortcut::make_plugin());
    builder.plugin(shell::plugins::panels::make_plugin());
    builder.on_window_event(macos::window_event_handler());
    builder.menu(macos::menu::build_menu);
    builder.on_menu_event(macos::menu::handle_menu_events);
    builder.context(shell_context());
    auto built = builder.build();
    // Thrown because a constructor cannot use a fatal assertion.
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());
    log::install(logs_);
    // The services are registered under the types the production code asks for, hence the explicit
    // interface types for the fakes.
    app().manage<reporting::ErrorReporter>(reporter_);
    app().manage(faults_);
    shared::register_settings_service(app());
    app().manage<auth::CurrentUserApi>(std::make_shared<palvren::testing::FakeUserApi>());
    auth_ = auth::AuthManager::create(app(), std::make_shared<platform::keychain::SimulatedKeychain>());
    app().manage(auth_);
    app().manage<recording::RecordingService>(recordings_);
    app().manage(watch_);
    app().manage(dismissal_);
    app().manage(layout_);
    tray_ = std::make_shared<tray::SystemTrayManager>(app());
    app().manage(tray_);
    // Made last, so its counts start after the set-up.
    events_ = std::make_unique<palvren::testing::EventRecorder>(app(), watched_events());
  }
  ~ShellApp() {
    // The recorder goes first, while the application it listens to still exists. Settling then
    // runs the remaining tasks, and log capture ends last so that their messages still reach it.
    events_.reset();
    settle();
    log::install(nullptr);
  }

  shell::App& app() { return *app_; }
  shell::HeadlessBackend& backend() { return *backend_; }
  tray::SystemTrayManager& tray() { return *tray_; }
  FakeRecordingService& recordings() { return *recordings_; }
  shell::WindowQueryFaults& faults() { return *faults_; }
  palvren::testing::TestRuntime& rt() { return rt_; }
  palvren::testing::EventRecorder& events() { return *events_; }
  palvren::testing::LogCapture& logs() { return *logs_; }
  palvren::testing::RecordingReporter& reporter() { return *reporter_; }
  toolbar::ToolbarLayoutState& layout() { return *layout_; }
  toolbar::ToolbarDismissal& dismissal() { return *dismissal_; }
  std::shared_ptr<shell::WebviewWindow> main() { return app().get_webview_window("main"); }
  std::shared_ptr<shell::WebviewWindow> bar() { return app().get_webview_window("toolbar"); }

  // Polls until a round does no work. The limit of 100 rounds keeps a task that always wakes
  // itself from hanging the test.
  void settle() {
    for (int i = 0; i < 100 && rt_.poll() > 0; ++i) {
    }
  }
  // Timers that fall due by the new time are run by the settle that follows; moving the clock
  // alone is not enough.
  void advance(rt::Duration d) {
    rt_.advance(d);
    settle();
  }
  template <class T>
  T run(rt::Task<T> task) {
    // The task has to finish without the clock moving. One that waits for a timer fails the check
    // below, so such code is to be driven with advance instead.
    auto handle = rt_.spawn(std::move(task));
    settle();
    EXPECT_TRUE(handle.is_finished());
    auto result = handle.wait();
    return std::move(*result);
  }

  void sign_in() {
    auth_->set_tokens(auth::AuthTokens{"a", "r"});
    auth_->set_current_user(palvren::testing::make_user("42"));
  }
  // The capture state as the recording manager would publish it.
  void set_state(recording::CaptureState state) {
    // The fake service is changed before the state is published, so a task woken by the watch
    // already reads the new state from the service. Setting one without the other would leave the
    // two sources disagreeing.
    recordings_->state = state;
    // A state that matches none of the three tests below is published as Idle.
    desktop::CaptureState published = desktop::CaptureState::Idle;
    if (std::holds_alternative<recording::capture_state::Recording>(state)) published = desktop::CaptureState::Recording;
    if (std::holds_alternative<recording::capture_state::Stopping>(state)) published = desktop::CaptureState::Stopping;
    if (std::holds_alternative<recording::capture_state::Stopped>(state)) published = desktop::CaptureState::Stopped;
    watch_->publish(published);
  }
  // The start time also serves as the recording's identity: a dismissal is stored by it, so a new
  // recording needs a different value.
  void record(std::int64_t started_at) {
    recording::capture_state::Recording r;
    r.started_at_unix_ms = started_at;
    set_state(r);
  }
  void set_setting(std::string key, shared::Value value) {
    auto stored = shared::set_app_setting(app(), key, std::move(value));
    // Fails the test but returns just from this helper; the caller carries on.
    ASSERT_TRUE(stored) << stored.error();
  }
  // Unreadable settings come back as an empty result, just as a key without a value does, so a
  // test cannot tell the two apart here.
  std::optional<shared::Value> setting(std::string_view key) {
    auto settings = shared::get_persisted_settings(app());
    if (!settings) return std::nullopt;
    return settings->other_value(key);
  }
  std::vector<std::string> ops(const std::shared_ptr<shell::WebviewWindow>& window) {
    std::vector<std::string> names;
    for (const auto& op : window->operations()) names.push_back(op.name);
    return names;
  }

 private:
  // The home, the runtime and the backend come before the application and are therefore destroyed
  // after it.
  palvren::testing::TempHome home_;
  palvren::testing::TestRuntime rt_;
  std::shared_ptr<shell::HeadlessBackend> backend_;
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<palvren::testing::LogCapture> logs_ = std::make_shared<palvren::testing::LogCapture>();
  std::shared_ptr<palvren::testing::RecordingReporter> reporter_ =
      std::make_shared<palvren::testing::RecordingReporter>();
  std::shared_ptr<shell::WindowQueryFaults> faults_ = std::make_shared<shell::WindowQueryFaults>();
  std::shared_ptr<auth::AuthManager> auth_;
  std::shared_ptr<FakeRecordingService> recordings_ = std::make_shared<FakeRecordingService>();
  std::shared_ptr<desktop::CaptureStateWatch> watch_ = std::make_shared<desktop::CaptureStateWatch>();
  std::shared_ptr<toolbar::ToolbarDismissal> dismissal_ = std::make_shared<toolbar::ToolbarDismissal>();
  std::shared_ptr<toolbar::ToolbarLayoutState> layout_ = std::make_shared<toolbar::ToolbarLayoutState>();
  std::shared_ptr<tray::SystemTrayManager> tray_;
  std::unique_ptr<palvren::testing::EventRecorder> events_;
};

}  // namespace palvren::desktop_shell::test
