#include <gtest/gtest.h>

#include "setup_sentry/dsn.hpp"

namespace palvren::sentry {
namespace {

TEST(DsnTest, ParsesTheServiceForms) {
  auto dsn = Dsn::parse("https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/4505");
  ASSERT_TRUE(dsn) << dsn.error();
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn->host, "o1.ingest.example.com");
  EXPECT_EQ(dsn->project_id, "4505");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example.com/api/4505/envelope/");
  EXPECT_EQ(dsn->auth_header("c/1"), "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, sentry_client=c/1");

  auto local = Dsn::parse("http://key:secret@127.0.0.1:8080/base/path/7");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->envelope_url(), "http://127.0.0.1:8080/base/path/api/7/envelope/");
  EXPECT_EQ(local->to_string(), "http://key@127.0.0.1:8080/base/path/7");
}

TEST(DsnTest, RefusesMalformedAddresses) {
  for (const char* text : {"", "not a dsn", "ftp://key@host/1", "https://host/1", "https://key@host", "https://key@host/abc",
                           "https://key@host:0/1", "https://key@host:99999/1", "https://key@host:/1", "https://k y@host/1",
                           "https://key@/1", "https://key@ho st/1"}) {
    EXPECT_FALSE(Dsn::parse(text)) << text;
  }
}

}  // namespace
}  // namespace palvren::sentry
