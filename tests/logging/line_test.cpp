/*
 * Checks how a log line becomes text: date, time, target and level in brackets, then a space and
 * the message. format_line shortens targets of the application, layout_line does not, and both
 * take the time as an argument, so the expected text can be written out in full.
 */
#include "logging/line.hpp"

#include <gtest/gtest.h>

namespace palvren::log {
namespace {

using namespace std::chrono;

// sys_days counts days of the system clock, which runs in UTC, so no time zone enters. An
// impossible date is not rejected here; callers have to pass real ones.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(LogLine, LayoutPutsTargetBeforeLevel) {
  EXPECT_EQ(format_line("palvren_desktop::recording::manager", Level::Info, "[RecordingManager] started",
                        utc(2025, 3, 2, 9, 5, 3)),
            "[2025-03-02][09:05:03][recording::manager][INFO] [RecordingManager] started");
}

TEST(LogLine, TimeFieldsArePaddedUtcAndTruncated) {
  // The 999 milliseconds are cut off. Rounding up would carry through every field and print
  // 2025-01-01 and 00:00:00.
  EXPECT_EQ(format_line("t", Level::Error, "m", utc(2024, 12, 31, 23, 59, 59) + milliseconds(999)),
            "[2024-12-31][23:59:59][t][ERROR] m");
  // An empty message still leaves the space that follows the last bracket.
  EXPECT_EQ(format_line("t", Level::Warn, "", utc(2001, 2, 3, 4, 5, 6)), "[2001-02-03][04:05:06][t][WARN] ");
  EXPECT_EQ(format_line("t", Level::Warn, "x", utc(2024, 2, 29, 0, 0, 0)), "[2024-02-29][00:00:00][t][WARN] x");
  // Before the epoch the time of day still counts forward from midnight.
  EXPECT_EQ(format_line("t", Level::Debug, "x", utc(1969, 7, 20, 20, 17, 40)),
            "[1969-07-20][20:17:40][t][DEBUG] x");
}

TEST(LogLine, LevelNames) {
  const std::pair<Level, const char*> names[] = {{Level::Error, "ERROR"}, {Level::Warn, "WARN"},
                                                 {Level::Info, "INFO"},   {Level::Debug, "DEBUG"},
                                                 {Level::Trace, "TRACE"}};
  for (auto [level, name] : names) {
    EXPECT_EQ(level_name(level), name);
    EXPECT_EQ(format_line("x", level, "m", utc(2025, 1, 1, 0, 0, 0)),
              std::string("[2025-01-01][00:00:00][x][") + name + "] m");
  }
}

TEST(LogLine, OnlyTheApplicationPrefixIsStripped) {
  // The prefix goes only when it stands at the start and is followed by a double colon. With
  // nothing after the colons the result is empty, while the bare name, a single colon or a longer
  // first word leaves the target whole.
  const std::pair<const char*, const char*> targets[] = {
      {"palvren_desktop::shared", "shared"},
      {"palvren_desktop::a::b", "a::b"},
      {"palvren_desktop", "palvren_desktop"},
      {"palvren_desktop::", ""},
      {"palvren_desktop:x", "palvren_desktop:x"},
      {"palvren_desktopx::y", "palvren_desktopx::y"},
      {"reqwest::connect", "reqwest::connect"},
      {"tungstenite::protocol", "tungstenite::protocol"},
      {"x::palvren_desktop::y", "x::palvren_desktop::y"},
      {"webview:main.js:3", "webview:main.js:3"},
      {"", ""},
  };
  for (auto [target, shown] : targets) EXPECT_EQ(strip_app_prefix(target), shown) << target;
  // layout_line keeps every target as given.
  EXPECT_EQ(layout_line("palvren_desktop::shared", Level::Info, "m", utc(2025, 1, 1, 0, 0, 0)),
            "[2025-01-01][00:00:00][palvren_desktop::shared][INFO] m");
}

}  // namespace
}  // namespace palvren::log
