// The start-up's failure exits as the real executable ends with them: the
// application definition that fails while it is built (code 101, one line
// on standard error) and the update-check instance that cannot relaunch
// itself as the full application (code 1).

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "short_dir.hpp"
#include "support/deadline.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace palvren::app {
namespace {

namespace fs = std::filesystem;
using palvren::testing::scaled_deadline;
using palvren::testing::Subprocess;

// A private home and runtime folder; no window, no keyring, and every
// outside host (error reports, feature gates, the update manifest) on a
// closed loopback port.
class StartFolders {
 public:
  std::map<std::string, std::string> env(const std::string& fail_at = {}) const {
    const std::string home = home_.path().string();
    std::map<std::string, std::string> out{{"HOME", home},
                                           {"XDG_RUNTIME_DIR", runtime_.path().string()},
                                           {"XDG_CONFIG_HOME", home + "/.config"},
                                           {"XDG_DATA_HOME", home + "/.local/share"},
                                           {"XDG_STATE_HOME", home + "/.local/state"},
                                           {"XDG_CACHE_HOME", home + "/.cache"},
                                           {"DISABLE_KEYRING", "1"},
                                           {"PALVREN_SHELL_BACKEND", "headless"},
                                           {"PALVREN_TEST_NETWORK_GUARD", "1"},
                                           {"PALVREN_TERMINAL_LOG", "trace"},
                                           {"PALVREN_TEST_ERROR_REPORTING_DSN",
                                            "http://00000000000000000000000000000000@127.0.0.1:1/0"},
                                           {"PALVREN_TEST_FEATURE_GATE_API_BASE", "http://127.0.0.1:1"},
                                           {"PALVREN_TEST_UPDATER_ENDPOINT", "http://127.0.0.1:1/latest.json"}};
    if (!fail_at.empty()) out["PALVREN_TEST_FAIL_AT"] = fail_at;
    return out;
  }
  const fs::path& home() const { return home_.path(); }

 private:
  palvren::testing::TempHome home_;
  palvren::testing::ShortDir runtime_;
};

// Waits for the run's end and gives its exit code (-1 when it did not exit
// by itself); everything it wrote is read.
int exit_code(Subprocess& run) {
  auto status = run.wait(scaled_deadline(std::chrono::seconds(120)));
  run.drain();
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// Building the definition comes before the phase is chosen: both phases end
// the same way, with nothing on standard error but the one line.
TEST(StartExitTest, ADefinitionThatFailsWhileBuiltEndsWithCode101AndOneLineOnStandardError) {
  for (const std::vector<std::string>& phase : {std::vector<std::string>{}, std::vector<std::string>{"--full-app"}}) {
    SCOPED_TRACE(phase.empty() ? "update-check instance" : "full application");
    StartFolders folders;
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", PALVREN_DESKTOP};
    args.insert(args.end(), phase.begin(), phase.end());
    Subprocess run("/bin/sh", args, folders.env("definition"));  // standard error only
    EXPECT_EQ(exit_code(run), 101) << run.output();
    EXPECT_EQ(run.output(),
              "the generated application definition failed while being created: failure requested by the test\n");
  }
}

// The update-check instance finds no update (its manifest host refuses)
// and relaunches itself; when it cannot, it ends with code 1 and no full
// application starts. The executable's path is asked of the system, which
// always answers here, so that failure is requested; a relaunch fails for
// real: the program file is gone by then (removed once it has started).
struct RelaunchCase {
  const char* name;
  const char* fail_at;
  bool remove_program;
  const char* line;
};

TEST(StartExitTest, AnUpdateCheckInstanceThatCannotRelaunchItselfEndsWithCode1) {
  const std::vector<RelaunchCase> cases = {
      {"no executable path", "executable_path", false,
       "[palvren_desktop][ERROR] Failed to get current executable: failure requested by the test\n"},
      {"the relaunch cannot start", "", true,
       "[palvren_desktop][ERROR] Failed to spawn full app: No such file or directory\n"},
  };
  for (const RelaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    StartFolders folders;
    fs::path program = PALVREN_DESKTOP;
    if (c.remove_program) {
      // A copy of its own (with the build tree's marker), so that removing
      // it leaves the build alone.
      const fs::path built = PALVREN_DESKTOP;
      const fs::path folder = folders.home() / "bin";
      fs::create_directories(folder);
      program = folder / built.filename();
      std::error_code linked;
      fs::create_hard_link(built, program, linked);
      if (linked) fs::copy_file(built, program);
      fs::copy_file(built.parent_path() / ".palvren-build-tree", folder / ".palvren-build-tree");
    }
    Subprocess run(program, {}, folders.env(c.fail_at));
    ASSERT_GT(run.pid(), 0);
    if (c.remove_program) fs::remove(program);  // the process runs: its image stays
    EXPECT_EQ(exit_code(run), 1) << run.output();
    const std::string& out = run.output();
    EXPECT_NE(out.find("[palvren_desktop][WARN] Update check failed: "), std::string::npos) << out;
    const auto at = out.find(c.line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(c.line, at + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("Spawned full app"), std::string::npos) << out;
    EXPECT_EQ(out.find("macos setup"), std::string::npos) << out;  // the full application never ran
  }
}

}  // namespace
}  // namespace palvren::app
