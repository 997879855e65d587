#include "utils/regex.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace palvren::util {
namespace {

Regex re(std::string_view pattern, RegexOptions options = {}) {
  auto compiled = Regex::compile(pattern, options);
  EXPECT_TRUE(compiled.has_value()) << pattern << ": " << compiled.error();
  return std::move(*compiled);
}

TEST(Regex, CompileErrorNamesFaultAndOffset) {
  auto bad = Regex::compile("ab(c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("missing closing parenthesis"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("at offset 4"), std::string::npos) << bad.error();
}

TEST(Regex, FullMatchVersusSearch) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool full;
    bool found;
  };
  const Case cases[] = {
      {"abc", "abc", true, true},
      {"abc", "xabcx", false, true},
      {"a|ab", "ab", true, true},      // full match tries the longer branch
      {"^abc$", "abc\n", false, false},  // "$" only at the very end
      {"\\d+", "١٢٣", true, true},       // Unicode digits
      {"\\bwort\\b", "ein wort.", false, true},
      {"\\bwort\\b", "äwort", false, false},  // ä is a letter: no boundary before w
      {"\\bé", "café", false, false},   // é is a word character: no boundary inside "café"
      {"x", "\xff\xfex", false, true},  // invalid UTF-8 in the subject does not fail matching
      {"\\w+", "ab\xff" "cd", false, true},
      {"ab", "\xff" "ab", false, true},
  };
  for (const Case& c : cases) {
    Regex r = re(c.pattern);
    EXPECT_EQ(r.full_match(c.subject), c.full) << c.pattern << " ~ " << c.subject;
    EXPECT_EQ(r.is_match(c.subject), c.found) << c.pattern << " ~ " << c.subject;
  }
}

TEST(Regex, OptionsChangeMatching) {
  EXPECT_TRUE(re("ABC", {.case_insensitive = true}).full_match("abc"));
  EXPECT_TRUE(re("^b$", {.multiline = true}).is_match("a\nb\nc"));
  EXPECT_FALSE(re("a.b").full_match("a\nb"));
  EXPECT_TRUE(re("a.b", {.dot_matches_newline = true}).full_match("a\nb"));
}

TEST(Regex, SearchReportsGroupsAndSpans) {
  Regex r = re("(\\w+)@(\\w+)?(x)?");
  EXPECT_EQ(r.group_count(), 3u);
  std::string subject = "mail: anna@example";
  auto m = r.search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->whole(), "anna@example");
  EXPECT_EQ(m->group(1), "anna");
  EXPECT_EQ(m->group(2), "example");
  EXPECT_FALSE(m->group(3));  // did not take part
  EXPECT_FALSE(m->group(9));  // does not exist
  EXPECT_EQ(m->start(), 6u);
  EXPECT_EQ(m->end(), subject.size());
  auto later = r.search(subject, 7);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->whole(), "nna@example");
  EXPECT_FALSE(r.search("no at sign"));
}

TEST(Regex, ReplaceAll) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"\\d{6,}", "user 1234567 id 12 and 999999", "***", "user *** id 12 and ***"},
      {"(\\d)", "a1b2", "$1", "a$1b$1"},  // literal replacement
      {"x*", "abc", "-", "-a-b-c-"},      // empty matches advance one character
      {"x*", "ääxb", "-", "-ä-ä--b-"},    // ... a whole UTF-8 character; an empty match may follow a match
      {"q", "", "-", ""},
      {"", "", "-", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re(c.pattern).replace_all(c.subject, c.replacement), c.expected) << c.pattern << " ~ " << c.subject;
  }
  EXPECT_EQ(re("(\\w)(\\d)").replace_all("a1 b2", [](const Captures& m) {
    return std::string(*m.group(2)) + std::string(*m.group(1));
  }),
            "1a 2b");
}

TEST(Regex, CopiesShareCodeAndMatchFromManyThreads) {
  Regex original = re("^item-(\\d+)$");
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([copy = original, &hits, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string subject = "item-" + std::to_string(i);
        auto m = copy.search(subject);
        if (m && *m->group(1) == std::to_string(i)) ++hits[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

}  // namespace
}  // namespace palvren::util
