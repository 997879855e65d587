/*
 * Compiles small glob patterns and compares their verdicts with a table, then checks that
 * malformed character classes are refused. Each row carries its own separator option, so one loop
 * covers labels and addresses as well as paths. A compile result is either a glob or an error
 * text, so it is tested before it is used.
 */
#include "definition/glob.hpp"

#include <gtest/gtest.h>

namespace palvren::definition {
namespace {

struct GlobCase {
  const char* pattern;
  // When true, a single "*" or "?" does not match "/" and "**" is needed to cross it. The path
  // rows set it, the label and address rows do not.
  bool literal_separator;
  const char* text;
  bool matches;
};

TEST(Glob, MatchesTable) {
  const GlobCase cases[] = {
      // Plain labels match only themselves, case-sensitively.
      {"main", false, "main", true},
      {"main", false, "Main", false},
      {"main", false, "main2", false},
      {"main", false, "", false},
      {"", false, "", true},
      // Wildcards.
      {"win-*", false, "win-", true},
      {"win-*", false, "win-42", true},
      {"w?n", false, "win", true},
      {"w?n", false, "wn", false},
      {"[mt]*", false, "toolbar", true},
      {"[!mt]*", false, "toolbar", false},
      {"[a-c]x", false, "bx", true},
      {"[a-c]x", false, "dx", false},
      {"[]]", false, "]", true},
      // Addresses: "*" crosses "/".
      {"https://*", false, "https://example.com/a/b?c=d", true},
      {"https://*", false, "http://example.com", false},
      {"mailto:*", false, "mailto:someone@example.com", true},
      {"x-apple.systempreferences:com.apple.preference.notifications?id=*", false,
       "x-apple.systempreferences:com.apple.preference.notifications?id=com.palvren.desktop", true},
      {"x-apple.systempreferences:com.apple.preference.notifications?id=*", false,
       "x-apple.systempreferences:com.apple.preference.displays", false},
      // Paths: "*" stays inside one component, "**" crosses.
      {"/**", true, "/", true},
      {"/**", true, "/home/user/file.txt", true},
      {"/home/*", true, "/home/user", true},
      {"/home/*", true, "/home/user/file.txt", false},
      {"/home/**/x", true, "/home/a/b/x", true},
      {"/home/?", true, "/home//", false},
  };
  for (const GlobCase& c : cases) {
    auto glob = Glob::compile(c.pattern, GlobOptions{c.literal_separator});
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(glob->source(), c.pattern);
  }
}

TEST(Glob, RefusesBrokenClasses) {
  for (const char* pattern : {"[abc", "a[", "[z-a]"}) {
    auto glob = Glob::compile(pattern);
    ASSERT_FALSE(glob) << pattern;
    // The message must contain the pattern as written; for "a[" an error that names just the
    // bracket would fail here.
    EXPECT_NE(glob.error().find(pattern), std::string::npos);
  }
}

}  // namespace
}  // namespace palvren::definition
