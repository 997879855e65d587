// A crash of a real process, captured by its crash-reporter process and sent
// to the loopback test server.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "app/subprocess.hpp"
#include "setup_sentry/envelope.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace palvren::sentry {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using palvren::testing::Subprocess;

struct CrashCase {
  const char* name;
  std::vector<std::string> args;
  int signal;
  const char* exception_type;
  const char* exception_value;
};

class CrashCaptureTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashCaptureTest, TheReporterSendsAScrubbedCrashEventWithTheMinidump) {
  const CrashCase& c = GetParam();
  LoopbackServer server;
  server.on("POST", "/api/7/envelope/", Response::json("{}"));
  server.start();
  const auto db = palvren::testing::make_unique_temp_dir("crash-db");

  Subprocess helper(PALVREN_CRASH_HELPER, c.args,
                    {{"PALVREN_TEST_DSN", "https://abc@127.0.0.1:" + std::to_string(server.port()) + "/7"},
                     {"PALVREN_TEST_CA", server.ca_file().string()},
                     {"PALVREN_TEST_DB", db.string()},
                     {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"}});
  auto status = helper.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << helper.output();
  ASSERT_TRUE(WIFSIGNALED(*status)) << helper.output();
  EXPECT_EQ(WTERMSIG(*status), c.signal);

  // The session opened at start, then the crash.
  std::optional<Envelope> crash;
  for (int i = 0; i < 300 && !crash; ++i) {
    for (const auto& request : server.requests_to("/api/7/envelope/")) {
      auto envelope = Envelope::parse(request.body);
      if (envelope && envelope->find("attachment")) crash = *envelope;
    }
    if (!crash) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(crash) << helper.output();
  const auto event = nlohmann::json::parse(crash->find("event")->payload);
  EXPECT_EQ(event["level"], "fatal");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], c.exception_type);
  EXPECT_EQ(exception["value"], c.exception_value);
  EXPECT_EQ(exception["mechanism"]["handled"], false);
  EXPECT_EQ(event["user"]["id"], "user-42");
  EXPECT_EQ(event["tags"]["phase"], "crash-test");
  EXPECT_EQ(event["breadcrumbs"]["values"].back()["message"], "about to crash");
  EXPECT_EQ(event["release"], "palvren_desktop@1.44.0");

  const EnvelopeItem* dump = crash->find("attachment");
  EXPECT_EQ(dump->header["attachment_type"], "event.minidump");
  EXPECT_EQ(dump->payload.substr(0, 4), "MDMP");
  const EnvelopeItem* session = crash->find("session");
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(nlohmann::json::parse(session->payload)["status"], "crashed");
  // Sent: the dump does not stay on disk.
  EXPECT_TRUE(std::filesystem::is_empty(db));
  std::filesystem::remove_all(db);
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashCaptureTest,
    ::testing::Values(
        CrashCase{"uncaught_exception",
                  {"throw", "sync of 123e4567-e89b-12d3-a456-426614174000 failed after 1234567 bytes"},
                  SIGABRT, "SIGABRT", "uncaught exception: sync of *** failed after *** bytes"},
        CrashCase{"segmentation_fault", {"segv"}, SIGSEGV, "SIGSEGV", "Segmentation fault at address 0x10"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace palvren::sentry
