/*
 * Drives the error-reporting client against a fake transport that keeps the sent envelopes for
 * inspection. Captured messages and errors pick up the shared scope, are scrubbed and go out as
 * envelopes, with session updates sent along the same way. The bound client and the scope outlive
 * a single test, so the ClientTest fixture sets them up and resets them each time. The remaining
 * tests cover set-ups that must stay silent and the envelope format itself.
 */
#include <gtest/gtest.h>

#include "setup_sentry/fake_transport.hpp"
#include "setup_sentry/setup_sentry.hpp"

namespace palvren::sentry {
namespace {

constexpr const char* kDsn = "https://0123456789abcdef0123456789abcdef@errors.example.com/42";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the application's own options and replaces just the DSN and the transport, so
    // the release, environment and scrubbing seen in the tests come from the real configuration.
    ClientOptions options = setup_sentry::client_options(config::Config::make());
    options.dsn = kDsn;
    options.transport = transport;
    setup = setup_sentry::setup_sentry_with(std::move(options), {"palvren_desktop"});
  }
  void TearDown() override {
    // The set-up is dropped first so that its guard can end the session while the client is still
    // bound. Then the client is unbound and the scope replaced, or tags, user and breadcrumbs
    // would reach the next test.
    setup = {};
    bind_client(nullptr);
    configure_scope([](Scope& scope) { scope = Scope(100); });
  }

  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  setup_sentry::SentrySetup setup;
};

TEST_F(ClientTest, AnEventCarriesScopeReleaseAndStackAndIsScrubbed) {
  configure_scope([](Scope& scope) {
    scope.set_tag("area", "uploads");
    scope.set_extra("queue", 3);
  });
  setup_sentry::set_sentry_user("user-1");
  // The callback changes the scope for this one event, on top of the tag and extra set above. The
  // id in the message is replaced by "***", while the fingerprint passes through unchanged.
  capture_message("Failed to finish 123e4567-e89b-12d3-a456-426614174000", Level::Error, [](Scope& scope) {
    scope.set_fingerprint({"palvren_desktop", "Failed to finish app initialization"});
    scope.set_extra("context", {{"error", "boom"}});
  });

  const auto events = transport->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event["message"]["formatted"], "Failed to finish ***");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "palvren_desktop@1.44.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"]["area"], "uploads");
  EXPECT_EQ(event["extra"]["queue"], 3);
  EXPECT_EQ(event["extra"]["context"]["error"], "boom");
  EXPECT_EQ(event["fingerprint"], nlohmann::json::array({"palvren_desktop", "Failed to finish app initialization"}));
  EXPECT_EQ(event["user"], nlohmann::json({{"id", "user-1"}}));
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_TRUE(event["contexts"].contains("os"));
  // The local scope stayed local.
  EXPECT_TRUE(scope_snapshot().fingerprint().empty());

  setup_sentry::set_sentry_user(std::nullopt);
  capture_message("again");
  // Clearing the user removes the key from the event; it does not leave an empty object.
  EXPECT_FALSE(transport->events().back().contains("user"));
}

TEST_F(ClientTest, KeepsTheLastHundredBreadcrumbs) {
  for (int i = 0; i < 130; ++i) add_breadcrumb({.message = "crumb " + std::to_string(i)});
  capture_message("with crumbs");
  const auto crumbs = transport->events().at(0)["breadcrumbs"]["values"];
  // Of the crumbs 0 to 129 the oldest 30 are dropped, which leaves 30 to 129 in their original
  // order.
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 30");
  EXPECT_EQ(crumbs.back()["message"], "crumb 129");
}

TEST_F(ClientTest, ReleaseHealthCountsErrorsAndEndsExited) {
  // The session was opened by the set-up.
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  auto opened = nlohmann::json::parse(sent[0].find("session")->payload);
  EXPECT_EQ(opened["init"], true);
  EXPECT_EQ(opened["status"], "ok");
  EXPECT_EQ(opened["attrs"]["release"], "palvren_desktop@1.44.0");

  capture_message("just info", Level::Info);
  capture_error({{"UploadError", "failed"}, {"IoError", "disk full"}});
  // Three envelopes by now: the opening session, the info message without a session item, and the
  // error with both an event and a session update. Only the opening one has init set to true.
  sent = transport->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].find("session"), nullptr);
  auto errored = nlohmann::json::parse(sent[2].find("session")->payload);
  EXPECT_EQ(errored["errors"], 1);
  EXPECT_EQ(errored["init"], false);
  auto chain = nlohmann::json::parse(sent[2].find("event")->payload)["exception"]["values"];
  // The errors are passed outermost first and sent in reverse, so IoError, given second, leads the
  // list.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0]["type"], "IoError");  // the cause first
  EXPECT_EQ(chain[1]["type"], "UploadError");

  setup = {};  // the guard ends the session
  sent = transport->sent();
  auto ended = nlohmann::json::parse(sent.back().find("session")->payload);
  EXPECT_EQ(ended["status"], "exited");
  EXPECT_TRUE(ended.contains("duration"));
  EXPECT_FALSE(is_active());
}

TEST(ClientSetupTest, NoClientWithoutTrackingAndNothingSentWithoutOne) {
  config::Config config = config::Config::make();
  config.tracking_enabled = false;
  auto setup = setup_sentry::setup_sentry(config, {"palvren_desktop"});
  // With tracking off there is neither client nor guard, and later calls have no effect: the
  // message is not captured and the user does not reach the scope.
  EXPECT_EQ(setup.client, nullptr);
  EXPECT_FALSE(setup.guard);
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(capture_message("nowhere"));
  setup_sentry::set_sentry_user("ignored");
  EXPECT_FALSE(scope_snapshot().user());
  EXPECT_EQ(setup_sentry::setup_sentry_minidump_guard(nullptr, {"palvren_desktop"}), nullptr);
}

TEST(ClientSetupTest, AnUnparsableDsnGivesAClientThatSendsNothing) {
  auto transport = std::make_shared<testing::FakeTransport>();
  ClientOptions options;
  options.dsn = "not a dsn";
  options.transport = transport;
  auto setup = setup_sentry::setup_sentry_with(std::move(options), {"palvren_desktop"});
  // Unlike the case with tracking off, a client exists here but is disabled, so callers must not
  // take a non-null client as a sign that events are sent.
  ASSERT_NE(setup.client, nullptr);
  EXPECT_FALSE(setup.client->is_enabled());
  EXPECT_FALSE(capture_message("dropped"));
  EXPECT_TRUE(transport->sent().empty());
}

TEST(ClientSetupTest, TheCrashReporterProcessStartsNoSession) {
  auto transport = std::make_shared<testing::FakeTransport>();
  ClientOptions options;
  options.dsn = kDsn;
  options.transport = transport;
  // The DSN is valid, so it is the --crash-reporter-server argument that keeps the session from
  // starting. Dropping the set-up must then send nothing either, as there is no session to end.
  auto setup = setup_sentry::setup_sentry_with(std::move(options), {"palvren_desktop", "--crash-reporter-server=/x/s"});
  EXPECT_FALSE(setup.client->session());
  EXPECT_TRUE(transport->sent().empty());
  setup = {};
  EXPECT_TRUE(transport->sent().empty());
}

TEST(EnvelopeTest, SerializesAndParsesItems) {
  Envelope envelope;
  Event event;
  event.message = "m";
  envelope.add_event(event);
  // The length 7 is given because the payload contains a NUL, at which the string would otherwise
  // stop: four letters, NUL, line break and 0x01. The line break shows that parsing goes by the
  // item's length and not by lines.
  envelope.add_attachment("a.dmp", std::string("MDMP\0\n\x01", 7), "event.minidump");
  auto parsed = Envelope::parse(envelope.serialize());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->header["event_id"], event.event_id);
  ASSERT_EQ(parsed->items.size(), 2u);
  EXPECT_EQ(parsed->items[1].header["attachment_type"], "event.minidump");
  EXPECT_EQ(parsed->items[1].payload, std::string("MDMP\0\n\x01", 7));
  // The item announces 99 bytes but only the 5 of "short" follow, so the envelope is rejected
  // instead of being cut down.
  EXPECT_FALSE(Envelope::parse("{\"a\":1}\n{\"type\":\"event\",\"length\":99}\nshort"));
  EXPECT_FALSE(Envelope::parse("not json\n"));
}

}  // namespace
}  // namespace palvren::sentry
