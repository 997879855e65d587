/*
 * Checks the bridge that lets page code report through the native error reporting client. Commands
 * go through the application's invoke path to the plugin, and what the client would send is read
 * from a fake transport. Breadcrumbs travel a second way: they land on the process-wide scope and
 * are attached to later native reports. Because that scope outlives a test, the fixture resets it
 * after each one.
 */
#include <gtest/gtest.h>

#include "app/sentry_bridge.hpp"
#include "app_fixture.hpp"
#include "runtime/runtime.hpp"
#include "setup_sentry/fake_transport.hpp"
#include "setup_sentry/setup_sentry.hpp"

namespace palvren::app {
namespace {

class SentryBridgeTest : public ::testing::Test {
 protected:
  // The client comes first because the plugin is built from it, and the plugin has to be in the
  // builder before build().
  void SetUp() override {
    sentry::ClientOptions options = setup_sentry::client_options(config::Config::make());
    options.dsn = "https://abc@errors.example.com/1";
    options.transport = transport;
    options.auto_session_tracking = false;
    sentry = setup_sentry::setup_sentry_with(std::move(options), {"palvren_desktop"});
    auto builder = fixture.builder({"palvren_desktop"}, false);
    builder.plugin(make_sentry_bridge_plugin(sentry.client));
    auto built = builder.build();
    ASSERT_TRUE(built) << built.error();
    application.emplace(std::move(*built));
  }
  // The application goes first, since its plugin was given the client. The fresh scope then keeps
  // one test's breadcrumbs out of the next.
  void TearDown() override {
    application.reset();
    sentry = {};
    sentry::configure_scope([](sentry::Scope& scope) { scope = sentry::Scope(100); });
  }

  // Sends a command as the page in the main window would and blocks on the application's runtime
  // until the reply is there, so callers can check effects straight away.
  shell::CommandResult invoke(std::string command, nlohmann::json args) {
    shell::App app = application->handle();
    shell::InvokeRequest request;
    request.command = std::move(command);
    request.args = std::move(args);
    request.window_label = request.webview_label = "main";
    return app.runtime().block_on(app.invoke(std::move(request)));
  }

  palvren::testing::AppFixture fixture;
  std::shared_ptr<sentry::testing::FakeTransport> transport = std::make_shared<sentry::testing::FakeTransport>();
  setup_sentry::SentrySetup sentry;
  std::optional<shell::Application> application;
};

// Long digit runs in the message and in the exception value become ***, so "sync 1234567 failed"
// leaves as "sync *** failed". The exception type is left alone: "Err123456" keeps its digits.
TEST_F(SentryBridgeTest, PageEnvelopesAreScrubbedAndSentThroughTheNativeClient) {
  sentry::Envelope page;
  page.header = {{"event_id", "e1"}};
  const nlohmann::json event = {{"message", "sync 1234567 failed"},
                                {"exception", {{"values", {{{"type", "Err123456"}, {"value", "id 7654321"}}}}}}};
  page.items.push_back({{{"type", "event"}}, event.dump()});
  auto sent = invoke("plugin:sentry|envelope", {{"envelope", page.serialize()}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(transport->events().size(), 1u);
  const auto out = transport->events()[0];
  EXPECT_EQ(out["message"], "sync *** failed");
  EXPECT_EQ(out["exception"]["values"][0]["value"], "id ***");
  EXPECT_EQ(out["exception"]["values"][0]["type"], "Err123456");

  // Text that does not parse and an argument that is not text both come back as errors to the
  // page.
  EXPECT_FALSE(invoke("plugin:sentry|envelope", {{"envelope", "not an envelope"}}));
  EXPECT_FALSE(invoke("plugin:sentry|envelope", {{"envelope", 12}}));
}

TEST_F(SentryBridgeTest, BreadcrumbsJoinTheScopeAndFailuresAreReported) {
  // Asserted, because the breadcrumb is read by index below and is expected again in the native
  // report.
  ASSERT_TRUE(invoke("plugin:sentry|breadcrumb", {{"breadcrumb", {{"message", "clicked"}, {"category", "ui"}}}}));
  ASSERT_EQ(sentry::scope_snapshot().breadcrumbs().size(), 1u);
  EXPECT_EQ(sentry::scope_snapshot().breadcrumbs()[0].message, "clicked");

  auto reporter = application->handle().state<reporting::ErrorReporter>();
  // The target and message pair becomes the event's fingerprint, which groups reports by where and
  // what failed. The changing detail goes into the extra context, so it does not split the group.
  reporter->report({"palvren_desktop::shared::app_settings", "failed to read autostart"}, "failed to read autostart",
                   {{"error", "Io(\"denied\")"}});
  const auto events = transport->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "failed to read autostart");
  EXPECT_EQ(events[0]["fingerprint"],
            nlohmann::json::array({"palvren_desktop::shared::app_settings", "failed to read autostart"}));
  EXPECT_EQ(events[0]["extra"]["context"]["error"], "Io(\"denied\")");
  EXPECT_EQ(events[0]["breadcrumbs"]["values"][0]["message"], "clicked");
}

}  // namespace
}  // namespace palvren::app
