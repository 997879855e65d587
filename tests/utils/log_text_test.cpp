#include "utils/log_text.hpp"

#include <gtest/gtest.h>

namespace palvren::util {
namespace {

TEST(LogText, ControlCharactersAndBackslashesAreEscaped) {
  EXPECT_EQ(escape_for_log("plain text é"), "plain text é");
  EXPECT_EQ(escape_for_log(std::string_view("a\nb\r\x1b[2J\x7f\\x0a\0", 14)), "a\\x0ab\\x0d\\x1b[2J\\x7f\\x5cx0a\\x00");
  EXPECT_EQ(escape_for_log("abcdef", 3), "abc...");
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
