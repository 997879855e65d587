// Meeting detection in the application as its start sets it up, signed in,
// on the simulated machine of a scenario file and a manual clock: Zoom takes
// the microphone at 2 s, a recording starts at 10 s, Zoom releases it at
// 40 s; signing out ends the detector's threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.hpp"
#include "app_fixture.hpp"
#include "auth/accounts_fixture.hpp"
#include "auth/auth_manager.hpp"
#include "logging/log.hpp"
#include "meeting_detection/mic_detach_monitor.hpp"
#include "meeting_detector/meeting_detector_manager.hpp"
#include "meeting_detector/mic_listener.hpp"
#include "meeting_detector/zoom_call_scenario.hpp"
#include "notifications/shell_notification_provider.hpp"
#include "platform/audio_devices/hardware.hpp"
#include "platform/audio_devices/simulated_hardware.hpp"
#include "platform/power/power.hpp"
#include "platform/process_table/process_table.hpp"
#include "platform/scenario/scenario.hpp"
#include "recording/recording_manager.hpp"
#include "runtime/runtime.hpp"
#include "services/background/manager.hpp"
#include "services/statsig/statsig.hpp"
#include "support/deadline.hpp"
#include "support/offline_setup.hpp"

namespace palvren::app {
namespace {

using namespace std::chrono_literals;
namespace notif = notifications;
using meeting_detector::WaitMonitor;



template <class F>
bool eventually_within(std::chrono::seconds limit, F condition) {
  const auto until = std::chrono::steady_clock::now() + palvren::testing::scaled_deadline(limit);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

template <class F>
bool eventually(F condition) {
  return eventually_within(10s, condition);
}

// The full application on a runtime of its own over a manual clock, with
// the machine of `scenario`; every log line is kept.
class SignedInApp {
 public:
  explicit SignedInApp(std::string_view scenario) {
    fixture_.home.write_file(fixture_.home.path() / "scenario.json", std::string(scenario));
    scenario_var_.emplace(platform::scenario::kScenarioVariable, (fixture_.home.path() / "scenario.json").string());
    previous_runtime_ = rt::Runtime::try_current();
    rt::Runtime::set_default(&runtime_);
    log::install(logs_);

    auto built = fixture_.builder({"palvren_desktop", "--full-app"}, true, &runtime_).build();
    if (!built) throw std::runtime_error(built.error());
    application_ = std::make_unique<shell::Application>(std::move(*built));
    shell::App app = this->app();
    app.manage(std::static_pointer_cast<platform::url_scheme::UrlSchemeRegistrar>(fixture_.url_schemes));
    app.manage(waits_);
    auto ready = run_setup(app, palvren::testing::offline_setup_options());
    if (!ready) throw std::runtime_error(ready.error());
  }

  ~SignedInApp() {
    if (auto manager = app().try_state<services::background::BackgroundServiceManager>()) manager->shut_down();
    runtime_.shutdown();
    application_.reset();
    log::install(nullptr);
    if (rt::Runtime::try_current() == &runtime_) rt::Runtime::set_default(previous_runtime_);
    // The scenario's machine was installed as the process's machine.
    platform::audio_devices::set_default_hardware(nullptr);
    platform::process_table::set_default_process_table(nullptr);
  }

  shell::App app() { return application_->handle(); }
  rt::Runtime& runtime() { return runtime_; }
  rt::ManualClock& clock() { return *clock_; }
  WaitMonitor& waits() { return *waits_; }
  const palvren::testing::LogCapture& logs() const { return *logs_; }

  std::shared_ptr<meeting_detector::MeetingDetectorManager> detector() {
    return app().state<meeting_detector::MeetingDetectorManager>();
  }
  // The scenario's simulated hardware, once the first detector has made it
  // the process's hardware.
  std::shared_ptr<platform::audio_devices::SimulatedAudioHardware> hardware() {
    return std::dynamic_pointer_cast<platform::audio_devices::SimulatedAudioHardware>(
        platform::audio_devices::default_hardware());
  }

  // Moves the clock while the detector sleeps, never past `at` after the
  // start; every step waits until the detector sleeps again.
  void advance_to(rt::Duration at) {
    const rt::TimePoint target = start_ + at;
    while (clock_->now() < target) {
      auto deadline = waits_->wait_idle(palvren::testing::scaled_deadline(10000ms));
      ASSERT_TRUE(deadline) << "the detector did not come to wait";
      clock_->advance(std::max(rt::Duration::zero(), std::min(*deadline, target) - clock_->now()));
    }
    ASSERT_TRUE(waits_->wait_idle(palvren::testing::scaled_deadline(10000ms)));
  }
  void mark_start() { start_ = clock_->now(); }

  // The payloads the notification provider holds (current first, then the
  // queue).
  std::vector<notif::InteractiveNotificationPayload> payloads() {
    auto provider = std::dynamic_pointer_cast<notif::ShellNotificationProvider>(
        app().state<notif::NotificationService>());
    if (!provider) return {};
    std::lock_guard lock(provider->manager()->mutex);
    std::vector<notif::InteractiveNotificationPayload> out;
    if (provider->manager()->current) out.push_back(*provider->manager()->current);
    out.insert(out.end(), provider->manager()->queue.begin(), provider->manager()->queue.end());
    return out;
  }
  std::optional<notif::InteractiveNotificationPayload> first_payload(notif::NotificationType type) {
    for (auto& p : payloads()) {
      if (p.notification_type == type) return p;
    }
    return std::nullopt;
  }
  std::size_t payloads_of(notif::NotificationType type) {
    const auto all = payloads();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& p) { return p.notification_type == type; }));
  }

 private:
  palvren::testing::AppFixture fixture_;
  palvren::testing::EnvVar simulated_audio_{"PALVREN_AUDIO_BACKEND", "simulated"};
  std::optional<palvren::testing::EnvVar> scenario_var_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 2, .clock = clock_, .name = "md-app"}};
  rt::Runtime* previous_runtime_ = nullptr;
  std::shared_ptr<WaitMonitor> waits_ = std::make_shared<WaitMonitor>();
  std::shared_ptr<palvren::testing::LogCapture> logs_ = std::make_shared<palvren::testing::LogCapture>();
  std::unique_ptr<shell::Application> application_;
  rt::TimePoint start_{};
};

TEST(SignedInMeetingDetectionTest, AZoomCallIsAnnouncedAndSigningOutEndsTheDetector) {
  SignedInApp run(meeting_detector::testing::kZoomCallScenario);
  auto detector = run.detector();
  ASSERT_TRUE(detector->threads_ended());  // nothing runs before a sign-in

  auto auth = run.app().state<auth::AuthManager>();
  run.mark_start();
  auth->set_tokens(auth::AuthTokens{"access-token", "refresh-token"});
  auth->set_current_user(palvren::testing::make_user("42"));
  ASSERT_TRUE(eventually([&] { return !detector->threads_ended(); })) << "signing in started no detector";

  run.advance_to(2000ms);  // Zoom takes the microphone
  // The change reaches the listener on the hardware's own threads: let them
  // deliver it before the clock moves on.
  auto hardware = run.hardware();
  ASSERT_TRUE(hardware);
  hardware->settle();
  run.advance_to(10000ms);
  ASSERT_TRUE(eventually([&] { return run.logs().contains("Meeting detected: Zoom (zoom)"); })) << run.logs().all();
  ASSERT_TRUE(eventually([&] { return run.payloads_of(notif::NotificationType::MeetingDetected) == 1; }));
  {
    const auto detected = run.first_payload(notif::NotificationType::MeetingDetected);
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->data.platform, "zoom");
    EXPECT_EQ(detected->data.platform_display_name, "Zoom");
    EXPECT_EQ(detected->data.detected_platform, "zoom");
  }

  // The recording manager tells the release monitor of every start.
  run.app().state<recording::RecordingManager>()->mic_detach_monitor()->on_recording_started();
  run.advance_to(40000ms);  // Zoom releases; believed after the grace period
  hardware->settle();
  run.advance_to(40500ms);
  ASSERT_TRUE(eventually([&] {
    return run.app().state<recording::RecordingManager>()->mic_detach_monitor()->pending_prompt_app().has_value();
  }));
  // The prompt waits one second on the same clock: nothing before it, then
  // the meeting-end notification (the clock moves on in small steps in case
  // the prompt's timer was armed late).
  run.clock().advance(999ms);
  EXPECT_EQ(run.payloads_of(notif::NotificationType::MeetingEndDetected), 0u);
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) {
    run.clock().advance(i == 0 ? 1ms : 100ms);
    ended = eventually_within(i == 0 ? 10s : 1s,
                              [&] { return run.payloads_of(notif::NotificationType::MeetingEndDetected) == 1; });
  }
  ASSERT_TRUE(ended);
  const auto end = run.first_payload(notif::NotificationType::MeetingEndDetected);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data.detected_platform, "zoom");
  EXPECT_EQ(end->data.detached_app, "Zoom");
  EXPECT_EQ(run.payloads_of(notif::NotificationType::MeetingDetected), 1u);
  const auto lines = run.logs().lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Meeting detected: ") != std::string::npos; }),
            1);

  // Signing out stops the detector: both threads end within a bounded wait,
  // and no listener stays registered on the hardware.
  auto signed_out = run.runtime().block_on(auth->clear_tokens(auth::LogoutReason::Kind::UserLogout));
  ASSERT_TRUE(signed_out) << signed_out.error();
  for (int i = 0; i < 20 && !detector->threads_ended(); ++i) {
    if (auto deadline = run.waits().wait_idle(100ms)) {
      run.clock().advance(std::max(rt::Duration::zero(), *deadline - run.clock().now()));
    }
  }
  EXPECT_TRUE(detector->wait_threads_ended(palvren::testing::scaled_deadline(10000ms)));
  EXPECT_EQ(hardware->registered_listeners(), 0u);
  EXPECT_TRUE(run.logs().contains("Meeting detection listener stopped.")) << run.logs().all();
}

}  // namespace
}  // namespace palvren::app
