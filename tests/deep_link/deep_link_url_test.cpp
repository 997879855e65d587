/*
 * Checks the parsing of deep-link addresses, the decoding of their form-style parameters and the
 * redacted form meant for logs. Parsing trims and normalises the text once, and the accessors and
 * serialized() then give the normalised parts. Parameters are decoded separately, into ordered
 * name and value pairs that may repeat a name. Redaction leaves the parsed address itself
 * unchanged.
 */
#include "deep_link/deep_link_url.hpp"

#include <gtest/gtest.h>

namespace dl = palvren::deep_link;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

TEST(DeepLinkUrl, LowerCasesTheSchemeKeepsTheHostsCaseAndResolvesDotSegments) {
  struct Case {
    const char* text;
    const char* scheme;
    // No value means the text had no "//" after the scheme; everything after the colon is then the
    // path, as in "palvren:auth/callback".
    std::optional<std::string> host;
    const char* path;
    const char* serialized;
  };
  const Case cases[] = {
      {"PALVREN://auth/callback?x=1", "palvren", "auth", "/callback", "palvren://auth/callback?x=1"},
      {"palvren-staging://AUTH/callback", "palvren-staging", "AUTH", "/callback", "palvren-staging://AUTH/callback"},
      {"palvren://auth/x/../callback", "palvren", "auth", "/callback", "palvren://auth/callback"},
      {"palvren://auth/callback/", "palvren", "auth", "/callback/", "palvren://auth/callback/"},
      {"palvren://auth", "palvren", "auth", "", "palvren://auth"},
      {"palvren:auth/callback", "palvren", std::nullopt, "auth/callback", "palvren:auth/callback"},
      {"  palvren://integration/callback#frag\n", "palvren", "integration", "/callback",
       "palvren://integration/callback#frag"},
  };
  for (const auto& c : cases) {
    auto url = dl::DeepLinkUrl::parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->serialized(), c.serialized) << c.text;
  }
  // A scheme must start with a letter, and a space inside the address is refused although spaces
  // around it are trimmed.
  for (const char* bad : {"", "no scheme here", "1abc://auth", "palvren://auth/ca llback"}) {
    EXPECT_FALSE(dl::DeepLinkUrl::parse(bad)) << bad;
  }
}

TEST(FormPairs, DecodeLikeFormDataAndKeepTheLastValuePerName) {
  // Empty pieces between ampersands are skipped, and a name without "=" gets an empty value. The
  // broken escape %zz stays as written, "+" becomes a space, and %FF, which is not valid UTF-8,
  // becomes the replacement character U+FFFD.
  EXPECT_EQ(dl::parse_form_pairs("a=1&&b&c=%zz&d=%E2%82%AC+x&e=%FF&a=2"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "%zz"}, {"d", "\xE2\x82\xAC x"}, {"e", "\xEF\xBF\xBD"}, {"a", "2"}}));
  const auto pairs = dl::parse_form_pairs("a=1&b=2&a=3");
  // A repeated name keeps the position of its first appearance but takes its last value, so a=1,
  // b=2, a=3 becomes a=3, b=2.
  EXPECT_EQ(dl::last_value_per_name(pairs), (Pairs{{"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(dl::form_value(pairs, "a"), "3");
  // An absent name gives no value, which differs from a name present with an empty one.
  EXPECT_EQ(dl::form_value(pairs, "c"), std::nullopt);
  EXPECT_TRUE(dl::parse_form_pairs("").empty());
}

TEST(DeepLinkUrl, RedactedFormHidesEveryTokenValueAndKeepsTheRest) {
  auto url = dl::DeepLinkUrl::parse(
      "palvren://user:pw@auth/callback/?access_token=AAA.bbb&refresh%5Ftoken=RRR&api_host=api.palvren.example"
      "&ID_TOKEN=III&client_secret=SSS&state=s1#refresh_token=FFF");
  ASSERT_TRUE(url);
  const std::string redacted = url->redacted();
  for (const char* secret : {"AAA", "RRR", "III", "SSS", "FFF", "pw"}) {
    EXPECT_EQ(redacted.find(secret), std::string::npos) << secret << " in " << redacted;
  }
  // Names are compared decoded and without regard to case, so refresh%5Ftoken and ID_TOKEN are
  // caught, yet they are printed as they were written. The fragment is treated like the query, and
  // the user part is replaced as a whole.
  EXPECT_EQ(redacted,
            "palvren://[REDACTED]@auth/callback/?access_token=[REDACTED]&refresh%5Ftoken=[REDACTED]"
            "&api_host=api.palvren.example&ID_TOKEN=[REDACTED]&client_secret=[REDACTED]&state=s1"
            "#refresh_token=[REDACTED]");
  // serialized() still holds the real tokens, so it is redacted() that belongs in logs and
  // reports.
  EXPECT_NE(url->serialized().find("AAA.bbb"), std::string::npos);
}

}  // namespace
