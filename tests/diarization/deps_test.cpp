/*
 * Tests the adapters that connect diarization to the rest of the application: scan measurements,
 * usage events, the hint from microphone activity and the signed-in user's name. Recording fakes
 * take the place of the metric services, so a test calls the adapter and then looks at what the
 * fake collected. The user name test builds a headless application, because the adapter finds its
 * auth manager there.
 */
#include "diarization/deps.hpp"

#include <gtest/gtest.h>

#include "auth/auth_manager.hpp"
#include "meeting_detection/mic_platform_hint.hpp"
#include "platform/keychain/keychain.hpp"
#include "shell/builder.hpp"
#include "shell/headless_backend.hpp"
#include "support/temp_home.hpp"
#include "mixpanel/mixpanel.hpp"
#include "telemetry/otel.hpp"

namespace palvren::diarization {
namespace {

// One metric call as it arrived. A counter's integer is widened to double so that counters and
// histograms can share the type.
struct RecordedMetric {
  telemetry::MetricName metric;
  double value;
  telemetry::Attributes attributes;
};

// Keeps just the calls that carry attributes. A metric sent through the plain overloads is dropped
// and would show up as a missing entry.
class FakeOtel final : public telemetry::OtelService {
 public:
  std::vector<RecordedMetric> counters, histograms;
  void gauge(telemetry::MetricName, double) override {}
  void gauge_with_attributes(telemetry::MetricName, double, telemetry::Attributes) override {}
  void counter_with_attributes(telemetry::MetricName metric, std::uint64_t value,
                               telemetry::Attributes attributes) override {
    counters.push_back({metric, static_cast<double>(value), std::move(attributes)});
  }
  void histogram(telemetry::MetricName, double) override {}
  void histogram_with_attributes(telemetry::MetricName metric, double value, telemetry::Attributes attributes) override {
    histograms.push_back({metric, value, std::move(attributes)});
  }
};

TEST(ScanMetrics, CounterDurationAndNodes) {
  auto otel = std::make_shared<FakeOtel>();
  OtelScanMetrics metrics(otel);
  // 42 nodes in 1.5 seconds. The duration is reported in milliseconds, hence the 1500 expected
  // below.
  const accessibility::WalkStats stats{42, std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000)};
  metrics.record(DiarizationClient::Zoom, SpeakerReading::speaker({"Dana", "Dana", false}), stats);
  ASSERT_EQ(otel->counters.size(), 1u);
  EXPECT_EQ(otel->counters[0].metric, telemetry::MetricName::DiarizationScanReading);
  EXPECT_EQ(otel->counters[0].value, 1.0);
  const telemetry::Attributes expected{{"meeting_client", "zoom"}, {"reading", "speaker"}};
  EXPECT_EQ(otel->counters[0].attributes, expected);
  // The order is part of the check: the duration comes first, then the node count.
  ASSERT_EQ(otel->histograms.size(), 2u);
  EXPECT_EQ(otel->histograms[0].metric, telemetry::MetricName::DiarizationScanDuration);
  EXPECT_DOUBLE_EQ(otel->histograms[0].value, 1500.0);
  EXPECT_EQ(otel->histograms[1].metric, telemetry::MetricName::DiarizationScanNodes);
  EXPECT_EQ(otel->histograms[1].value, 42.0);

  struct Case {
    SpeakerReading reading;
    const char* label;
    std::size_t histograms;
  };
  // An undecided reading still gives both histograms, as a speaker does; the other two readings
  // give one.
  const Case cases[] = {
      {SpeakerReading::indeterminate(), "indeterminate", 2},
      {SpeakerReading::unavailable(), "unavailable", 1},
      {SpeakerReading::permission_denied(), "permission_denied", 1},
  };
  for (const Case& c : cases) {
    // The fake is shared by the cases, so its list is emptied first; otherwise the sizes would add
    // up over the calls.
    otel->histograms.clear();
    metrics.record(DiarizationClient::Meet, c.reading, stats);
    EXPECT_EQ(otel->histograms.size(), c.histograms) << c.label;
    EXPECT_EQ(otel->histograms[0].attributes, (telemetry::Attributes{{"meeting_client", "meet"}, {"reading", c.label}}));
  }
}

// Stores names with properties and tags in two parallel lists: entry 2 of one belongs to entry 2
// of the other.
class FakeMixpanel final : public mixpanel::MixpanelService {
 public:
  std::vector<std::pair<std::string, std::optional<nlohmann::json>>> events;
  std::vector<std::vector<mixpanel::MixpanelEventTag>> tags;
  void track(const mixpanel::MixpanelEvent& event, std::optional<nlohmann::ordered_json> properties) override {
    events.emplace_back(std::string(event.name), std::move(properties));
    tags.push_back(event.tags);
  }
  void track_frontend_event(std::string, std::optional<nlohmann::ordered_json>) override {}
};

TEST(UsageMetrics, EventsAndTheirProperties) {
  auto service = std::make_shared<FakeMixpanel>();
  ShellDiarizationMetrics metrics(service);
  metrics.record_permission_requested();
  metrics.record_permission_enabled();
  metrics.record_diarization_spawned(DiarizationClient::Teams);
  ASSERT_EQ(service->events.size(), 3u);
  EXPECT_EQ(service->events[0].first, "desktop_ax_permission_requested");
  // No properties at all, which is not the same as an empty JSON object.
  EXPECT_FALSE(service->events[0].second);
  EXPECT_EQ(service->events[1].first, "desktop_ax_permission_enabled");
  EXPECT_EQ(service->events[2].first, "desktop_diarization_spawned");
  EXPECT_EQ(service->events[2].second, (nlohmann::json{{"platform", "teams"}}));
  EXPECT_EQ(service->tags[2],
            (std::vector<mixpanel::MixpanelEventTag>{mixpanel::MixpanelEventTag::Automation,
                                                     mixpanel::MixpanelEventTag::Shell}));
}

TEST(PlatformHintTest, MeetingDetectionsLastHolder) {
  using meeting_detection::MicActivityEvent;
  using meeting_detection::TrackedApplications;
  auto detected = std::make_shared<meeting_detection::MicMeetingPlatformHint>();
  // Built once, while the detected holder changes underneath: the hint has to read the shared
  // object anew at each call.
  DetectedMicPlatformHint hint(detected);
  EXPECT_EQ(hint.current(), PlatformHint::none());
  detected->observe({MicActivityEvent::Kind::Started, 10, TrackedApplications::Zoom, std::nullopt});
  EXPECT_EQ(hint.current(), PlatformHint::of(DiarizationClient::Zoom));
  detected->observe({MicActivityEvent::Kind::Started, 11, TrackedApplications::Chrome, std::nullopt});
  // A browser does not tell which meeting runs in it, so Chrome gives the browser hint and not a
  // client.
  EXPECT_EQ(hint.current(), PlatformHint::browser());
  // None of the earlier holders has reported an end, and still the latest start wins.
  detected->observe({MicActivityEvent::Kind::Started, 12, TrackedApplications::Teams, std::nullopt});
  EXPECT_EQ(hint.current(), PlatformHint::of(DiarizationClient::Teams));
  // A null source is allowed and reads as no hint.
  EXPECT_EQ(DetectedMicPlatformHint(nullptr).current(), PlatformHint::none());
}

TEST(LocalUserTest, TheSignedInUsersFullName) {
  palvren::testing::TempHome home;
  shell::ShellOptions options;
  options.home = home.path();
  options.backend = std::make_shared<shell::HeadlessBackend>();
  options.runtime.worker_threads = 0;
  shell::Builder builder(std::move(options));
  auto application = builder.build();
  ASSERT_TRUE(application) << application.error();
  shell::App app = application->handle();
  // Created before any auth manager exists. The same object answers differently below, so it must
  // look up the manager and its user at each call.
  AuthLocalUser user(app);
  EXPECT_EQ(user.display_name(), std::nullopt);  // no auth manager
  auto manager = auth::AuthManager::create(app, std::make_shared<platform::keychain::SimulatedKeychain>());
  app.manage(manager);
  EXPECT_EQ(user.display_name(), std::nullopt);  // nobody signed in
  apis::ApiUser dana;
  dana.id = "1";
  // The blanks around the first name have to go: " Dana " and "Smith" give "Dana Smith" with a
  // single space.
  dana.first_name = " Dana ";
  dana.last_name = "Smith";
  manager->set_current_user(dana);
  EXPECT_EQ(user.display_name(), "Dana Smith");
}

}  // namespace
}  // namespace palvren::diarization
