// The token endpoints: headers, the 504-only retry, cookies and failures.

#include <gtest/gtest.h>

#include "services/palvren_api/api_fixture.hpp"

namespace palvren::services::palvren_api {
namespace {

using palvren::testing::ApiApp;
using palvren::testing::Response;

// Adds one Set-Cookie header per value to an empty 200 reply, so a cookie can be left out or
// misspelt at will.
Response cookies(std::vector<std::string> values) {
  Response r = Response::status_only(200);
  for (auto& v : values) r.headers.add("Set-Cookie", v);
  return r;
}

// Counts lines and not occurrences: a line that holds the text twice still adds one.
std::size_t count_lines(const palvren::testing::LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TEST(TokenEndpoints, GatewayTimeoutIsRetriedAtOnceThreeTimesAtMost) {
  ApiApp app;
  // Only the user is set and no token is stored. The bearer token checked below can therefore come
  // only from the call's argument.
  app.auth().set_current_user(palvren::testing::make_user("u9"));
  app.server().on_sequence("POST", "/users/me/token/v2",
                           {Response::status_only(504), cookies({"access_token=a2; Path=/", "refresh_token=r2"})});
  app.server().on("POST", "/users/me/token", Response::status_only(504));

  auto tokens = app.run(app.token_client().get_access_and_refresh_token("r1"));
  ASSERT_TRUE(tokens);
  // The attribute after the semicolon is not part of the value: "a2; Path=/" gives a2.
  EXPECT_EQ(*tokens, (auth::AuthTokens{"a2", "r2"}));
  EXPECT_EQ(count_lines(app.logs(), "get_access_and_refresh_token: gateway timeout, retrying request"), 1u);
  // The second request is the retry, so the checks on it show that the headers are built for a
  // repeated request too.
  const auto sent = app.server().requests_to("/users/me/token/v2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer r1");
  EXPECT_EQ(sent[1].header("x-palvren-app-info"), "@app/desktop:v1.44.0");
  EXPECT_EQ(sent[1].header("x-palvren-app-user-id"), "u9");
  EXPECT_FALSE(sent[1].headers.contains("x-palvren-app-location"));
  EXPECT_FALSE(sent[1].headers.contains("x-test-original-url"));  // outside the middleware chain
  EXPECT_TRUE(sent[1].body.empty());

  auto refused = app.run(app.token_client().get_access_token("r1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PalvrenApiError::Kind::Status);
  EXPECT_EQ(refused.error().status, 504);
  // One first attempt and three retries make 4 requests. The last 504 is then handed to the caller
  // as a status error.
  EXPECT_EQ(app.server().request_count("/users/me/token"), 4u);
  // One line per 504 answer. The lines of the first call carry another method name and are not
  // counted here.
  EXPECT_EQ(count_lines(app.logs(), "get_access_token: gateway timeout, retrying request"), 4u);
}

TEST(TokenEndpoints, CookiesAndStatuses) {
  ApiApp app;
  // The replies are used up in order, one for each of the three calls below.
  app.server().on_sequence("POST", "/users/me/token/v2",
                           {cookies({"refresh_token=r2"}), cookies({"access_token=a2"}), Response::status_only(401)});
  app.server().on_sequence("POST", "/users/me/token",
                           {cookies({"access_token=a2", "refresh_token=r2"}), cookies({"Access_Token=x"}),
                            Response::status_only(401)});

  auto& api = app.token_client();
  EXPECT_EQ(app.run(api.get_access_and_refresh_token("r")).error().message,
            "/users/me/token/v2 did not return an access token cookie");
  EXPECT_EQ(app.run(api.get_access_and_refresh_token("r")).error().message,
            "/users/me/token/v2 did not return a refresh token cookie");
  auto unauthorized = app.run(api.get_access_and_refresh_token("r"));
  EXPECT_EQ(unauthorized.error().kind, PalvrenApiError::Kind::Status);
  EXPECT_EQ(unauthorized.error().status, 401);
  // Three calls made three requests, so neither a missing cookie nor a 401 is retried.
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 3u);

  // This call reports only the access token, although the reply carries a refresh token as well.
  EXPECT_EQ(app.run(api.get_access_token("r")).value(), std::optional<std::string>("a2"));
  // Cookie names are compared with regard to case, so Access_Token does not count. Unlike the pair
  // call, this one treats a missing cookie as success with an empty value.
  EXPECT_EQ(app.run(api.get_access_token("r")).value(), std::optional<std::string>());
  EXPECT_EQ(app.run(api.get_access_token("r")).error().status, 401);
}

TEST(TokenEndpoints, TransportFailuresAndUnsendableTokens) {
  ApiApp app;
  app.server().on("POST", "/users/me/token/v2", Response::dropped());
  auto failed = app.run(app.token_client().get_access_and_refresh_token("r"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, PalvrenApiError::Kind::Request);
  // The connection broke before a reply came, so there is no status to report.
  EXPECT_FALSE(failed.error().status);
  EXPECT_TRUE(app.logs().contains("get_access_and_refresh_token: error: "));

  // The line break would end the authorization header and start another one. The call fails before
  // anything is sent, as the request count of 0 shows.
  auto broken = app.run(app.token_client().get_access_token("r\r\nx: y"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(app.server().request_count("/users/me/token"), 0u);
}

}  // namespace
}  // namespace palvren::services::palvren_api
