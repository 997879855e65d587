// A recording start that the orchestrator refuses after the page's command
// has already answered: the failure reaches only the log and the
// error-reporting service, here a loopback server that receives what the
// client posts.

#include <gtest/gtest.h>

#include "recording_orchestration/commands.hpp"
#include "recording_orchestration/flow_app.hpp"
#include "setup_sentry/client.hpp"
#include "setup_sentry/envelope.hpp"
#include "setup_sentry/scope.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"

namespace palvren::recording::orchestration {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using testing::FlowApp;

// The 7 here is the project number at the end of the DSN built below. The two must change
// together, or the client would post to a path the server has no answer for.
constexpr const char* kEnvelopes = "/api/7/envelope/";

// An error-reporting client bound for the test's scope, posting to `server`.
class BoundReporting {
 public:
  // Needs a server that is already started, since the DSN carries its port. The server's own CA
  // file lets the client accept its certificate, and automatic session tracking is off so that it
  // adds no posts of its own.
  explicit BoundReporting(const LoopbackServer& server) {
    sentry::ClientOptions options;
    options.dsn = "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/7";
    options.extra_ca_file = server.ca_file();
    options.auto_session_tracking = false;
    client_ = sentry::Client::create(std::move(options));
    sentry::bind_client(client_);
  }
  // Unbinds the client and puts a new Scope in place, so that neither outlives the test and
  // reaches a later one in the same process.
  ~BoundReporting() {
    sentry::bind_client(nullptr);
    sentry::configure_scope([](sentry::Scope& scope) { scope = sentry::Scope(100); });
  }
  BoundReporting(const BoundReporting&) = delete;
  BoundReporting& operator=(const BoundReporting&) = delete;
  bool flush() { return client_->flush(std::chrono::seconds(30)); }

 private:
  std::shared_ptr<sentry::Client> client_;
};

// The events the server received, in order.
std::vector<nlohmann::json> received_events(const LoopbackServer& server) {
  // An envelope that doesn't parse fails the test but doesn't stop the collection, and one without
  // an event item is passed over.
  std::vector<nlohmann::json> out;
  for (const auto& request : server.requests_to(kEnvelopes)) {
    auto envelope = sentry::Envelope::parse(request.body);
    EXPECT_TRUE(envelope) << request.body;
    if (!envelope) continue;
    if (const auto* item = envelope->find("event")) out.push_back(nlohmann::json::parse(item->payload));
  }
  return out;
}

// Runs the command through the table, so the commands must be registered in it first. The result
// is only the reply to the page, which says nothing about how the start itself ends.
shell::CommandResult start_from_the_page(FlowApp& f, const commands::CommandTable& table) {
  shell::InvokeRequest request{"cmd_orchestrate_start_recording", nlohmann::json::object(), "main", "main"};
  return f.run(table.find(request.command)->run(f.app(), request));
}

TEST(StartFailureReport, ASecondStartIsLoggedAndReportedInAScopeOfItsOwn) {
  LoopbackServer server;
  server.on("POST", kEnvelopes, Response::json("{}"));
  server.start();
  BoundReporting reporting(server);
  palvren::testing::ScopedLogCapture logs;
  FlowApp f;
  commands::CommandTable table;
  ASSERT_TRUE(register_orchestration_commands(table));

  auto first = start_from_the_page(f, table);
  ASSERT_TRUE(first && first->is_null());
  // The second start is refused only because a recording is running, so the test waits for that
  // state; the first reply alone doesn't prove it.
  ASSERT_TRUE(f.drive_until([&] { return f.orchestrator().is_currently_recording(); }));
  // The refused start answers as an accepted one: the reply comes first.
  auto second = start_from_the_page(f, table);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->is_null());
  const std::string line =
      "ERROR palvren_desktop::recording::orchestration::commands: Recording orchestration failed "
      "({\"error\": \"AlreadyRecording\"})";
  // The refusal comes after the reply, so the app has to be driven until the line appears.
  ASSERT_TRUE(f.drive_until([&] { return logs->contains(line); })) << logs->all();
  EXPECT_EQ(logs->count(line), 1u) << logs->all();
  EXPECT_TRUE(f.orchestrator().is_currently_recording());  // the running flow is untouched
  EXPECT_EQ(f.orchestrator().flows_started(), 1u);

  // A report made after it carries nothing of its scope.
  sentry::capture_message("a later report", sentry::Level::Error);
  // Reports are posted in the background; reading the server's requests before the flush could
  // miss them.
  ASSERT_TRUE(reporting.flush());
  std::vector<nlohmann::json> reports;
  std::optional<nlohmann::json> later;
  for (auto& event : received_events(server)) {
    // The defaults cover events without a message: they give an empty string here instead of
    // throwing, and the refused start's report is then found by its text anywhere in the dump.
    if (event.value("message", nlohmann::json::object()).value("formatted", "") == "a later report") {
      later = event;
    } else if (event.dump().find("Recording orchestration failed") != std::string::npos) {
      reports.push_back(event);
    }
  }
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report["level"], "error");
  ASSERT_EQ(report["exception"]["values"].size(), 1u);
  EXPECT_EQ(report["exception"]["values"][0]["value"], "Recording orchestration failed");
  EXPECT_EQ(report["fingerprint"], nlohmann::json::array({"palvren_desktop::recording::orchestration::commands",
                                                          "Recording orchestration failed"}));
  EXPECT_EQ(report["extra"]["context"], nlohmann::json({{"error", "AlreadyRecording"}}));
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->contains("fingerprint")) << later->dump();
  EXPECT_FALSE(later->value("extra", nlohmann::json::object()).contains("context")) << later->dump();
}

}  // namespace
}  // namespace palvren::recording::orchestration
