// What other work builds on: usage events, metric names, the
// diarization handle and the in-memory upload queue of the tests.
#include "mixpanel/mixpanel.hpp"

#include <set>

#include <gtest/gtest.h>

#include "diarization/lifecycle.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/fake_upload_queue.hpp"
#include "support/temp_home.hpp"
#include "telemetry/otel.hpp"

namespace palvren {
namespace {

// Has no lock, unlike a recorder shared between threads: it suits calls made on the test's own
// thread. Names from both entry points go into one list, while the properties are those of the
// latest track call only.
class Recording final : public mixpanel::MixpanelService {
 public:
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    names.emplace_back(event.name);
    // Becomes plain json here, so later comparisons do not depend on the order of keys.
    last_properties = std::move(properties);
  }
  void track_frontend_event(std::string name, std::optional<nlohmann::ordered_json>) override { names.push_back(name); }
  std::vector<std::string> names;
  std::optional<nlohmann::json> last_properties;
};

TEST(Mixpanel, ExtensionHandsEventsToTheRegisteredServiceOrDropsThem) {
  palvren::testing::TempHome home;
  shell::ShellOptions options;
  options.home = home.path();
  options.backend = std::make_shared<shell::HeadlessBackend>();
  options.runtime.worker_threads = 0;
  shell::Builder builder(std::move(options));
  auto application = builder.build();
  ASSERT_TRUE(application) << application.error();
  shell::App app = application->handle();

  const mixpanel::MixpanelEvent stop = mixpanel::native_event("desktop_recording_stopped");
  EXPECT_EQ(stop.tags, (std::vector<mixpanel::MixpanelEventTag>{mixpanel::MixpanelEventTag::Automation,
                                                                mixpanel::MixpanelEventTag::Shell}));
  mixpanel::track_mixpanel_event(app, stop, {{"a", 1}});  // nothing registered: dropped with a warning

  auto recording = std::make_shared<Recording>();
  mixpanel::manage_mixpanel_service(app, recording);
  mixpanel::track_mixpanel_event(app, stop, {{"a", 1}});
  // One name only, although two events were sent: the one from before the registration was not
  // kept and delivered later.
  EXPECT_EQ(recording->names, (std::vector<std::string>{"desktop_recording_stopped"}));
  EXPECT_EQ(recording->last_properties, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(app.try_state<shared::UsageEventTracker>(), nullptr);  // not one

  // The queued service also serves the settings repairs.
  palvren::testing::TempHome other;
  // A second application with its own home, since the first one already has a service registered
  // and the checks need a state without it.
  shell::ShellOptions second;
  second.home = other.path();
  second.backend = std::make_shared<shell::HeadlessBackend>();
  second.runtime.worker_threads = 0;
  auto another = shell::Builder(std::move(second)).build();
  ASSERT_TRUE(another);
  auto queue = std::make_shared<mixpanel::MixpanelEventQueue>(4);
  mixpanel::manage_mixpanel_service(another->handle(), std::make_shared<mixpanel::ShellMixpanelService>(queue, nullptr));
  // The same registration call as before, but this service is also found as a usage tracker, where
  // the plain recorder above was not.
  EXPECT_NE(another->handle().try_state<shared::UsageEventTracker>(), nullptr);
  // Looked up through the base interface, as callers would do it. An event without properties
  // still takes a place in the queue.
  another->handle().state<mixpanel::MixpanelService>()->track(stop, std::nullopt);
  EXPECT_EQ(queue->size(), 1u);
}

TEST(Telemetry, TheNineMetricNames) {
  std::set<std::string> names;
  // The cast relies on the enumerators running from 0 without gaps up to the count.
  for (std::size_t i = 0; i < telemetry::kMetricNameCount; ++i) {
    const auto name = telemetry::metric_name(static_cast<telemetry::MetricName>(i));
    EXPECT_TRUE(name.starts_with("desktop.")) << name;
    names.emplace(name);
  }
  // Names are collected in a set, so two metrics sharing a name would leave fewer than nine.
  // Adding a metric means raising this number.
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(telemetry::metric_name(telemetry::MetricName::DiarizationScanNodes), "desktop.diarization_scan_nodes");
}

TEST(Diarization, DroppingTheHandleSetsItsStopFlagOnce) {
  auto handle = diarization::lifecycle::start(nullptr, nullptr, {}, std::make_shared<diarization::RemoteSpeaker>(),
                                              nullptr, nullptr, std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(500));
  // A shared flag that outlives the handle, which is why it can still be read after the handle is
  // gone.
  auto flag = handle.stop_flag();
  ASSERT_TRUE(flag);
  EXPECT_FALSE(flag->load());
  {
    // The move hands over the duty to set the flag, and must not set it itself. Leaving the block
    // destroys the new owner, while the emptied handle is still alive at the last check, so the
    // true seen there comes from the new owner alone.
    diarization::ActiveDiarization moved = std::move(handle);
    EXPECT_FALSE(flag->load());
  }
  EXPECT_TRUE(flag->load());
}

TEST(FakeUploadQueue, KeepsEveryItemItIsGiven) {
  palvren::testing::FakeUploadQueue queue;
  upload_queue::RecordingMetadata metadata;
  metadata.session_id = "s1";
  metadata.origin = upload_queue::OrphanRecovery{"SystemSleep"};
  auto item = queue.enqueue(upload_queue::Segmented{{"/a.m4a", "/b.m4a"}}, metadata, auth::RecordOwner{});
  // The result must hold an item before its status is read, and it is kept for the comparison at
  // the end.
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, upload_queue::UploadStatus::Pending);
  EXPECT_EQ(queue.get_all_items()->size(), 1u);
  // From here on the queue refuses to save, and enqueue has to report that to its caller.
  queue.fail_saves = true;
  EXPECT_FALSE(queue.enqueue(upload_queue::Consolidated{"/c.m4a"}, {}, auth::RecordOwner{}));
  // The item accepted earlier is still at the front and unchanged after the refused one.
  EXPECT_EQ(queue.get_all_items()->front(), *item);
}

}  // namespace
}  // namespace palvren
