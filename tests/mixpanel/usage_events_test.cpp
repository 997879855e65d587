// Usage events: the stamped properties, the bounded queue, the drain and its
// switch, the direct path and the analytics client's requests.
#include <cstdlib>

#include <gtest/gtest.h>

#include "mixpanel/analytics_client.hpp"
#include "mixpanel/mixpanel.hpp"
#include "mixpanel/plugin.hpp"
#include "support/loopback_server.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren {
namespace {

using mixpanel::MixpanelEventQueue;
using mixpanel::MixpanelEventTag;
using mixpanel::ShellMixpanelService;
using telemetry_testing::FakeOnline;
using telemetry_testing::FakeSettings;
using telemetry_testing::HeadlessApp;
using telemetry_testing::ScopedLogCapture;
using Json = nlohmann::ordered_json;

// Stands in for the real sink and keeps each event in the order the dispatcher hands it over, so
// the tests can check how many went out and which came first.
class RecordingSink final : public mixpanel::MixpanelSink {
 public:
  void send(std::string name, Json properties) override { sent.emplace_back(std::move(name), std::move(properties)); }
  std::vector<std::pair<std::string, Json>> sent;
};

// The properties with "time" checked and replaced by 0, so rows compare whole.
std::string stamped(Json properties) {
  // The properties are taken by value, so the changes here leave the caller's payload alone. If
  // "time" is missing, operator[] inserts a null, which fails this check.
  EXPECT_TRUE(properties["time"].is_number_integer());
  // The event was stamped a moment earlier, so up to five seconds of difference between the two
  // clock readings is accepted.
  EXPECT_NEAR(properties["time"].get<double>(), static_cast<double>(mixpanel::unix_seconds_now()), 5.0);
  // Assigning to a key that already exists keeps its position in an ordered_json, so the dumped
  // text still shows where the service put "time".
  properties["time"] = 0;
  return properties.dump();
}

TEST(UsageEvents, PropertiesAreStampedInOrder) {
  struct Row {
    const char* name;
    // This is the sorting nlohmann::json, so an object written as b, a reaches the service as a,
    // b. The order-keeping overload is tried after the loop.
    std::optional<nlohmann::json> properties;
    bool frontend;
    std::vector<MixpanelEventTag> tags;
    bool online;
    const char* expected;
  };
  // Each expected text fixes both content and order. In the second row the caller's "time" of "x"
  // is overwritten in place between "a" and "z", while a missing "time" is appended after the
  // caller's keys. Payloads that are not objects leave only the stamped members.
  const std::vector<Row> rows = {
      {"object", nlohmann::json{{"b", 1}, {"a", 2}}, false, {MixpanelEventTag::Automation, MixpanelEventTag::Shell}, true,
       R"({"a":2,"b":1,"time":0,"online_status":"Online","tags":["Automation","Shell"]})"},
      {"caller time keeps its place", nlohmann::json{{"a", 1}, {"time", "x"}, {"z", 3}}, false, {}, false,
       R"({"a":1,"time":0,"z":3,"online_status":"Offline","tags":[]})"},
      {"array dropped", nlohmann::json::array({1, 2}), false, {MixpanelEventTag::View}, true,
       R"({"time":0,"online_status":"Online","tags":["View"]})"},
      {"string dropped", nlohmann::json("text"), true, {}, true, R"({"time":0,"online_status":"Online"})"},
      {"frontend: no tags", nlohmann::json{{"page", "home"}}, true, {}, false,
       R"({"page":"home","time":0,"online_status":"Offline"})"},
      {"none", std::nullopt, false, {MixpanelEventTag::Interaction}, true,
       R"({"time":0,"online_status":"Online","tags":["Interaction"]})"},
  };
  for (const Row& row : rows) {
    // A new queue for each row means the single try_recv below can only see that row's event.
    auto queue = std::make_shared<MixpanelEventQueue>(8);
    auto online = std::make_shared<FakeOnline>(row.online);
    ShellMixpanelService service(queue, online);
    const mixpanel::MixpanelEvent event{"desktop_test", row.tags};
    if (row.frontend) {
      service.track_frontend_event("page_event", row.properties);
    } else {
      service.track(event, row.properties);
    }
    // No runtime is involved: both tracking calls put the event in the queue before they return,
    // so it can be read at once.
    auto payload = queue->try_recv();
    ASSERT_TRUE(payload) << row.name;
    EXPECT_EQ(payload->event_name, row.frontend ? "page_event" : "desktop_test") << row.name;
    EXPECT_EQ(stamped(payload->properties), row.expected) << row.name;
  }
  // Ordered properties keep the caller's order.
  auto queue = std::make_shared<MixpanelEventQueue>(8);
  ShellMixpanelService service(queue, std::make_shared<FakeOnline>(true));
  // Passing the ordered type keeps "z" ahead of "a", where the table's first row came out sorted.
  // The expected tags come from native_event, as no tags are given here.
  service.track(mixpanel::native_event("desktop_hardware_snapshot"), Json{{"z", 1}, {"a", 2}});
  EXPECT_EQ(stamped(queue->try_recv()->properties),
            R"({"z":1,"a":2,"time":0,"online_status":"Online","tags":["Automation","Shell"]})");
}

TEST(UsageEvents, AFullOrClosedQueueDropsWithAWarning) {
  ScopedLogCapture logs;
  MixpanelEventQueue queue(2);
  // With room for two, "e0" and "e1" are kept and "e2" is the one dropped: a full queue refuses
  // the newest event and does not push out the oldest.
  for (int i = 0; i < 3; ++i) queue.enqueue({"e" + std::to_string(i), Json::object()});
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(logs->count("WARN palvren_desktop::mixpanel::queue: Mixpanel queue full, dropping event"), 1u);
  EXPECT_EQ(queue.try_recv()->event_name, "e0");
  queue.close();
  queue.enqueue({"late", Json::object()});
  // "e1" was still waiting when the queue was closed, so an empty result here shows that closing
  // ends delivery of what was already queued as well as refusing "late".
  EXPECT_FALSE(queue.try_recv());
  EXPECT_EQ(logs->count("Mixpanel queue closed, dropping event"), 1u);
}

TEST(UsageEvents, DrainMovesAtMostFiftyAndAppliesTheSwitch) {
  struct Row {
    bool enabled;
    bool online;
    std::size_t left_in_queue;
    std::size_t sent;
  };
  // Sixty events meet a limit of fifty. Enabled and online sends 50 and leaves 10. Enabled but
  // offline touches nothing, so all 60 wait for a connection. Disabled takes 50 off and discards
  // them, online or not, so events do not pile up while the switch is off.
  for (const Row& row : {Row{true, true, 10, 50}, Row{true, false, 60, 0}, Row{false, true, 10, 0}, Row{false, false, 10, 0}}) {
    MixpanelEventQueue queue(100);
    for (int i = 0; i < 60; ++i) queue.enqueue({"e" + std::to_string(i), Json::object()});
    RecordingSink sink;
    mixpanel::drain_and_dispatch(queue, row.online, sink, row.enabled, mixpanel::kEventsPerTick);
    EXPECT_EQ(queue.size(), row.left_in_queue) << row.enabled << row.online;
    ASSERT_EQ(sink.sent.size(), row.sent) << row.enabled << row.online;
    if (row.sent) {
      EXPECT_EQ(sink.sent.front().first, "e0");
    }
  }
}

// Events tracked while the user had opted out never go out, even when the
// user opts back in before the consumer drains.
TEST(UsageEvents, EventsTrackedWhileOptedOutAreNotSentAfterOptingIn) {
  HeadlessApp fixture;
  // The user starts opted out, and the same settings object is flipped later, so both the service
  // and the consumer see the change.
  auto settings = std::make_shared<FakeSettings>(false);
  fixture.app().manage<shared::AppSettingsService>(settings);
  auto queue = std::make_shared<MixpanelEventQueue>(100);
  auto online = std::make_shared<FakeOnline>(true);
  shell::App app = fixture.app();
  // The switch is passed as a function and not as a value, so it can be read again for each event.
  // A value captured here would stay false after the user opts in.
  ShellMixpanelService service(queue, online, [app] { return mixpanel::is_mixpanel_enabled(app); });
  service.track(mixpanel::native_event("desktop_while_off"), std::nullopt);
  settings->set_enabled(true);
  service.track(mixpanel::native_event("desktop_while_on"), std::nullopt);
  auto sink = std::make_shared<RecordingSink>();
  mixpanel::MixpanelQueueConsumer consumer(app, queue, online, sink, [app] { return mixpanel::is_mixpanel_enabled(app); });
  // At this tick the switch is on, so the consumer's own check would let both events through. The
  // first can only be missing because track refused it while the user was opted out.
  consumer.tick();
  ASSERT_EQ(sink->sent.size(), 1u);
  EXPECT_EQ(sink->sent[0].first, "desktop_while_on");
}

TEST(UsageEvents, TheSwitchAndItsEnvironmentOverride) {
  struct Row {
    std::optional<const char*> variable;
    bool setting;
    bool enabled;
  };
  HeadlessApp fixture;
  shell::App app = fixture.app();
  EXPECT_FALSE(mixpanel::is_mixpanel_enabled(app));  // no settings service
  auto settings = std::make_shared<FakeSettings>(true);
  app.manage<shared::AppSettingsService>(settings);
  // Only the exact text "true" turns the events off. "TRUE", "1" and " true" are ignored and the
  // setting decides, and "false" does not force them on, as the last row shows.
  for (const Row& row : {Row{std::nullopt, true, true}, Row{std::nullopt, false, false}, Row{"true", true, false},
                         Row{"TRUE", true, true}, Row{"1", true, true}, Row{" true", true, true}, Row{"false", true, true},
                         Row{"false", false, false}}) {
    if (row.variable) {
      ::setenv("VITE_APP_DISABLE_MIXPANEL", *row.variable, 1);
    } else {
      ::unsetenv("VITE_APP_DISABLE_MIXPANEL");
    }
    // The setting is changed after the variable, and the switch is read afresh for each row, so no
    // row depends on the one before it.
    settings->set_enabled(row.setting);
    EXPECT_EQ(mixpanel::is_mixpanel_enabled(app), row.enabled) << row.variable.value_or("(unset)") << row.setting;
  }
  ::unsetenv("VITE_APP_DISABLE_MIXPANEL");
  settings->set_broken(true);
  EXPECT_FALSE(mixpanel::is_mixpanel_enabled(app));
}

// The analytics client against a loopback ingestion: the plugin's client
// carries the token, the distinct id and the registered super property; the
// direct path adds "time" and "tags" but no "online_status"; every event asks
// the ingestion to locate the sender by IP address.
TEST(UsageEvents, DirectEventsReachTheIngestionWithTheSuperProperties) {
  telemetry_testing::trust_loopback_ca();
  palvren::testing::LoopbackServer server;
  server.on("POST", "/track", palvren::testing::Response::text("1"));
  server.start();
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  // The token and the device id given here are the values the request is compared with further
  // down.
  plugins.push_back(mixpanel::make_analytics_plugin({server.url(""), "0123456789abcdef0123456789abcdef", "device-1"}));
  HeadlessApp fixture(1, std::move(plugins));
  shell::App app = fixture.app();
  app.manage<shared::AppSettingsService>(std::make_shared<FakeSettings>(true));
  // Registration has to finish before the event is tracked, otherwise "App Version" could be
  // missing from its properties.
  app.runtime().block_on(mixpanel::register_app_version(app));

  ScopedLogCapture logs;
  mixpanel::track_mixpanel_event_directly(app, mixpanel::native_event("desktop_update_failed"),
                                          nlohmann::json{{"reason", "install_failed"}});
  // The test waits for the server to see the request before it reads the list, as back() on an
  // empty list would be undefined.
  ASSERT_TRUE(server.wait_for_requests("/track", 1));
  const auto request = server.requests().back();
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.query_param("ip"), "1") << request.target;  // located by IP address
  auto body = nlohmann::ordered_json::parse(request.body);
  // The client posts a JSON array even for one event, so the event is its first element.
  ASSERT_TRUE(body.is_array());
  const auto& event = body[0];
  EXPECT_EQ(event["event"], "desktop_update_failed");
  const auto& properties = event["properties"];
  EXPECT_EQ(properties["reason"], "install_failed");
  EXPECT_TRUE(properties["time"].is_number_integer());
  EXPECT_EQ(properties["tags"], Json::array({"Automation", "Shell"}));
  EXPECT_FALSE(properties.contains("online_status"));
  EXPECT_EQ(properties["token"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(properties["distinct_id"], "device-1");
  EXPECT_TRUE(properties.contains("App Version"));

  // Disabled: the Info line and nothing sent.
  app.state<shared::AppSettingsService>();
  // The service was registered under its interface, so it has to be cast back to the fake to reach
  // set_enabled.
  std::static_pointer_cast<FakeSettings>(app.state<shared::AppSettingsService>())->set_enabled(false);
  mixpanel::track_mixpanel_event_directly(app, mixpanel::native_event("desktop_update_failed"), std::nullopt);
  EXPECT_EQ(logs->count("INFO mixpanel::mixpanel_ext: Mixpanel disabled, dropping direct event 'desktop_update_failed'"), 1u);
}

}  // namespace
}  // namespace palvren
