/*
 * Drives run_update_task with hand-written update services and a counting relaunch hook, then
 * checks whether the task installed, relaunched, or did both. The fakes are held through shared
 * pointers, so a test can read what they recorded once the task has finished. The parameterized
 * cases also check the usage event, the log and the error report of each outcome. The remaining
 * tests cover a check that is too slow, a null update service, the version comparison and the
 * spawning of a detached child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/update_check.hpp"
#include "app_fixture.hpp"
#include "captured_reports.hpp"
#include "mixpanel/analytics_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/test_runtime.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren::app {
namespace {

class ScriptedUpdates final : public UpdateService {
 public:
  ScriptedUpdates(UpdateCheckResult check, tl::expected<void, std::string> install)
      : check_(std::move(check)), install_(std::move(install)) {}
  rt::Task<UpdateCheckResult> available_update_version(shell::App) override { co_return check_; }
  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App, AvailableUpdate update,
                                                                        std::string source) override {
    // Recorded before the result is returned, so an install that fails still counts as an attempt.
    installs.push_back(update.new_version + "/" + source);
    co_return install_;
  }
  rt::Task<IdleInstall> install_idle_update(shell::App, std::string, bool, Proceed) override {
    co_return IdleInstall::Skipped;
  }
  std::vector<std::string> installs;

 private:
  UpdateCheckResult check_;
  tl::expected<void, std::string> install_;
};

// The analytics service as the direct usage events reach it.
class TrackedEvents final : public mixpanel::AnalyticsClient {
 public:
  rt::Task<tl::expected<void, std::string>> track(std::string event_name,
                                                  nlohmann::ordered_json properties) override {
    // Kept in order of arrival, name first and properties second.
    events.emplace_back(std::move(event_name), std::move(properties));
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<tl::expected<void, std::string>> register_super_properties(nlohmann::ordered_json,
                                                                      nlohmann::ordered_json) override {
    co_return tl::expected<void, std::string>{};
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

// check has three shapes: an error, an empty optional for no update, or an update. installs counts
// attempts, not successes, so the failing install expects 1 as well.
struct UpdateCase {
  const char* name;
  UpdateCheckResult check;
  tl::expected<void, std::string> install;
  bool relaunched;
  std::size_t installs;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateTaskTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTaskTest, RelaunchesTheFullAppUnlessAnInstallRestarts) {
  const UpdateCase& c = GetParam();
  // Declared first so that it is destroyed last: the builder below is given the address of this
  // runtime.
  palvren::testing::TestRuntime runtime;
  palvren::testing::ScopedLogCapture logs;
  palvren::testing::CapturedReports reports;
  palvren::testing::AppFixture fixture;
  auto tracked = std::make_shared<TrackedEvents>();
  auto core = fixture.run(
      fixture.builder({"palvren_desktop"}, false, &runtime.runtime()),
      [&](shell::App& app) {
        // The cast hands over the interface type instead of the fake's own type.
        app.manage(std::static_pointer_cast<shared::AppSettingsService>(
            std::make_shared<telemetry_testing::FakeSettings>()));
        app.manage(std::static_pointer_cast<mixpanel::AnalyticsClient>(tracked));
      },
      nullptr);
  shell::App app(core);
  auto updates = std::make_shared<ScriptedUpdates>(c.check, c.install);
  int relaunches = 0;
  UpdateCheckHooks hooks{updates, [&relaunches](shell::App&) { ++relaunches; }};
  runtime.run_value(run_update_task(app, hooks));
  // Polls until a pass reports nothing done, so that work still queued after the task returns has
  // run before the checks below read events, logs and reports.
  while (runtime.poll() > 0) {
  }
  EXPECT_EQ(relaunches, c.relaunched ? 1 : 0);
  EXPECT_EQ(updates->installs.size(), c.installs);
  if (c.installs) {
    EXPECT_EQ(updates->installs[0], "1.45.0/fresh_launch");
  }

  // An update found is announced before it is installed, whatever the
  // install then does.
  ASSERT_EQ(tracked->events.size(), c.installs);
  // The assertion above ends the test on a wrong count, so the first event exists here.
  if (c.installs) {
    const auto& [event, properties] = tracked->events[0];
    EXPECT_EQ(event, "desktop_auto_update_started");
    EXPECT_EQ(properties["current_version"], "1.44.0");
    EXPECT_EQ(properties["new_version"], "1.45.0");
    EXPECT_EQ(properties["from_autostart"], false);
  }

  // Only a failed install is reported.
  const bool install_failed = c.installs && !c.install;
  EXPECT_EQ(logs->count("ERROR palvren_desktop: Update install failed: signature mismatch"), install_failed ? 1u : 0u)
      << logs->all();
  const auto events = reports.events();
  ASSERT_EQ(events.size(), install_failed ? 1u : 0u);
  if (install_failed) {
    EXPECT_EQ(events[0]["level"], "error");
    EXPECT_EQ(events[0]["message"]["formatted"], "Update install failed: signature mismatch");
    // The fingerprint leaves out the reason, "signature mismatch", so installs that fail for
    // different reasons share one fingerprint.
    EXPECT_EQ(events[0]["fingerprint"], nlohmann::json::array({"palvren_desktop", "Update install failed"}));
  }
}

// The running version comes first, the offered one second.
const AvailableUpdate kUpdate{"1.44.0", "1.45.0"};

// An empty install value means success; the first two rows never reach it, as they expect no
// install. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpdateTaskTest,
    ::testing::Values(UpdateCase{"no_update", std::optional<AvailableUpdate>{}, {}, true, 0},
                      UpdateCase{"check_failed", tl::unexpected(std::string("manifest 500")), {}, true, 0},
                      UpdateCase{"installed", std::optional<AvailableUpdate>{kUpdate}, {}, false, 1},
                      // A release that fails to install must not keep the application from starting.
                      UpdateCase{"install_failed", std::optional<AvailableUpdate>{kUpdate},
                                 tl::unexpected(std::string("signature mismatch")), true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// An update host that takes its time: the check answers, with an update,
// only long after the start's limit.
class SlowUpdates final : public UpdateService {
 public:
  rt::Task<UpdateCheckResult> available_update_version(shell::App) override {
    // Far beyond the 50 ms limit set in the test below. Without that limit the task would wait the
    // full 20 seconds and then install.
    co_await rt::sleep(std::chrono::seconds(20));
    co_return std::optional<AvailableUpdate>{AvailableUpdate{"1.44.0", "1.45.0"}};
  }
  rt::Task<tl::expected<void, std::string>> download_and_install_update(shell::App, AvailableUpdate,
                                                                        std::string) override {
    ++installs;
    co_return tl::expected<void, std::string>{};
  }
  rt::Task<IdleInstall> install_idle_update(shell::App, std::string, bool, Proceed) override {
    co_return IdleInstall::Skipped;
  }
  int installs = 0;
};

TEST(UpdateCheckTest, ACheckWithoutAnAnswerInTimeCountsAsFailed) {
  palvren::testing::AppFixture fixture;
  auto core = fixture.run(fixture.builder({"palvren_desktop"}, false), nullptr, nullptr);
  shell::App app(core);
  auto updates = std::make_shared<SlowUpdates>();
  int relaunches = 0;
  UpdateCheckHooks hooks{updates, [&relaunches](shell::App&) { ++relaunches; }, std::chrono::milliseconds(50)};
  app.runtime().block_on(run_update_task(app, hooks));
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(updates->installs, 0);
  // Read from fresh hooks, because the ones above replace the default limit.
  EXPECT_EQ(UpdateCheckHooks{}.check_limit, std::chrono::seconds(5));
}

TEST(UpdateCheckTest, WithoutAnUpdaterThereIsNoUpdate) {
  palvren::testing::AppFixture fixture;
  auto core = fixture.run(fixture.builder({"palvren_desktop"}, false), nullptr, nullptr);
  shell::App app(core);
  int relaunches = 0;
  // A null service must end like a check that found nothing: one relaunch.
  app.runtime().block_on(run_update_task(app, {nullptr, [&relaunches](shell::App&) { ++relaunches; }}));
  EXPECT_EQ(relaunches, 1);
}

TEST(UpdateCheckTest, VersionComparatorOffersOnlyHigherReleasesUnlessRollingBack) {
  // offered is the answer by default, with_rollback the answer when the third argument is true.
  struct Row {
    const char* running;
    const char* remote;
    bool offered;
    bool with_rollback;
  };
  // Rollback accepts a different version in either direction, so 1.43.9 is offered only then.
  // Equal versions and unreadable ones are refused both ways, and +a against +b counts as equal
  // because build metadata has no rank. Numeric parts compare as numbers: beta.2 is below beta.10,
  // and 1.10.0 is below 1.44.0. A numeric pre-release such as -1 ranks below -alpha, and a
  // pre-release ranks below its release.
  for (const Row& row : {Row{"1.44.0", "1.44.0", false, false}, Row{"1.44.0", "1.45.0", true, true},
                         Row{"1.44.0", "1.43.9", false, true}, Row{"1.44.0+a", "1.44.0+b", false, false},
                         Row{"1.44.0", "1.44.0-beta.1", false, true}, Row{"1.44.0-beta.1", "1.44.0", true, true},
                         Row{"1.44.0-beta.2", "1.44.0-beta.10", true, true},
                         Row{"1.44.0-beta", "1.44.0-beta.1", true, true}, Row{"1.44.0-1", "1.44.0-alpha", true, true},
                         Row{"1.44.0", "2.0.0", true, true}, Row{"1.44.0", "1.10.0", false, true},
                         Row{"1.44.0", "not a version", false, false}}) {
    EXPECT_EQ(release_is_offered(row.running, row.remote), row.offered) << row.running << " -> " << row.remote;
    EXPECT_EQ(release_is_offered(row.running, row.remote, true), row.with_rollback)
        << row.running << " -> " << row.remote << " (rollback)";
  }
}

TEST(UpdateCheckTest, TheRelaunchedChildGetsItsArgumentsAndNoDescriptorButTheStandardStreams) {
  palvren::testing::TempHome home;
  const auto report = home.path() / "child.txt";
  // A descriptor of ours that the child must not inherit.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so exec alone would not close it. It must lie above the standard
  // streams, which the child may keep.
  ASSERT_GE(leaked, 3);
  // After -c and the script, sh takes the next arguments as $0, $1 and $2. The space in "x y"
  // shows that arguments arrive whole. printf repeats its format for each argument and writes no
  // newline, so the first descriptor listed by ls lands on the same line: "x y|--full-app|0".
  auto child = spawn_detached("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\" > \"$2\"; ls /proc/self/fd >> \"$2\"",
                                          "x y", "--full-app", report.string()});
  ::close(leaked);
  ASSERT_TRUE(child) << child.error();
  int status = 0;
  // waitpid accepts only a direct child, so the returned pid must be one. Waiting also ensures the
  // report is complete before it is read.
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  std::ifstream in(report);
  std::string head;
  std::getline(in, head);
  EXPECT_EQ(head, "x y|--full-app|0");
  // Starts with the 0 already consumed as the end of the first line.
  std::vector<std::string> fds{"0"};
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  // 0, 1, 2 and the descriptor ls itself reads /proc/self/fd through.
  EXPECT_LE(fds.size(), 4u) << ::testing::PrintToString(fds);

  // A program that cannot be started must come back as an error to the caller, not as the pid of a
  // child that dies at once.
  auto missing = spawn_detached(home.path() / "no-such-program", {"--full-app"});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace palvren::app
