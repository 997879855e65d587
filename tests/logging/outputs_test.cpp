/*
 * Checks the path of a log line from the logging calls through the installed sink and LineLogger
 * to the outputs. RecordingOutput stands at the end of that path and keeps what arrives, and a
 * fixed or hand-moved clock makes the times predictable. The installed sink is shared by the whole
 * process, so the facade test removes it at its start and end. The last tests use the real
 * outputs, stdout and rotating files in a temporary folder.
 */
#include "logging/outputs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "support/temp_home.hpp"

namespace palvren::log {
namespace {

namespace fs = std::filesystem;

struct Recorded {
  Level level;
  std::string line;
};

// Keeps every line it is given, under a lock. The outputs it hands out hold a plain pointer to it,
// so it has to outlive each logger that may still write to them.
class RecordingOutput {
 public:
  std::shared_ptr<Output> output() {
    return callback_output([this](Level level, std::string_view line) {
      std::lock_guard lock(mutex_);
      // The text is copied, so the record does not depend on how long the caller keeps the line.
      lines_.push_back({level, std::string(line)});
    });
  }
  // Returns a copy made under the lock, so a test can walk the result while more lines arrive. The
  // mutex is mutable because this method is const.
  std::vector<Recorded> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> lines_;
};

WallTime fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 2} + hours{9} + minutes{5} + seconds{3};
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LineLogger, FiltersFormatsAndWritesToEveryOutputInOrder) {
  RecordingOutput first, second;
  LevelFilter filter(Verbosity::Info);
  // Rows are matched against the full target. format_line shortens it only for the printed text,
  // which is why this row names a prefix that the expected line lacks.
  filter.add("palvren_desktop", Verbosity::Trace);
  LineLogger logger(filter, format_line, {first.output(), second.output()}, fixed_time);

  EXPECT_TRUE(logger.enabled("palvren_desktop::x", Level::Debug));
  EXPECT_FALSE(logger.enabled("other", Level::Debug));
  logger.write("palvren_desktop::recording::manager", Level::Info, "[RecordingManager] started");
  logger.write("other", Level::Debug, "filtered out even when written directly");
  logger.write("other", Level::Warn, "w");

  const std::vector<std::string> expected = {
      "[2025-03-02][09:05:03][recording::manager][INFO] [RecordingManager] started",
      "[2025-03-02][09:05:03][other][WARN] w"};
  for (const RecordingOutput* out : {&first, &second}) {
    auto lines = out->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].line, expected[0]);
    EXPECT_EQ(lines[0].level, Level::Info);
    EXPECT_EQ(lines[1].line, expected[1]);
  }
}

// A message repeated in a flood is written kMaxRepeatsPerSecond times a
// second; what was left out is counted once the second is over, at the
// message's level. Errors, and other messages, are not held back.
TEST(LineLogger, AFloodOfOneMessageBelowErrorIsCappedAndCountedOnceASecond) {
  RecordingOutput out;
  WallTime now = fixed_time();
  // The layout returns the bare message, so texts can be compared directly. The clock reads now
  // through a reference, so the test moves time by changing that variable.
  LineLogger logger(LevelFilter(Verbosity::Trace), [](std::string_view, Level, std::string_view m, WallTime) {
    return std::string(m);
  }, {out.output()}, [&now] { return now; });
  const auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : out.lines()) n += r.line == text;
    return n;
  };
  struct Case {
    Level level;
    std::size_t written;  // of 1000 in one second
  };
  for (const Case& c : {Case{Level::Warn, kMaxRepeatsPerSecond}, Case{Level::Info, kMaxRepeatsPerSecond},
                        Case{Level::Trace, kMaxRepeatsPerSecond}, Case{Level::Error, 1000}}) {
    const std::string name(level_name(c.level));
    SCOPED_TRACE(name);
    // Messages that differ only in their digits are one message.
    for (int i = 0; i < 1000; ++i) logger.write("t", c.level, fmt::format("{} failed: frame {}", name, i % 10));
    logger.write("t", c.level, name + " another message");
    std::size_t flood = 0;
    // The ten digit variants share one allowance, so their sum has to reach the limit, not each
    // count on its own.
    for (int i = 0; i < 10; ++i) flood += count(fmt::format("{} failed: frame {}", name, i));
    EXPECT_EQ(flood, c.written);
    EXPECT_EQ(count(name + " another message"), 1u);
    // For Error nothing is held back and the count works out as 1000 - 1000 = 0; a summary of 0
    // lines must not appear, which the check after the next write covers.
    const std::string left_out =
        fmt::format("left out {} more lines like this in the last second: {} failed: frame 0", 1000 - c.written, name);
    EXPECT_EQ(count(left_out), 0u);  // not before the second is over
    now += std::chrono::milliseconds(1000);
    // This unrelated write comes once the second is over, and the summary is expected directly
    // before it. That puts the summary second from the end and the new message last.
    logger.write("other", Level::Info, name + " later");
    EXPECT_EQ(count(left_out), c.written == 1000 ? 0u : 1u);
    const auto lines = out.lines();
    ASSERT_GE(lines.size(), 2u);
    if (c.written != 1000) {
      EXPECT_EQ(lines[lines.size() - 2].level, c.level);
    }
    EXPECT_EQ(lines.back().line, name + " later");
    now += std::chrono::milliseconds(1000);
  }
}

TEST(LineLogger, AnOutputThatLogsDoesNotRecurse) {
  RecordingOutput recorded;
  // Declared empty first, because the callback must refer to a logger that is itself built from
  // the callback. The capture by reference sees the pointer once it is set; a copy taken here
  // would stay null.
  std::shared_ptr<LineLogger> logger;
  auto noisy = callback_output([&](Level, std::string_view) { logger->write("t", Level::Error, "nested"); });
  logger = std::make_shared<LineLogger>(LevelFilter(Verbosity::Trace), format_line,
                                        std::vector{noisy, recorded.output()}, fixed_time);
  // noisy comes before recorded, so a nested line that got through would be recorded ahead of the
  // outer one. One line in total shows that it is dropped, not merely delayed.
  logger->write("t", Level::Info, "outer");
  auto lines = recorded.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "[2025-03-02][09:05:03][t][INFO] outer");
}

// A sink of tests: takes what is logged while it is installed, nothing of before.
class PlainSink final : public Sink {
 public:
  bool enabled(std::string_view, Level) const override { return true; }
  void write(std::string_view, Level, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

TEST(LogFacade, KeepsEarlyLinesForTheFirstLoggerThenDispatchesToTheInstalledSink) {
  // Clears whatever sink an earlier test in this process may have installed, so that the next
  // lines count as early ones.
  install(nullptr);
  // Before any logger: Info and above are kept, with the time they were logged.
  EXPECT_TRUE(enabled("t", Level::Warn));
  EXPECT_FALSE(enabled("t", Level::Debug));
  warn("t", "early {}", 1);
  debug("t", "early debug");
  info("other", "early info");
  // Goes past the limit on purpose. "early 1" was logged first and is still expected below, so a
  // full store must turn away new lines and not push out the oldest.
  for (std::size_t i = 0; i < kMaxEarlyLines + 10; ++i) info("t", "flood {}", i);

  // A sink that takes no early lines leaves them for the next one.
  auto plain = std::make_shared<PlainSink>();
  install(plain);
  info("t", "while plain");
  EXPECT_EQ(plain->lines, std::vector<std::string>{"while plain"});

  RecordingOutput early_out;
  install(std::make_shared<LineLogger>(LevelFilter(Verbosity::Warn), layout_line,
                                       std::vector{early_out.output()}, fixed_time));
  auto early = early_out.lines();
  // The filter of the logger applies; only the warning passes it, with the
  // time it was logged rather than the logger's clock.
  ASSERT_EQ(early.size(), 1u);
  EXPECT_TRUE(early[0].line.ends_with("[t][WARN] early 1")) << early[0].line;
  EXPECT_FALSE(early[0].line.starts_with("[2025-03-02][09:05:03]")) << early[0].line;
  install(nullptr);
  // This filter would let the early info and flood lines through. A count that stays at one shows
  // that what the first logger refused was discarded, not kept for a later one.
  install(std::make_shared<LineLogger>(LevelFilter(Verbosity::Trace), layout_line,
                                       std::vector{early_out.output()}, fixed_time));
  EXPECT_EQ(early_out.lines().size(), 1u);  // handed over once only

  RecordingOutput recorded;
  install(std::make_shared<LineLogger>(LevelFilter(Verbosity::Info), layout_line,
                                       std::vector{recorded.output()}, fixed_time));
  EXPECT_TRUE(enabled("t", Level::Info));
  EXPECT_FALSE(enabled("t", Level::Debug));
  info("t", "value {} of {}", 1, "two");
  debug("t", "not written");
  error("t", "e");

  RecordingOutput replacement;
  install(std::make_shared<LineLogger>(LevelFilter(Verbosity::Trace), layout_line,
                                       std::vector{replacement.output()}, fixed_time));
  trace("t", "to the new sink");
  // Takes out the last sink while the recordings its callback points to are still in scope.
  install(nullptr);
  error("t", "dropped again");

  auto lines = recorded.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "[2025-03-02][09:05:03][t][INFO] value 1 of two");
  EXPECT_EQ(lines[1].line, "[2025-03-02][09:05:03][t][ERROR] e");
  ASSERT_EQ(replacement.lines().size(), 1u);
  EXPECT_EQ(replacement.lines()[0].line, "[2025-03-02][09:05:03][t][TRACE] to the new sink");
}

TEST(LogOutputs, StdoutWritesOneLinePerMessage) {
  auto out = stdout_output();
  ::testing::internal::CaptureStdout();
  // The message is passed without a line break and the output adds one per call; the level leaves
  // no trace in the text.
  out->write_line(Level::Info, "first line");
  out->write_line(Level::Error, "second");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "first line\nsecond\n");
}

TEST(LogOutputs, RotatingFileKeepsCurrentAndTwoRotatedFiles) {
  fs::path dir = palvren::testing::make_unique_temp_dir("palvren-log");
  fs::path file = dir / "logs" / "Palvren.log";
  // The logs folder does not exist yet, so the output has to create it. The limits are 100 bytes
  // per file and two rotated files beside the current one.
  auto out = rotating_file_output(file, 100, 2);
  ASSERT_TRUE(out.has_value()) << out.error();

  const std::string line(39, 'x');  // 40 bytes with the line break: two lines per file
  for (int i = 0; i < 9; ++i) (*out)->write_line(Level::Info, line.substr(0, 37) + std::to_string(i) + "!");

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"Palvren.log", "Palvren.1.log", "Palvren.2.log"}));
  for (const auto& name : names) EXPECT_LE(fs::file_size(file.parent_path() / name), 100u) << name;
  // The newest line is in the current file, the two files before it hold
  // the lines just before; the oldest rotated file is gone.
  const std::string prefix = line.substr(0, 37);
  EXPECT_EQ(read_all(file), prefix + "8!\n");
  EXPECT_EQ(read_all(file.parent_path() / "Palvren.1.log"), prefix + "6!\n" + prefix + "7!\n");
  EXPECT_EQ(read_all(file.parent_path() / "Palvren.2.log"), prefix + "4!\n" + prefix + "5!\n");
  fs::remove_all(dir);
}

TEST(LogOutputs, RotatingFileRefusesWhatItCannotOpen) {
  fs::path dir = palvren::testing::make_unique_temp_dir("palvren-log");
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // next call. A regular file in the place of the parent folder makes creating that folder
  // impossible.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto out = rotating_file_output(dir / "blocker" / "app.log", 100, 2);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("blocker"), std::string::npos) << out.error();
  // This folder is usable, so it is the size limit of 0 that is refused.
  EXPECT_FALSE(rotating_file_output(dir / "app.log", 0, 2).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace palvren::log
