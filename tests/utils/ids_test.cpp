#include "utils/ids.hpp"

#include <set>

#include <gtest/gtest.h>


namespace palvren::util {
namespace {

bool matches(const std::string& pattern, const std::string& text) {
  std::size_t i = 0;
  if (pattern.size() != text.size()) return false;
  for (; i < text.size(); ++i) {
    const char p = pattern[i];
    const char c = text[i];
    if (p == 'h' && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (p != 'h' && p != c) return false;
  }
  return true;
}

TEST(Ids, Uuid4HasVersionVariantAndCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(matches("hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh", id)) << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_TRUE(is_uuid(id));
  }
  const std::string simple = new_uuid_v4_simple();
  EXPECT_TRUE(matches(std::string(32, 'h'), simple)) << simple;
  EXPECT_EQ(simple[12], '4');
}

TEST(Ids, ParsesTheUsualFormsAndRefusesTheRest) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {canonical, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"", false},
      {"not-a-uuid", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},     // short
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", false},   // long
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},    // hyphen out of place
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},    // not hex
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},   // padding
      {"6ba7b81-09dad-11d1-80b4-00c04fd430c8", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_uuid(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(uuid_to_string(*parsed), canonical) << c.text;
    }
  }
}

TEST(Ids, UlidLayoutAndOrder) {
  // All-zero and all-one bits at the edges of both fields.
  std::array<std::uint8_t, 10> zeros{};
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xff);
  EXPECT_EQ(ulid_from(0, zeros), std::string(26, '0'));
  EXPECT_EQ(ulid_from((std::uint64_t{1} << 48) - 1, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // A known time: 1469918176385 ms is "01ARYZ6S41".
  EXPECT_EQ(ulid_from(1469918176385, zeros).substr(0, 10), "01ARYZ6S41");

  std::string previous;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_ulid();
    ASSERT_EQ(id.size(), 26u);
    for (char c : id) ASSERT_NE(std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c), std::string::npos) << id;
    ASSERT_LT(previous, id);
    previous = id;
  }
}

}  // namespace
}  // namespace palvren::util
