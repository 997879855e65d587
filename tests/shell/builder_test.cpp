/*
 * Builds headless applications and checks what the builder accepts, what it refuses and what of
 * its input can be read back from the finished application. The failing cases compare the exact
 * error text, and a shared journal shows which plugins were set up before the failure. The path
 * tests first compute folders from a given home and identifier, then follow the home from the
 * options or the environment through a full build. The last test changes HOME for the whole
 * process and puts it back at its end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell_fixture.hpp"

namespace palvren::shell::test {
namespace {

using ::testing::ElementsAre;

TEST(ShellBuilder, PluginsAreSetUpInOrderAndAFailingOneFailsTheBuild) {
  auto journal = std::make_shared<Journal>();
  Builder builder(headless_options());
  builder.plugin(std::make_unique<RecordingPlugin>("store", journal))
      .plugin(std::make_unique<RecordingPlugin>("log", journal, tl::unexpected(std::string("no log folder"))))
      .plugin(std::make_unique<RecordingPlugin>("late", journal));
  auto built = builder.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "plugin log failed to set up: no log folder");
  // The plugin "late" never appears: setup stops at the first failure.
  EXPECT_THAT(journal->entries(), ElementsAre("store:setup", "log:setup"));
  // A failed build uses the builder up as well, so a second try reports that instead of running
  // the plugins again.
  EXPECT_EQ(builder.build().error(), "the builder was already built");
}

TEST(ShellBuilder, RefusesTwoPluginsOfOneNameAndTwoWindowsOfOneLabel) {
  auto journal = std::make_shared<Journal>();
  Builder plugins(headless_options());
  plugins.plugin(std::make_unique<RecordingPlugin>("store", journal))
      .plugin(std::make_unique<RecordingPlugin>("store", journal));
  EXPECT_EQ(plugins.build().error(), "plugin store was added twice");

  Context context;
  // Two windows may not share a label, since labels are how a window is looked up and addressed.
  context.windows = {window_config("main"), window_config("main")};
  EXPECT_EQ(Builder(headless_options()).context(context).build().error(),
            "window main: a window labelled main already exists");
}

TEST(ShellBuilder, ContextReachesTheApp) {
  struct NoAssets : AssetResolver {
    std::optional<Asset> get(std::string_view) const override { return std::nullopt; }
  };
  Context context;
  context.package.identifier = "com.example.test";
  context.plugin_config = nlohmann::ordered_json::parse(R"({"deep-link":{"desktop":{"schemes":["palvren"]}}})");
  context.assets = std::make_shared<NoAssets>();
  ShellOptions options = headless_options();
  options.args = {"/opt/palvren", "--full-app"};
  Application application = build_or_fail(Builder(options).context(context));
  App app = application.handle();

  EXPECT_EQ(app.package_info().identifier, "com.example.test");
  EXPECT_EQ(app.plugin_config("deep-link")["desktop"]["schemes"][0], "palvren");
  // A plugin without configuration reads as null, not as an error.
  EXPECT_TRUE(app.plugin_config("updater").is_null());
  EXPECT_EQ(app.assets(), context.assets);
  EXPECT_THAT(app.args(), ElementsAre("/opt/palvren", "--full-app"));
  EXPECT_EQ(app.path().app_data_dir().value(), "/home/tester/.local/share/com.example.test");
  // Without arguments in the options the list is not empty: it holds a program name in first
  // place.
  EXPECT_THAT(build_or_fail(Builder(headless_options())).handle().args(), ElementsAre("palvren_desktop"));
}

TEST(ShellPaths, FoldersFollowTheHomeAndTheIdentifier) {
  const Paths paths(std::filesystem::path("/Users/ada"), "com.palvren.desktop");
  EXPECT_EQ(paths.home_dir(), std::filesystem::path("/Users/ada"));
  EXPECT_EQ(paths.app_data_dir().value(), "/Users/ada/.local/share/com.palvren.desktop");
  EXPECT_EQ(paths.app_log_dir().value(), "/Users/ada/.local/state/com.palvren.desktop/logs");
  EXPECT_EQ(paths.app_cache_dir().value(), "/Users/ada/.cache/com.palvren.desktop");
  EXPECT_FALSE(std::filesystem::exists("/Users/ada"));  // computed, not created

  const Paths homeless(std::nullopt, "com.palvren.desktop");
  EXPECT_EQ(homeless.home_dir(), std::nullopt);
  // A missing home is no failure at construction; it surfaces only when a folder that depends on
  // it is asked for.
  EXPECT_EQ(homeless.app_data_dir().error(), "no home directory");
  EXPECT_EQ(homeless.app_log_dir().error(), "no home directory");

  auto exe = paths.executable_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

TEST(ShellPaths, HomeComesFromTheOptionsElseFromTheEnvironment) {
  const char* saved = std::getenv("HOME");
  // The value is copied because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has run.
  const std::string previous = saved ? saved : "";
  ShellOptions options = headless_options();
  // The fixture's options may name a home, which would win over the environment, so it is removed
  // first.
  options.home.reset();

  ::setenv("HOME", "/home/from-env", 1);
  EXPECT_EQ(build_or_fail(Builder(options)).handle().path().home_dir(), std::filesystem::path("/home/from-env"));
  ::unsetenv("HOME");
  EXPECT_EQ(build_or_fail(Builder(options)).handle().path().app_log_dir().error(), "no home directory");
  options.home = "/home/given";
  EXPECT_EQ(build_or_fail(Builder(options)).handle().path().home_dir(), std::filesystem::path("/home/given"));

  // If HOME was not set at the start, nothing is left to do: the unsetenv above already restored
  // that state.
  if (saved) ::setenv("HOME", previous.c_str(), 1);
}

}  // namespace
}  // namespace palvren::shell::test
