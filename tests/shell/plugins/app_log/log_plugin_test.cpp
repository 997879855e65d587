/*
 * Checks the application's log setup, first as a configured builder and then inside a running
 * shell. The first three tests ask log_plugin_builder for its targets, filter and formatter
 * without building anything. The last one builds an application with the plugin, logs through the
 * global functions and looks for the result both in the log file and in the event sent to
 * listeners. Because that logger is shared by the whole process, the test takes it out again at
 * the end.
 */
#include "shell/plugins/app_log/log_plugin.hpp"

#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "support/temp_home.hpp"

namespace palvren::logging {
namespace {

namespace logp = shell::plugins::log;
using palvren::log::Level;
using palvren::log::Verbosity;

TEST(AppLogPlugin, OutputsAndFileLimits) {
  auto builder = log_plugin_builder();
  const auto& targets = builder.targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<logp::Stdout>(targets[0]));
  EXPECT_TRUE(std::holds_alternative<logp::Webview>(targets[1]));
  ASSERT_TRUE(std::holds_alternative<logp::LogDir>(targets[2]));
  EXPECT_FALSE(std::get<logp::LogDir>(targets[2]).file_name);  // the product name
  EXPECT_EQ(builder.max_file_size_bytes(), 50'000'000u);
  EXPECT_EQ(builder.rotated_files_kept(), 2u);
}

TEST(AppLogPlugin, LevelTable) {
  const auto builder = log_plugin_builder();
  const auto& filter = builder.filter();
  struct Case {
    const char* target;
    Level level;
    bool written;
  };
  // A rule for a target also covers its modules, but only at a "::" boundary: palvren_desktopx is
  // not palvren_desktop and gets the default, Info. The wasapi rows show a target that is silent
  // even for errors.
  const Case cases[] = {
      {"palvren_desktop::recording::manager", Level::Debug, true},
      {"palvren_desktop::shared", Level::Trace, true},
      {"palvren_desktop", Level::Trace, true},
      {"palvren_desktopx::y", Level::Debug, false},
      {"reqwest::connect", Level::Debug, false},
      {"reqwest::connect", Level::Info, true},
      {"shell::app", Level::Info, true},
      {"webview", Level::Trace, true},
      {"webview:main.js:3", Level::Trace, false},  // with a location the default applies
      {"webview:main.js:3", Level::Info, true},
      {"tungstenite", Level::Warn, true},
      {"tungstenite::protocol", Level::Warn, true},
      {"tungstenite::protocol", Level::Info, false},
      {"tokio_tungstenite", Level::Warn, true},
      {"tokio_tungstenite::compat", Level::Info, false},
      {"wasapi", Level::Error, false},
      {"wasapi::api", Level::Error, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter.allows(c.target, c.level), c.written) << c.target << " " << palvren::log::level_name(c.level);
  }
  EXPECT_EQ(filter.default_verbosity(), Verbosity::Info);
}

TEST(AppLogPlugin, FormatterStripsTheApplicationPrefix) {
  using namespace std::chrono;
  auto at = sys_days{year{2025} / 3 / 2} + hours{9} + minutes{5} + seconds{3};
  const auto builder = log_plugin_builder();
  const auto& format = builder.formatter();
  EXPECT_EQ(format("palvren_desktop::recording::manager", Level::Info, "[RecordingManager] started", at),
            "[2025-03-02][09:05:03][recording::manager][INFO] [RecordingManager] started");
  // The prefix is stripped only when a module follows it. The bare crate name stays, as the field
  // would otherwise be empty.
  EXPECT_EQ(format("palvren_desktop", Level::Warn, "m", at), "[2025-03-02][09:05:03][palvren_desktop][WARN] m");
}

TEST(AppLogPlugin, WritesTheProductLogFileAndForwardsToPages) {
  palvren::testing::TempHome home;
  shell::ShellOptions options;
  options.home = home.path();
  options.runtime.worker_threads = 1;
  auto built = shell::Builder(std::move(options)).plugin(build_log_plugin()).build();
  ASSERT_TRUE(built) << built.error();
  std::vector<nlohmann::json> events;
  built->handle().listen("log://log", [&](const shell::Event& e) { events.push_back(e.payload); });

  palvren::log::debug("palvren_desktop::shared", "[init] shown");
  // Debug lies below the default level for a target without a rule, so this line must reach
  // neither output.
  palvren::log::debug("other_library", "hidden");

  // The file is read straight after the calls, so a line has to be on disk by the time the log
  // function returns.
  auto file = home.read_file(home.app_log_dir() / "Palvren.log");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("][shared][DEBUG] [init] shown\n"), std::string::npos) << *file;
  EXPECT_EQ(file->find("hidden"), std::string::npos);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["level"], 2);
  // The message sent to pages has no line break at its end, unlike the line in the file.
  EXPECT_TRUE(events.back()["message"].get<std::string>().ends_with("[shared][DEBUG] [init] shown"));
  // The listener holds a reference to events, which is destroyed before the application. Nothing
  // may be logged to it after that.
  palvren::log::install(nullptr);
}

}  // namespace
}  // namespace palvren::logging
