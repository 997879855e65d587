#include "utils/log_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace palvren::util {
namespace {

TEST(LogText, ControlCharactersAndBackslashesAreEscaped) {
  EXPECT_EQ(escape_for_log("plain text é"), "plain text é");
  EXPECT_EQ(escape_for_log(std::string_view("a\nb\r\x1b[2J\x7f\\x0a\0", 14)), "a\\x0ab\\x0d\\x1b[2J\\x7f\\x5cx0a\\x00");
  EXPECT_EQ(escape_for_log("abcdef", 3), "abc...");
}

// Characters that some log readers take for a line end, and cuts that
// would split a character.
TEST(LogText, LineBreakingCharactersAreEscapedAndCutsKeepWholeCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\u0085b", "a\\u0085b"},
      {"csi \u009b2J", "csi \\u009b2J"},
      {"\u0080\u009f", "\\u0080\\u009f"},
      {"line\u2028para\u2029end", "line\\u2028para\\u2029end"},
      {"\u00a0\u2027\u2030\u2065 é", "\u00a0\u2027\u2030\u2065 é"},
      // Characters that turn the direction of what follows.
      {"a\u202eb\u202ac\u2066d\u2069e\u200ef\u200fg\u061ch",
       "a\\u202eb\\u202ac\\u2066d\\u2069e\\u200ef\\u200fg\\u061ch"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(escape_for_log(text), logged) << text;

  const std::tuple<std::string, std::size_t, std::string> cuts[] = {
      {"aé", 2, "a..."},          // é takes two bytes
      {"a\u20ac", 3, "a..."},        // the euro sign three
      {"ab\U0001F600", 5, "ab..."},  // the emoji four
      {"é\u2028x", 5, "é\\u2028..."},
      {"abc", 3, "abc"},
  };
  for (const auto& [text, max, logged] : cuts) EXPECT_EQ(escape_for_log(text, max), logged) << text << " " << max;
}

TEST(LogText, AddressesKeepSchemeHostAndPathOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h.example/p/q?sig=abc#frag", "https://h.example/p/q"},
      {"https://user:secret@h.example:8443/p", "https://h.example:8443/p"},
      {"https://h.example?x=1", "https://h.example"},
      {"user:secret@api.example", "api.example"},
      {"api.example/v1?k=s", "api.example/v1"},
      {"https://h.example/a@b", "https://h.example/a@b"},  // an "@" of the path is no user information
      {"https://h.example/\n\x1b", "https://h.example/\\x0a\\x1b"},
      {"", ""},
  };
  for (const auto& [address, logged] : cases) EXPECT_EQ(address_for_log(address), logged) << address;
}

}  // namespace
}  // namespace palvren::util
