/*
 * Runs small shell scripts from a temporary home in place of the version tool, so exit codes,
 * output size, time limits and path handling are tested with real processes. The fixture writes
 * each script and names a marker file that shows whether a script ran and what it was given.
 * Further tests cover the environment override, the simulated version, and the parser that turns
 * text into a Version.
 */
#include "platform/os_version/os_version.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace palvren::platform::os_version {
namespace {

namespace fs = std::filesystem;

class OsVersionTool : public ::testing::Test {
 protected:
  // An executable script in the temporary folder.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path file = home_.write_file("bin/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
    return file.string();
  }
  fs::path marker() const { return home_.path() / "ran"; }

  palvren::testing::TempHome home_;
};

TEST_F(OsVersionTool, RunsTheToolByItsPathWithTheArguments) {
  ToolOptions options;
  options.path = script("sw_vers", "echo \"$1\" > '" + marker().string() + "'; echo 14.2.1");
  EXPECT_EQ(run_version_tool(options), std::optional<std::string>("14.2.1\n"));
  // The script stores its first argument, so default options must supply -productVersion; echo
  // adds the newline.
  EXPECT_EQ(home_.read_file(marker()), std::optional<std::string>("-productVersion\n"));
  // Shell characters in an argument reach the tool as they are.
  options.args = {"$(touch x); echo"};
  // printf adds no newline, so the output is exactly the argument. A shell in between would have
  // expanded $(touch x).
  options.path = script("echo_arg", "printf '%s' \"$1\"");
  EXPECT_EQ(run_version_tool(options), std::optional<std::string>("$(touch x); echo"));
}

TEST_F(OsVersionTool, FailuresGiveNothing) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t max_output = 4096;
  };
  // Several cases print a plausible version first, so output alone must not count as success.
  const Case cases[] = {
      {"non-zero exit", "echo 14.5; exit 3"},
      {"killed by a signal", "kill -9 $$"},
      {"too much output", "yes 14.5 | head -c 100000", 4096},
      {"runs past the limit", "sleep 30; echo 14.5"},
      {"closes its output and lingers", "exec >/dev/null; sleep 30"},
  };
  for (const Case& c : cases) {
    ToolOptions options;
    options.path = script("tool", c.body);
    // Well below the 30-second sleeps, so both lingering scripts are cut off by the limit. The
    // last one closes its output at once, so end of output must not be taken for a clean exit.
    options.limit = std::chrono::milliseconds(300);
    options.max_output = c.max_output;
    EXPECT_EQ(run_version_tool(options), std::nullopt) << c.what;
  }
  ToolOptions missing;
  missing.path = (home_.path() / "bin/none").string();
  EXPECT_EQ(run_version_tool(missing), std::nullopt);
}

TEST_F(OsVersionTool, AToolFoundOnThePathNeverRuns) {
  const std::string on_path = script("sw_vers", "touch '" + marker().string() + "'; echo 99.0");
  // The script's folder comes first, so any search by bare name would find it and leave the
  // marker.
  palvren::testing::EnvVar path("PATH", fs::path(on_path).parent_path().string() + ":/usr/bin:/bin");
  palvren::testing::EnvVar no_override(kOverrideVariable, std::nullopt);
  ToolOptions relative;
  relative.path = "sw_vers";
  EXPECT_EQ(run_version_tool(relative), std::nullopt);
  // Where the real tool exists the answer depends on the machine, so the simulated version is
  // compared only without it.
  if (!fs::exists(kVersionTool)) {
    EXPECT_EQ(read_product_version(), std::optional<std::string>(kSimulatedVersion));
  }
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(OsVersionTool, OverrideAndSimulatedVersion) {
  ToolOptions absent;
  absent.path = (home_.path() / "bin/sw_vers").string();
  {
    // With the override unset the tool alone decides: an absent file gives the simulated 14.5,
    // while one that exists but fails gives nothing.
    palvren::testing::EnvVar no_override(kOverrideVariable, std::nullopt);
    EXPECT_EQ(read_product_version(absent), std::optional<std::string>("14.5"));
    ToolOptions failing;
    failing.path = script("sw_vers", "exit 1");
    EXPECT_EQ(read_product_version(failing), std::nullopt);
  }
  palvren::testing::EnvVar forced(kOverrideVariable, " 13.6.1 ");
  EXPECT_EQ(read_product_version(absent), std::optional<std::string>("13.6.1"));
}

TEST(OsVersionParse, Table) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  };
  // Missing parts become 0, so "14" reads as 14.0.0, and outer whitespace is ignored. An empty
  // part, a fourth part, a sign or a letter rejects the whole text.
  const Case cases[] = {
      {"14", Version{14, 0, 0}},         {"14.2", Version{14, 2, 0}},   {"14.2.1\n", Version{14, 2, 1}},
      {" 15.0 ", Version{15, 0, 0}},     {"", std::nullopt},            {"14.", std::nullopt},
      {"14.2.1.0", std::nullopt},        {"v14", std::nullopt},         {"14.x", std::nullopt},
      {"-14.2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  EXPECT_LT((Version{14, 1, 9}), (Version{14, 2, 0}));
}

}  // namespace
}  // namespace palvren::platform::os_version
