/*
 * Builds a whole application in memory and drives it from the test's side. The constructor
 * registers the services and the window, and after that a test acts either as the application, by
 * enqueueing payloads, or as the page, by emitting its events. Those helpers run the runtime until
 * it is idle before they return, so a test can check the result on the next line. The state
 * getters read the manager under its mutex, so they must not be called while a test holds that
 * lock.
 */
#pragma once
// A headless application for the notification tests: a manual clock, one
// primary monitor of 2880 x 1800 pixels at scale 2 with a 24-point menu
// bar, the store and panel plugins, a signed-out user's settings, a
// recording side whose answers the test sets, the notification service
// registered as the application does it, and a scripted notification page.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "auth/accounts_fixture.hpp"
#include "notifications/listeners.hpp"
#include "notifications/shell_notification_provider.hpp"
#include "notifications/test_recording_side.hpp"
#include "shared/app_settings.hpp"
#include "shell/app_core.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "shell/plugins/panels/plugin.hpp"
#include "shell/plugins/store/plugin.hpp"
#include "shell/webview.hpp"
#include "shell/window_queries.hpp"
#include "support/temp_home.hpp"
#include "support/test_runtime.hpp"

namespace palvren::notifications::test {

inline shell::Monitor retina_monitor() {
  shell::Monitor m;
  m.name = "Built-in";
  m.position = {0, 0};
  m.size = {1440, 900};
  m.scale_factor = 2.0;
  // The menu bar takes the top 24 points, which leaves 900 - 24 = 876 for windows.
  m.work_area = shell::WorkArea{{0, 24}, {1440, 876}};
  return m;
}

// Everything is on by default, and a test turns off the part whose absence it wants to see.
// Without the listeners the page's events no longer reach the service.
struct FixtureOptions {
  bool panels = true;
  bool create_window = true;
  bool listeners = true;
};

class NotificationApp {
 public:
  explicit NotificationApp(FixtureOptions options = {}) : backend_(std::make_shared<shell::HeadlessBackend>(
                                                              std::vector<shell::Monitor>{retina_monitor()})) {
    shell::ShellOptions shell_options;
    shell_options.home = home_.path();
    shell_options.backend = backend_;
    // The application runs on the fixture's runtime, so its tasks and timers move only when the
    // test polls or advances the clock.
    shell_options.external_runtime = &rt_.runtime();
    shell::Builder builder(std::move(shell_options));
    builder.plugin(shell::plugins::store::make_plugin());
    if (options.panels) builder.plugin(shell::plugins::panels::make_plugin());
    auto built = builder.build();
    if (!built) throw std::runtime_error("build failed: " + built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    app_ = std::make_unique<shell::App>(application_->handle());
    log::install(logs_);
    app().manage<reporting::ErrorReporter>(reporter_);
    // Registered up front so that a test can make single window queries fail later through
    // faults().
    app().manage(std::make_shared<shell::WindowQueryFaults>());
    app().manage(auth::AuthManager::create(app(), std::make_shared<platform::keychain::SimulatedKeychain>()));
    recording_.install(app());
    NotificationClock clock;
    // The clock refers back to this object, so the service sees the same manual time as the test,
    // and the fixture has to stay at its address.
    clock.utc_now = [this] { return utc_now(); };
    service_ = std::make_shared<ShellNotificationProvider>(app(), std::make_shared<InteractiveNotificationManager>(),
                                                           gates_, clock);
    app().manage<NotificationService>(service_);
    // The window is created before the listeners are installed and the runtime is polled, so the
    // first events already find it.
    if (options.create_window) ShellNotificationProvider::init_notification_window(app());
    if (options.listeners) install_global_listeners(app());
    settle();
  }
  ~NotificationApp() {
    // Pending work runs while the log capture is still installed. Only then is the capture
    // removed, so that it does not outlast the fixture.
    settle();
    log::install(nullptr);
  }

  shell::App& app() { return *app_; }
  ShellNotificationProvider& service() { return *service_; }
  InteractiveNotificationManager& manager() { return *service_->manager(); }
  palvren::testing::TestRuntime& rt() { return rt_; }
  shell::HeadlessBackend& backend() { return *backend_; }
  palvren::testing::LogCapture& logs() { return *logs_; }
  palvren::testing::RecordingReporter& reporter() { return *reporter_; }
  TestRecordingSide& recording() { return recording_; }
  shell::WindowQueryFaults& faults() { return *app().state<shell::WindowQueryFaults>(); }

  // Gives the same answer for every gate name and starts with all of them off.
  struct Gates final : services::statsig::StatsigGateChecker {
    std::atomic<bool> on{false};
    bool check_feature_gate(std::string_view) override { return on.load(); }
  };
  Gates& gates() { return *gates_; }

  // 2025-03-04T09:00:00Z when the test starts, moving with the manual clock.
  apis::UtcTime utc_now() const { return utc_start_ + (rt_.now() - rt_start_); }
  // The parse result is dereferenced unchecked, so the text must be a valid date and time.
  static apis::UtcTime at(std::string_view text) { return *apis::parse_datetime(text); }

  void settle() {
    // Polls until a round has nothing left to do. The limit of 100 keeps work that schedules
    // itself again from hanging the test.
    for (int i = 0; i < 100 && rt_.poll() > 0; ++i) {
    }
  }
  void advance(rt::Duration d) {
    rt_.advance(d);
    settle();
  }

  std::shared_ptr<shell::WebviewWindow> panel_window() { return app().get_webview_window(kNotificationWindowLabel); }
  // Needs the panel window: with create_window off panel_window() has nothing to return, and
  // neither this nor the page helpers below may be used.
  shell::Webview& page() { return panel_window()->webview(); }

  // ---- the scripted page ----------------------------------------------------------------
  void page_emit(const std::string& event, nlohmann::json payload = nullptr) {
    page().emit(event, std::move(payload));
    settle();
  }
  void router_ready() { page_emit("notification_router_ready"); }
  void ui_ready(nlohmann::json payload = {{"id", "n"}}) { page_emit("notification_ui_ready", std::move(payload)); }
  // The page answers for the notification it shows.
  std::string current_id() {
    // The lock is released on return, before resize emits its event and the service takes the same
    // mutex. With nothing current, or no id, the placeholder "n" is used.
    std::lock_guard lock(manager().mutex);
    const auto& current = manager().current;
    return current && current->data.id ? *current->data.id : std::string("n");
  }
  void resize(std::uint32_t w = 384, std::uint32_t h = 120) {
    page_emit("notification_resize", {{"id", current_id()}, {"width", w}, {"height", h}});
  }
  // Sends a fixed id and not the current one, as these dismissals do not depend on the id
  // matching.
  void close() { page_emit("dismiss_notification", {{"id", "n"}}); }
  // The page's handshake for what was preloaded: ready, then its size.
  void handshake() {
    ui_ready();
    resize();
  }
  // Payloads of the page's events of this name, in order.
  std::vector<nlohmann::json> page_received(std::string_view name) {
    // The copies are of the sorting JSON type, so they suit comparing values but lose the order of
    // members. page_received_texts is there for checking that order.
    std::vector<nlohmann::json> out;
    for (const auto& e : page().received_events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // The payloads' JSON texts as the page gets them, members in their order.
  std::vector<std::string> page_received_texts(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : page().received_events()) {
      if (e.name == name) out.push_back(e.payload.dump());
    }
    return out;
  }
  std::optional<std::string> content_name() {
    auto contents = page_received("init_notification_content");
    // Nothing means that no content was ever sent, while "?" means that the latest content had no
    // name.
    if (contents.empty()) return std::nullopt;
    const auto& data = contents.back()["data"];
    return data["meeting_name"].is_string() ? data["meeting_name"].get<std::string>() : std::string("?");
  }

  void enqueue(InteractiveNotificationPayload payload) {
    auto result = rt_.run_value(service().show_interactive(std::move(payload)));
    // The error is read only on failure, as a successful result holds none.
    EXPECT_TRUE(result) << (result ? "" : result.error());
    settle();
  }
  std::optional<NotificationType> current_kind() {
    std::lock_guard lock(manager().mutex);
    if (!manager().current) return std::nullopt;
    return manager().current->notification_type;
  }
  std::optional<std::string> current_name() {
    std::lock_guard lock(manager().mutex);
    if (!manager().current) return std::nullopt;
    return manager().current->data.meeting_name;
  }
  std::size_t queue_len() {
    std::lock_guard lock(manager().mutex);
    return manager().queue.size();
  }
  void set_setting(std::string_view key, shared::Value value) {
    auto written = shared::set_app_setting(app(), key, std::move(value));
    ASSERT_TRUE(written) << written.error();
  }

 private:
  palvren::testing::TempHome home_;
  palvren::testing::TestRuntime rt_;
  // Members are initialised in the order they are declared, so the runtime has to stand above this
  // line. utc_now adds the time passed since this point to the fixed start.
  rt::TimePoint rt_start_ = rt_.now();
  apis::UtcTime utc_start_ = at("2025-03-04T09:00:00Z");
  std::shared_ptr<shell::HeadlessBackend> backend_;
  std::shared_ptr<palvren::testing::LogCapture> logs_ = std::make_shared<palvren::testing::LogCapture>();
  std::shared_ptr<palvren::testing::RecordingReporter> reporter_ =
      std::make_shared<palvren::testing::RecordingReporter>();
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  TestRecordingSide recording_;
  std::unique_ptr<shell::Application> application_;
  std::unique_ptr<shell::App> app_;
  // Declared last and so destroyed first, while the application, the runtime and the home folder
  // it may use still exist.
  std::shared_ptr<ShellNotificationProvider> service_;
};

inline InteractiveNotificationPayload report_ready(std::string name) {
  InteractiveNotificationPayload p;
  p.notification_type = NotificationType::ReportReady;
  // The id is built before the name is moved away on the next line.
  p.data.id = "s-" + name;
  p.data.meeting_name = std::move(name);
  return p;
}

inline InteractiveNotificationPayload of_kind(NotificationType kind, std::string name = "") {
  InteractiveNotificationPayload p;
  p.notification_type = kind;
  // An empty name leaves the field unset, which is different from a notification with an empty
  // meeting name.
  if (!name.empty()) p.data.meeting_name = std::move(name);
  return p;
}

inline InteractiveNotificationPayload join_and_start(std::string name, apis::UtcTime start) {
  apis::UserEventGroup group;
  group.id = "g-" + name;
  group.title = name;
  group.start_time = start;
  group.attendee_count = 2;
  InteractiveNotificationPayload p;
  p.notification_type = NotificationType::JoinAndStartMeeting;
  // The data comes from the service's own builder, so the tests use the same fields as a real
  // event and do not repeat the mapping here.
  p.data = ShellNotificationProvider::build_join_and_start_payload_data(group, false);
  return p;
}

}  // namespace palvren::notifications::test
