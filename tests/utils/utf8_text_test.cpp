#include "utils/utf8_text.hpp"

#include <gtest/gtest.h>

namespace palvren::util {
namespace {

TEST(Utf8Text, PrefixCountsCharactersAndReplacesInvalidBytes) {
  EXPECT_EQ(utf8_prefix("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(utf8_prefix("a\xff\xfe" "b", 10), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8_prefix("\xe2\x82", 10), "\xef\xbf\xbd");
}

TEST(Utf8Text, ExcerptKeepsWholeCharactersWithinTheBytes) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  for (const Case& c : {Case{"short", 10, "short"}, Case{"abcdefghijklmnopqrst", 16, "ab... (20 bytes)"},
                        Case{"a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 18, "a\xc3\xa9... (21 bytes)"},
                        Case{"\xff" "abc", 2, "... (4 bytes)"}, Case{"\xff", 3, "\xef\xbf\xbd"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_excerpt(c.in, c.max), c.out);
  }
  const std::string big(9u * 1024 * 1024, 'x');
  const std::string cut = utf8_excerpt(big, kReplyExcerptBytes);
  EXPECT_EQ(cut, std::string(kReplyExcerptBytes - 19, 'x') + "... (9437184 bytes)");
  EXPECT_EQ(cut.size(), kReplyExcerptBytes);
}

}  // namespace
}  // namespace palvren::util
