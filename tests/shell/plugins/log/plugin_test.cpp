/*
 * Checks the log plugin from its builder defaults through to the text that reaches the outputs.
 * The fixture builds a whole application around a configured builder. Records then enter either
 * from native logging calls or from a page command sent through the runtime, and come out at a
 * callback, a page event or a log file under a temporary home. Because the clock is fixed, whole
 * lines can be compared as text. Tests that compare the callback's lines first empty what startup
 * logged, and teardown replaces the process-wide logger before the objects it writes to are
 * destroyed.
 */
#include "shell/plugins/log/plugin.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/line.hpp"
#include "shell/builder.hpp"
#include "support/temp_home.hpp"

namespace palvren::shell::plugins::log {
namespace {

using nlohmann::json;
namespace plog = palvren::log;

// A constant clock makes the prefix of a line predictable: this value prints as
// [2025-03-02][09:05:03].
plog::WallTime fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 2} + hours{9} + minutes{5} + seconds{3};
}

// Collects log lines in memory through a callback target. The callback keeps a pointer to this
// object, so the object must outlive the installed logger. The mutex is there because a record can
// be logged on a runtime thread while the test thread reads.
class Lines {
 public:
  Target target() {
    return Callback{[this](Level level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, std::string(line));
    }};
  }
  // Swaps the list for an empty one under the lock, so a second call returns just the records that
  // came after the first.
  std::vector<std::pair<Level, std::string>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Level, std::string>> lines_;
};

// The application is declared last and is therefore destroyed first, while the home folder and the
// line collector it was built with still exist.
class LogPluginTest : public ::testing::Test {
 protected:
  palvren::testing::TempHome home_;
  Lines lines_;
  std::optional<Application> application_;

  // Returns void because ASSERT_TRUE needs that. The clock is set here, after the test's own
  // settings, so a test cannot forget it.
  void start(Builder builder) {
    ShellOptions options;
    options.home = home_.path();
    options.runtime.worker_threads = 1;
    auto built = shell::Builder(std::move(options)).plugin(builder.clock(fixed_time).build()).build();
    ASSERT_TRUE(built.has_value()) << built.error();
    application_.emplace(std::move(*built));
  }
  // Runs before the fixture's members are destroyed. The callback target points into lines_, so
  // the logger has to be replaced while lines_ is still alive.
  void TearDown() override { plog::install(nullptr); }

  App app() const { return application_->handle(); }

  // Sends the command as the main window's page would and blocks until it is answered, so a test
  // can look at the outputs as soon as this returns.
  CommandResult page_log(json args) {
    InvokeRequest request;
    request.command = "plugin:log|log";
    request.args = std::move(args);
    request.window_label = "main";
    return app().runtime().block_on(app().invoke(std::move(request)));
  }
};

TEST(LogPluginBuilder, Defaults) {
  Builder builder;
  ASSERT_EQ(builder.targets().size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Stdout>(builder.targets()[0]));
  ASSERT_TRUE(std::holds_alternative<LogDir>(builder.targets()[1]));
  // An unset name is what later makes the file take the product's name.
  EXPECT_FALSE(std::get<LogDir>(builder.targets()[1]).file_name);
  EXPECT_EQ(builder.max_file_size_bytes(), 40'000u);
  EXPECT_EQ(builder.rotated_files_kept(), 0u);
  EXPECT_EQ(builder.filter().verbosity_for("anything"), Verbosity::Trace);
  EXPECT_EQ(builder.formatter()("palvren_desktop::x", Level::Info, "m", fixed_time()),
            "[2025-03-02][09:05:03][palvren_desktop::x][INFO] m");
}

TEST(LogPluginLevels, PageNumbersRunFromTraceToError) {
  const std::pair<int, Level> numbers[] = {
      {1, Level::Trace}, {2, Level::Debug}, {3, Level::Info}, {4, Level::Warn}, {5, Level::Error}};
  for (auto [number, level] : numbers) {
    EXPECT_EQ(level_from_page_number(number), level);
    EXPECT_EQ(page_level_number(level), number);
  }
  // 0 and 6 are the neighbours just outside the range; both give no level instead of being clamped
  // to Trace or Error.
  EXPECT_FALSE(level_from_page_number(0));
  EXPECT_FALSE(level_from_page_number(6));
}

TEST_F(LogPluginTest, SetupInstallsTheLoggerWithItsOutputs) {
  std::vector<json> events;
  Builder builder;
  // The default outputs are dropped first, otherwise the three targets here would be added to
  // stdout and the default log file. The "quiet" row also has to cover "quiet::x", which is logged
  // below.
  builder.clear_targets()
      .target(lines_.target())
      .target(Webview{})
      .target(LogDir{"custom"})
      .level(Verbosity::Info)
      .level_for("quiet", Verbosity::Off);
  start(std::move(builder));
  app().listen(kLogEvent, [&](const Event& event) { events.push_back(event.payload); });
  lines_.take();  // whatever the shell logged while it started

  plog::info("palvren_desktop::shared", "hello {}", "there");
  plog::debug("other", "filtered");
  plog::error("quiet::x", "off");
  plog::warn("other", "careful");

  const std::string first = "[2025-03-02][09:05:03][palvren_desktop::shared][INFO] hello there";
  const std::string second = "[2025-03-02][09:05:03][other][WARN] careful";
  EXPECT_EQ(lines_.take(), (std::vector<std::pair<Level, std::string>>{{Level::Info, first}, {Level::Warn, second}}));
  std::vector<json> page_events;
  // Compares just the two expected texts, so another record that reaches the listener does not
  // disturb the check.
  for (const json& e : events) {
    if (e["message"] == first || e["message"] == second) page_events.push_back(e);
  }
  EXPECT_EQ(page_events, (std::vector<json>{{{"level", 3}, {"message", first}}, {{"level", 4}, {"message", second}}}));
  auto file = home_.read_file(home_.app_log_dir() / "custom.log");
  ASSERT_TRUE(file);
  // The file cannot be emptied like lines_, so the text is searched for instead of compared whole.
  // Joining both lines in one search also proves that neither filtered record was written between
  // them.
  EXPECT_NE(file->find(first + "\n" + second + "\n"), std::string::npos) << *file;
}

TEST_F(LogPluginTest, LogFileIsNamedAfterTheProduct) {
  Builder builder;
  builder.clear_targets().target(LogDir{});
  start(std::move(builder));
  plog::info("t", "line");
  auto file = home_.read_file(home_.app_log_dir() / (app().package_info().product_name + ".log"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("[t][INFO] line\n"), std::string::npos);
}

TEST_F(LogPluginTest, PageMessagesLogUnderTheWebviewTarget) {
  Builder builder;
  builder.clear_targets().target(lines_.target()).level(Verbosity::Info).level_for("webview", Verbosity::Trace);
  start(std::move(builder));
  lines_.take();

  EXPECT_EQ(page_log({{"level", 1}, {"message", "trace from page"}}), json(nullptr));
  EXPECT_EQ(page_log({{"level", 5}, {"message", "error from page"}, {"location", "main.js:10"},
                      {"file", "main.js"}, {"line", 10}, {"keyValues", {{"k", "v"}}}}),
            json(nullptr));
  // With a location the "webview" row does not apply: the default (Info) does.
  EXPECT_EQ(page_log({{"level", 2}, {"message", "debug with location"}, {"location", "a.js"}}), json(nullptr));
  // A null location counts as none: the line keeps the plain "webview" target.
  EXPECT_EQ(page_log({{"level", 3}, {"message", "info"}, {"location", nullptr}}), json(nullptr));

  EXPECT_EQ(lines_.take(), (std::vector<std::pair<Level, std::string>>{
                               {Level::Trace, "[2025-03-02][09:05:03][webview][TRACE] trace from page"},
                               {Level::Error, "[2025-03-02][09:05:03][webview:main.js:10][ERROR] error from page"},
                               {Level::Info, "[2025-03-02][09:05:03][webview][INFO] info"},
                           }));
}

// The log file goes with support requests: a page's text never writes a
// line of its own there, and a page cannot fill it with one message.
TEST_F(LogPluginTest, PageTextIsEscapedAndCut) {
  Builder builder;
  builder.clear_targets().target(LogDir{}).level(Verbosity::Info).level_for("webview", Verbosity::Trace);
  start(std::move(builder));
  // Written raw, the part after the newline would look like a genuine ERROR line of the
  // application.
  const std::string forged = "x\n[2025-03-02][09:05:03][palvren_desktop][ERROR] forged";
  EXPECT_EQ(page_log({{"level", 5}, {"message", forged}}), json(nullptr));
  EXPECT_EQ(page_log({{"level", 5}, {"message", "from a place"}, {"location", forged}}), json(nullptr));
  EXPECT_EQ(page_log({{"level", 5}, {"message", std::string(100'000, 'm')}, {"location", std::string(10'000, 'l')}}),
            json(nullptr));
  auto file = home_.read_file(home_.app_log_dir() / (app().package_info().product_name + ".log"));
  ASSERT_TRUE(file);
  std::vector<std::string> lines;
  // Splits at newlines and also accepts a last line without one: find then gives npos, min turns
  // it into the file size, and the next start lies past the end. For "a\nb" the starts are 0, 2
  // and 4, and 4 ends the loop.
  for (std::size_t at = 0; at < file->size();) {
    const std::size_t end = std::min(file->find('\n', at), file->size());
    lines.push_back(file->substr(at, end - at));
    at = end + 1;
  }
  // One line for each of the three calls; a raw newline in a message or a location would raise the
  // count.
  ASSERT_EQ(lines.size(), 3u) << *file;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("[2025-03-02][09:05:03][webview")) << line.substr(0, 200);
  }
  EXPECT_NE(lines[0].find("x\\x0a[2025-03-02]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[webview:x\\x0a[2025-03-02]"), std::string::npos) << lines[1];
  // The call carried 110,000 characters, so both the message and the location must have been cut
  // to stay below this bound. The trailing dots mark the cut.
  EXPECT_LT(lines[2].size(), 20'000u);
  EXPECT_TRUE(lines[2].ends_with("m...")) << lines[2].substr(lines[2].size() - 50);
}

TEST_F(LogPluginTest, BadPageArgumentsAreRefused) {
  Builder builder;
  builder.clear_targets().target(lines_.target());
  start(std::move(builder));
  lines_.take();
  // Covers a missing value, both numbers next to the range, a wrong type and wrong optional
  // members. A numeric string such as "3" is refused, not converted.
  const std::pair<json, const char*> cases[] = {
      {json{{"message", "m"}}, "invalid args `level` for command `log`: expected a number from 1 to 5"},
      {json{{"level", 0}, {"message", "m"}}, "invalid args `level` for command `log`: expected a number from 1 to 5"},
      {json{{"level", 6}, {"message", "m"}}, "invalid args `level` for command `log`: expected a number from 1 to 5"},
      {json{{"level", "3"}, {"message", "m"}}, "invalid args `level` for command `log`: expected a number from 1 to 5"},
      {json{{"level", 3}}, "invalid args `message` for command `log`: expected a string"},
      {json{{"level", 3}, {"message", "m"}, {"location", 1}}, "invalid args `location` for command `log`: expected a string"},
      {json{{"level", 3}, {"message", "m"}, {"line", -1}}, "invalid args `line` for command `log`: expected a non-negative number"},
      {json{{"level", 3}, {"message", "m"}, {"keyValues", {{"k", 1}}}},
       "invalid args `keyValues` for command `log`: expected an object of strings"},
  };
  for (const auto& [args, error] : cases) {
    auto result = page_log(args);
    ASSERT_FALSE(result) << args.dump();
    EXPECT_EQ(result.error(), error);
  }
  // The filter is left at its default, Trace, so an empty list means that the refused calls logged
  // nothing, not that their records were filtered out.
  EXPECT_TRUE(lines_.take().empty());
}

}  // namespace
}  // namespace palvren::shell::plugins::log
