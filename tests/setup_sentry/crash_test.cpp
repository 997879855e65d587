// A crash of a real process, captured by its crash-reporter process and sent
// to the loopback test server.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/subprocess.hpp"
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

// This process adopts the reporter processes its helpers leave behind, so
// a test can wait for them to end (they send, then remove what they sent).
void adopt_orphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// Waits until every remaining child has ended; false at the deadline.
bool wait_for_children(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno == ECHILD) return true;
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().extension().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> helper_env(const std::string& dsn, const LoopbackServer& server,
                                              const std::filesystem::path& db) {
  return {{"PALVREN_TEST_DSN", dsn},
          {"PALVREN_TEST_CA", server.ca_file().string()},
          {"PALVREN_TEST_DB", db.string()},
          {"ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0"}};
}

class CrashCaptureTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashCaptureTest, TheReporterSendsAScrubbedCrashEventWithTheMinidump) {
  const CrashCase& c = GetParam();
  adopt_orphans();
  LoopbackServer server;
  server.on("POST", "/api/7/envelope/", Response::json("{}"));
  server.start();
  const auto db = palvren::testing::make_unique_temp_dir("crash-db");

  Subprocess helper(PALVREN_CRASH_HELPER, c.args,
                    helper_env("https://abc@127.0.0.1:" + std::to_string(server.port()) + "/7", server, db));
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
  // Sent and confirmed: once the reporter has ended, nothing stays on disk.
  ASSERT_TRUE(wait_for_children(std::chrono::seconds(60)));
  EXPECT_TRUE(std::filesystem::is_empty(db)) << ::testing::PrintToString(names_in(db));
  std::filesystem::remove_all(db);
}

// A crash the service never took is kept and sent by the next start: a
// fault, and stack overflows of the main thread and of another thread
// (each crashing thread has an alternate stack for the handler).
class CrashKeeping : public ::testing::TestWithParam<const char*> {};

TEST_P(CrashKeeping, ADumpTheServiceNeverAcceptedIsKeptAndSentByTheNextStart) {
  adopt_orphans();
  const auto db = palvren::testing::make_unique_temp_dir("crash-db");
  LoopbackServer server;
  server.on("POST", "/api/7/envelope/", Response::json("{}"));
  server.start();
  const std::string online = "https://abc@127.0.0.1:" + std::to_string(server.port()) + "/7";
  {
    // Offline: the service's address answers nothing.
    LoopbackServer gone;
    gone.start();
    const std::string offline = "https://abc@127.0.0.1:" + std::to_string(gone.port()) + "/7";
    gone.stop();
    Subprocess crashing(PALVREN_CRASH_HELPER, {GetParam()}, helper_env(offline, server, db));
    auto status = crashing.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status) << crashing.output();
    ASSERT_TRUE(WIFSIGNALED(*status)) << crashing.output();
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
    ASSERT_TRUE(wait_for_children(std::chrono::seconds(90)));
  }
  EXPECT_EQ(names_in(db), (std::vector<std::string>{".dmp", ".envelope"}));
  EXPECT_TRUE(server.requests_to("/api/7/envelope/").empty());

  // The next start, online, sends the kept report, then removes it.
  Subprocess next(PALVREN_CRASH_HELPER, {"exit"}, helper_env(online, server, db));
  auto status = next.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << next.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << next.output();
  ASSERT_TRUE(wait_for_children(std::chrono::seconds(90)));
  int crashes = 0;
  for (const auto& request : server.requests_to("/api/7/envelope/")) {
    auto envelope = Envelope::parse(request.body);
    if (envelope && envelope->find("attachment")) {
      ++crashes;
      EXPECT_EQ(envelope->find("attachment")->payload.substr(0, 4), "MDMP");
    }
  }
  EXPECT_EQ(crashes, 1);
  EXPECT_TRUE(std::filesystem::is_empty(db)) << ::testing::PrintToString(names_in(db));
  std::filesystem::remove_all(db);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashKeeping, ::testing::Values("segv", "overflow", "overflow-thread"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

struct EarlyCrashCase {
  const char* name;
  int orphan_dumps;      // left by an earlier run without their reports
  std::size_t max_left;  // files that may stay in the folder
};

// The application may be gone before its reporter has even started (it
// waits no time for the reporter here); the reporter, by then another
// process's child, still takes the crash from the socket and sends it, once.
// It sends what earlier runs kept beside that: with thousands of dumps to
// tidy first, that round starts late, and the new crash is not part of it.
class EarlyCrashTest : public ::testing::TestWithParam<EarlyCrashCase> {};

TEST_P(EarlyCrashTest, ACrashBeforeTheReporterStartedIsSentOnce) {
  const EarlyCrashCase& c = GetParam();
  adopt_orphans();
  const auto db = palvren::testing::make_unique_temp_dir("crash-db");
  for (int i = 0; i < c.orphan_dumps; ++i) std::ofstream(db / ("orphan-" + std::to_string(i) + ".dmp")) << "MDMP";
  LoopbackServer server;
  server.on("POST", "/api/7/envelope/", Response::json("{}"));
  server.start();
  auto env = helper_env("https://abc@127.0.0.1:" + std::to_string(server.port()) + "/7", server, db);
  env["PALVREN_TEST_CRASH_WAIT_MS"] = "0";
  Subprocess crashing(PALVREN_CRASH_HELPER, {"segv"}, env);
  auto status = crashing.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << crashing.output();
  ASSERT_TRUE(WIFSIGNALED(*status)) << crashing.output();
  ASSERT_TRUE(wait_for_children(std::chrono::seconds(90)));
  int crashes = 0;
  for (const auto& request : server.requests_to("/api/7/envelope/")) {
    auto envelope = Envelope::parse(request.body);
    if (envelope && envelope->find("attachment")) ++crashes;
  }
  EXPECT_EQ(crashes, 1);
  const auto left = names_in(db);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".envelope"), 0) << ::testing::PrintToString(left);
  EXPECT_LE(left.size(), c.max_left) << ::testing::PrintToString(left);
  std::filesystem::remove_all(db);
}

INSTANTIATE_TEST_SUITE_P(CrashKeeping, EarlyCrashTest,
                         ::testing::Values(EarlyCrashCase{"alone", 0, 0}, EarlyCrashCase{"beside_old_dumps", 5000, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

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
