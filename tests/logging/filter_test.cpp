/*
 * Checks which log lines pass: how one row is matched against a target, and how LevelFilter
 * chooses among several rows. The most specific covering row decides alone, and the default is
 * used only where no row covers the target.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace palvren::log {
namespace {

TEST(LevelFilter, RowsCoverTheirTargetAndWhatIsBelowIt) {
  // A shared beginning is not enough: "ab" starts with "a", and "a:b" has a single colon, so
  // neither lies below row "a".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a", "a", true},     {"a", "a::b", true},  {"a", "a::b::c", true}, {"a", "ab", false},
      {"a", "a:b", false},  {"a", "a:", false},   {"a", "b::a", false},   {"a::b", "a", false},
      {"webview", "webview:main.js", false},      {"a", "", false},
  };
  for (auto [row, target, covered] : cases) EXPECT_EQ(target_matches(row, target), covered) << row << " / " << target;
}

TEST(LevelFilter, MostSpecificRowWinsAndDefaultAppliesElsewhere) {
  LevelFilter filter(Verbosity::Info);
  filter.add("lib", Verbosity::Warn).add("lib::noisy", Verbosity::Off).add("lib::noisy::detail", Verbosity::Trace);
  EXPECT_EQ(filter.verbosity_for("other"), Verbosity::Info);
  EXPECT_EQ(filter.verbosity_for("lib"), Verbosity::Warn);
  EXPECT_EQ(filter.verbosity_for("lib::x"), Verbosity::Warn);
  // Both lib and lib::noisy cover this target; the longer row silences it, although lib alone
  // would let warnings out.
  EXPECT_EQ(filter.verbosity_for("lib::noisy::y"), Verbosity::Off);
  EXPECT_EQ(filter.verbosity_for("lib::noisy::detail::z"), Verbosity::Trace);

  EXPECT_TRUE(filter.allows("other", Level::Info));
  EXPECT_FALSE(filter.allows("other", Level::Debug));
  EXPECT_TRUE(filter.allows("lib", Level::Warn));
  EXPECT_FALSE(filter.allows("lib", Level::Info));
  EXPECT_FALSE(filter.allows("lib::noisy", Level::Error));
  EXPECT_TRUE(filter.allows("lib::noisy::detail", Level::Trace));

  filter.add("lib", Verbosity::Error);  // replaces the row
  EXPECT_FALSE(filter.allows("lib", Level::Warn));
  // lib keeps its own row, so this changes only targets like other, which no row covers.
  filter.set_default(Verbosity::Off);
  EXPECT_FALSE(filter.allows("other", Level::Error));
}

}  // namespace
}  // namespace palvren::log
