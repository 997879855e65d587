// The request frame: base address, stored API host, application headers,
// reply helpers and GET "/users/me".

#include <gtest/gtest.h>

#include "services/palvren_api/api_fixture.hpp"

namespace palvren::services::palvren_api {
namespace {

using palvren::testing::ApiApp;
using palvren::testing::ApiAppOptions;
using palvren::testing::Response;

// The address expected whenever a stored host is refused; it is also the default base.
constexpr const char* kApiBaseForTest = "https://api.palvren.example";

TEST(ApiFrame, BaseRuleAndAddresses) {
  EXPECT_EQ(normalize_base_url(std::nullopt), "https://api.palvren.example");
  EXPECT_EQ(normalize_base_url("api.palvren.example"), "https://api.palvren.example");
  EXPECT_EQ(normalize_base_url("http://localhost:8000"), "http://localhost:8000");
  EXPECT_EQ(normalize_base_url("https://x.example"), "https://x.example");
  // An empty string is not the same as no value: it gets the scheme put in front and nothing else,
  // while nullopt yields the default address.
  EXPECT_EQ(normalize_base_url(""), "https://");

  ApiApp app(ApiAppOptions{.base = "https://api.palvren.example///"});
  EXPECT_EQ(app.client().url("/users/me"), "https://api.palvren.example/users/me");
  // url() joins by plain concatenation once the base's trailing slashes are cut, so a path without
  // its leading slash runs into the host name. An address with a scheme of its own is passed
  // through.
  EXPECT_EQ(app.client().url("users/me"), "https://api.palvren.exampleusers/me");
  EXPECT_EQ(app.client().url("https://bucket.example/x"), "https://bucket.example/x");
}

TEST(ApiFrame, StoredApiHostIsCheckedAtEveryRead) {
  ApiApp app;
  struct Case {
    nlohmann::ordered_json stored;
    std::string base;
  };
  // A value is accepted by its host as a whole: another name after it, a region of another form
  // (prod-eu1) or a port sends the client back to its default base. A path such as /v1 is kept, a
  // missing scheme is added and http is raised to https.
  const std::vector<Case> cases = {
      {"https://prod-eu-api.palvren.example", "https://prod-eu-api.palvren.example"},
      {"prod-us-api.palvren.example", "https://prod-us-api.palvren.example"},  // normalised
      {"https://api.palvren.example/v1", "https://api.palvren.example/v1"},
      {"http://prod-eu-api.palvren.example", "https://prod-eu-api.palvren.example"},  // never plain http
      {"https://evil.example", kApiBaseForTest},                // not the API host
      {"https://api.palvren.example.evil.example", kApiBaseForTest},
      {"https://prod-eu1-api.palvren.example", kApiBaseForTest},
      {"https://api.palvren.example:8443", kApiBaseForTest},
      {42, kApiBaseForTest},                                    // not a string
  };
  // One client serves all the cases, so the stored value has to be read again at each call, and a
  // refused value must not leave the previous one in effect.
  for (const auto& c : cases) {
    ASSERT_TRUE(app.app_state().set("api_host", c.stored));
    EXPECT_EQ(app.client().get_base_url(), c.base) << c.stored.dump();
    EXPECT_EQ(app.client().url("/users/me/token"), c.base + "/users/me/token") << c.stored.dump();
  }
  EXPECT_TRUE(app.logs().contains("stored api_host is not an https address of the API host"));
  // The warning tells that a value was refused but keeps the value itself out of the log.
  EXPECT_FALSE(app.logs().contains("evil.example"));
}

TEST(ApiFrame, DefaultAndLocationHeaders) {
  shell::WindowConfig main;
  main.label = "main";
  // Query and fragment are there to be cut: the location header below ends at /meetings/42.
  main.url = "/meetings/42?tab=notes#top";
  ApiApp app(ApiAppOptions{.windows = {main}});

  auto signed_out = app.client().get_default_headers();
  EXPECT_EQ(signed_out.size(), 1u);
  EXPECT_EQ(signed_out.get(kAppInfoHeader), "@app/desktop:v1.44.0");

  app.auth().set_current_user(palvren::testing::make_user("12345"));
  auto headers = app.client().get_default_headers();
  EXPECT_EQ(headers.get(kUserIdHeader), "12345");
  app.client().add_location_header(headers);
  EXPECT_EQ(headers.get(kLocationHeader), "palvren://app/meetings/42");

  // An id that cannot travel as a header value is left out, not sent broken.
  app.auth().set_current_user(palvren::testing::make_user("12\r\nx-evil: 1"));
  EXPECT_FALSE(app.client().get_default_headers().contains(kUserIdHeader));
}

TEST(ApiFrame, NoLocationWithoutMainWindow) {
  // The default fixture has no main window, so there is no page to name and the header map stays
  // as it was.
  ApiApp app;
  http::HeaderMap headers;
  app.client().add_location_header(headers);
  EXPECT_TRUE(headers.empty());
}

TEST(ApiFrame, CookiesAndRecordingDisabledReason) {
  http::HttpResponse reply;
  // Entries without "=" or without a name are skipped and do not stop the search. Of two cookies
  // with the same name the first wins: "a", with its spaces and attributes cut off, and not "b".
  // Quotes belong to the value, and names are compared with case.
  reply.headers.append("set-cookie", "garbage");
  reply.headers.append("set-cookie", "=nameless");
  reply.headers.append("set-cookie", " access_token = a ; Path=/; HttpOnly");
  reply.headers.append("set-cookie", "access_token=b");
  reply.headers.append("set-cookie", "refresh_token=\"q\"");
  EXPECT_EQ(get_cookie_value(reply, "access_token"), "a");
  EXPECT_EQ(get_cookie_value(reply, "refresh_token"), "\"q\"");
  EXPECT_EQ(get_cookie_value(reply, "Access_Token"), std::nullopt);

  EXPECT_TRUE(is_app_recording_disabled_reason(R"({"detail":{"error_code":"app_recording_disabled"}})"));
  // The code counts just as an exact string under detail.error_code. A plain string as detail,
  // another case or a body that is not a JSON object gives false rather than an error.
  for (const char* body : {R"({"detail":"app_recording_disabled"})", R"({"detail":{"error_code":"APP_RECORDING_DISABLED"}})",
                           "not json", "[]", ""}) {
    EXPECT_FALSE(is_app_recording_disabled_reason(body)) << body;
  }
}

TEST(ApiFrame, ClientKeepsTheLayersItWasBuiltWith) {
  ApiApp app;
  const std::size_t before = app.client().client().layer_count();
  EXPECT_EQ(before, 5u);  // four product layers and the loopback redirect
  // The layer is added to the app after this client was built. The client's count stays at 5, and
  // a client made by from_app afterwards has 6.
  shell::plugins::http::add_middleware_layer(app.app(), std::make_shared<palvren::testing::ToLoopback>("https://x"));
  EXPECT_EQ(app.client().client().layer_count(), before);
  EXPECT_EQ(PalvrenApiClient::from_app(app.app())->client().layer_count(), before + 1);
}

TEST(ApiCurrentUser, ReadsTheProfileAndReportsFailuresWithoutIt) {
  ApiApp app;
  auto& server = app.server();
  // The four calls below take these replies in order. The first has a numeric id, which is turned
  // into the string "7"; the second lacks gdpr.
  server.on_sequence("GET", "/users/me",
                     {Response::json(R"({"id": 7, "gdpr": true, "email": "ada@example.com", "first_name": "Ada"})"),
                      Response::json(R"({"id": "7", "email": "ada@example.com", "first_name": "Ada"})"),
                      Response::text("<html>oops</html>"), Response::status_only(404)});
  auto user = app.run(app.client().get_current_user());
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "7");
  EXPECT_EQ(user->first_name, "Ada");
  auto sent = app.only_request("/users/me");
  EXPECT_EQ(sent.header("x-test-original-url"), "https://api.palvren.example/users/me");
  EXPECT_EQ(sent.header("x-palvren-app-info"), "@app/desktop:v1.44.0");

  // A profile that does not read: the error names the fault, never the
  // e-mail address or the names.
  auto missing = app.run(app.client().get_current_user());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to parse user json: missing field `gdpr`")) << missing.error();
  EXPECT_EQ(missing.error().find("ada@example.com"), std::string::npos) << missing.error();
  EXPECT_EQ(missing.error().find("Ada"), std::string::npos) << missing.error();

  auto garbage = app.run(app.client().get_current_user());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().starts_with("failed to parse user json: ")) << garbage.error();

  auto status = app.run(app.client().get_current_user());
  EXPECT_EQ(status.error(), "user request failed: status 404 Not Found");
}

TEST(ApiCurrentUser, ServerErrorsEndAfterTheBackOffRetries) {
  ApiApp app;
  app.server().on("GET", "/users/me", Response::status_only(500));
  palvren::testing::DriveLog waits;
  auto user = app.run(app.client().get_current_user(), &waits);
  EXPECT_EQ(user.error(), "user request failed: status 500 Internal Server Error");
  // The first attempt and three retries make 4 requests, with waits doubling from 2s to 8s, 14s in
  // all. After the last 500 there is no further wait.
  EXPECT_EQ(app.server().request_count("/users/me"), 4u);
  using namespace std::chrono_literals;
  EXPECT_EQ(waits.clock_moves, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
}

TEST(ApiCurrentUser, TransportFailuresAndBadBases) {
  ApiApp app;
  app.server().on("GET", "/users/me", Response::dropped());
  auto dropped = app.run(app.client().get_current_user());
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("user request failed: ")) << dropped.error();

  auto broken = PalvrenApiClient::create(app.app(), "https://exa mple.com");
  auto refused = app.run(broken->get_current_user());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid URL")) << refused.error();
  // The count covers both halves: a dropped connection was tried once, unlike the 500 above, and
  // the address that does not parse sent nothing.
  EXPECT_EQ(app.server().request_count("/users/me"), 1u);
}

}  // namespace
}  // namespace palvren::services::palvren_api
