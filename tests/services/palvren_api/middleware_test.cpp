// The auth layers of the chain over the loopback server: which requests get
// the bearer token and the application headers, and the refresh-and-retry
// of a refused request, shared by concurrent callers.

#include <gtest/gtest.h>

#include "services/palvren_api/api_fixture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "services/palvren_api/middleware/auth_inject.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::services::palvren_api {
namespace {

using palvren::testing::ApiApp;
using palvren::testing::ApiAppOptions;
using palvren::testing::Request;
using palvren::testing::Response;

// Client and request are taken by value: a coroutine keeps its parameters in its own frame, so a
// spawned send does not depend on variables of the code that started it.
rt::Task<http::HttpResult> send(http::ClientWithMiddleware client, http::HttpRequest request) {
  auto task = client.execute(std::move(request));
  co_return co_await std::move(task);
}

// All requests are spawned before the first is joined, so they can be under way together, while
// the statuses still come back in the order of the urls. A failed join and a transport failure
// both become -1, which no expected status equals.
rt::Task<std::vector<int>> send_all(http::ClientWithMiddleware client, std::vector<std::string> urls) {
  std::vector<rt::JoinHandle<http::HttpResult>> handles;
  for (auto& url : urls) handles.push_back(rt::spawn(send(client, http::HttpRequest::get(url))));
  std::vector<int> statuses;
  for (auto& h : handles) {
    auto r = co_await h.join();
    statuses.push_back(r && *r ? (**r).status : -1);
  }
  co_return statuses;
}

// The server's log is cleared first, so that only_request() looks at this exchange alone. With
// redirects, the path picks the hop whose headers are wanted. EXPECT is used because the ASSERT
// macros do not compile in a function that returns a value.
Request ask(ApiApp& app, http::HttpRequest request, std::string_view path) {
  app.server().clear_requests();
  auto reply = app.run(send(app.client().client(), std::move(request)));
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().display());
  return app.only_request(path);
}

TEST(AuthInject, TokenAndAppHeadersOnlyOnHttpsApiHosts) {
  shell::WindowConfig main;
  main.label = "main";
  main.url = "/meetings/42";
  ApiApp app(ApiAppOptions{.windows = {main}});
  app.server().on("*", "/x", Response::json("{}"));
  app.auth().set_tokens(auth::AuthTokens{"acc", "ref"}, app.auth().sign_in_generation());
  app.auth().set_current_user(palvren::testing::make_user("u1"));

  struct Case {
    std::string url;
    bool injected;
  };
  // The rule takes the scheme and the whole host. Port 8443 and upper case make no difference, but
  // plain http, a longer name that ends elsewhere and the sibling host recordings get nothing. The
  // check of the stored api_host is stricter and refuses that port.
  const std::vector<Case> cases = {
      {"https://api.palvren.example/x", true},
      {"https://API.palvren.example/x", true},  // hosts compare in lower case
      {"https://prod-eu-api.palvren.example/x", true},
      {"https://api.palvren.example:8443/x", true},  // only the host counts
      {"http://api.palvren.example/x", false},       // never in the clear
      {"https://prod-eu1-api.palvren.example/x", false},
      {"https://api.palvren.example.evil.example/x", false},
      {"https://recordings.palvren.example/x", false},
      {"https://bucket.s3.example/x", false},
  };
  for (const auto& c : cases) {
    const Request r = ask(app, http::HttpRequest::get(c.url), "/x");
    EXPECT_EQ(r.header("authorization"), c.injected ? "Bearer acc" : "") << c.url;
    EXPECT_EQ(r.headers.contains("x-palvren-app-info"), c.injected) << c.url;
    EXPECT_EQ(r.header("x-palvren-app-user-id"), c.injected ? "u1" : "") << c.url;
    EXPECT_EQ(r.header("x-palvren-app-location"), c.injected ? "palvren://app/meetings/42" : "") << c.url;
  }
}

// A backend request redirected to another origin reaches it without the
// token and without any header that names the user or the device; the
// same origin's hop keeps them.
TEST(AuthInject, ARedirectToAnotherOriginCarriesNoHeaderThatNamesTheUserOrDevice) {
  shell::WindowConfig main;
  main.label = "main";
  main.url = "/meetings/42";
  ApiApp app(ApiAppOptions{.windows = {main}});
  std::string elsewhere = app.server().url("/land");
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  app.server().on("*", "/away", Response::status_only(307).with_header("Location", elsewhere));
  // A relative Location keeps scheme, host and port, which makes this hop a same-origin one.
  app.server().on("*", "/near", Response::status_only(302).with_header("Location", "/land"));
  app.server().on("*", "/land", Response::json("{}"));
  app.auth().set_tokens(auth::AuthTokens{"acc", "ref"}, app.auth().sign_in_generation());
  app.auth().set_current_user(palvren::testing::make_user("u1"));
  for (const auto& [path, kept] : {std::pair{"/away", false}, std::pair{"/near", true}}) {
    SCOPED_TRACE(path);
    // Both requests start at the API host, so the headers are put on for the first hop in either
    // case; what is read here is the second hop, at /land.
    const Request r = ask(app, http::HttpRequest::get(std::string("https://api.palvren.example") + path), "/land");
    EXPECT_EQ(r.header("authorization"), kept ? "Bearer acc" : "");
    EXPECT_EQ(r.headers.contains("x-palvren-app-info"), kept);
    EXPECT_EQ(r.header("x-palvren-app-user-id"), kept ? "u1" : "");
    EXPECT_EQ(r.header("x-palvren-app-location"), kept ? "palvren://app/meetings/42" : "");
  }
}

TEST(AuthInject, TheHostIsMatchedAsWritten) {
  struct Case {
    const char* url;
    bool injected;
  };
  const Case cases[] = {
      {"https://api.palvren.example/p", true},
      {"HTTPS://Api.Palvren.Example/p?q=1", true},
      {"https://api.palvren.example%2Fx.evil.example/p", false},
      {"https://api.palvren.example%2fx.evil.example/p", false},
      {"https://api%2Epalvren.example/p", false},
      {"https://%61pi.palvren.example/p", false},
      {"https://api.palvren.example@evil.example/p", false},
      {"https://api.palvren.example%40evil.example/p", false},
      {"https://user:pw@api.palvren.example/p", true},  // the host itself is ours
      {"https://evil.example/api.palvren.example", false},
      {"https:api.palvren.example/p", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_inject_auth_for_url(c.url), c.injected) << c.url;
}

TEST(AuthInject, CallerAuthorizationAndSignedOut) {
  ApiApp app;
  app.server().on("*", "/x", Response::json("{}"));

  auto own = http::HttpRequest::get("https://api.palvren.example/x");
  own.headers.set("authorization", "Bearer page");
  const Request mine = ask(app, std::move(own), "/x");
  EXPECT_EQ(mine.header("authorization"), "Bearer page");
  EXPECT_FALSE(mine.headers.contains("x-palvren-app-info"));  // nothing added at all

  // Being signed out drops the token and the user id but not the app info header, which describes
  // the app and not a user.
  const Request signed_out = ask(app, http::HttpRequest::get("https://api.palvren.example/x"), "/x");
  EXPECT_FALSE(signed_out.headers.contains("authorization"));
  EXPECT_EQ(signed_out.header("x-palvren-app-info"), "@app/desktop:v1.44.0");
  EXPECT_FALSE(signed_out.headers.contains("x-palvren-app-user-id"));

  // A line break cannot stand in a header value, so the token is left out and the request still
  // goes out with the app info.
  app.auth().set_tokens(auth::AuthTokens{"bad\ntoken", "ref"}, app.auth().sign_in_generation());
  const Request broken = ask(app, http::HttpRequest::get("https://api.palvren.example/x"), "/x");
  EXPECT_FALSE(broken.headers.contains("authorization"));
  EXPECT_TRUE(broken.headers.contains("x-palvren-app-info"));
}

// The token endpoint of the shared refresh, answering with a new pair.
void serve_refresh(ApiApp& app, std::string access, std::string refresh) {
  // The new pair travels in two separate Set-Cookie headers and no body is given, so the refresh
  // has to read the cookies.
  Response reply = Response::status_only(200);
  reply.headers.add("Set-Cookie", "access_token=" + access + "; Path=/; HttpOnly");
  reply.headers.add("Set-Cookie", "refresh_token=" + refresh + "; Path=/");
  app.server().on("POST", "/users/me/token/v2", reply);
}

// 401 for the old token, 200 for the new one.
void serve_protected(ApiApp& app, std::string path, std::string good_bearer) {
  // The handler outlives this function, so it holds its own copy of the expected header value. It
  // goes by the request's token and not by a count, so it can answer any number of requests in any
  // order.
  app.server().on("*", std::move(path), [good_bearer](const Request& r) {
    return r.header("authorization") == good_bearer ? Response::json(R"({"ok":true})") : Response::status_only(401);
  });
}

// Holds back the 401 replies until `n` have come, then lets all go at once:
// every request then meets the refusal together.
class GatherRefusals final : public http::Middleware {
 public:
  // n has to match the number of requests that will be refused: with fewer refusals, the waiting
  // ones are not woken.
  explicit GatherRefusals(std::size_t n) : n_(n) {}
  rt::Task<http::HttpResult> handle(http::HttpRequest request, http::Extensions extensions, http::Next next) override {
    auto task = next.run(std::move(request), std::move(extensions));
    auto result = co_await std::move(task);
    // Once n refusals have been seen the gate is open, and later 401s pass straight through. Other
    // replies and transport failures are not held at all.
    if (result && result->status == 401 && seen_ < n_) {
      // The n-th refusal wakes the others and goes on without waiting itself: with n = 10, nine
      // wait and the tenth releases them.
      if (++seen_ == n_) {
        all_.notify_waiters();
      } else {
        co_await all_.notified();
      }
    }
    co_return result;
  }

 private:
  std::size_t n_;
  std::size_t seen_ = 0;
  rt::Notify all_;
};

TEST(AuthRetry, ConcurrentRefusalsShareOneRefresh) {
  ApiApp app;
  app.auth().set_tokens(auth::AuthTokens{"old", "r1"}, app.auth().sign_in_generation());
  serve_refresh(app, "new", "r2");
  serve_protected(app, "/p", "Bearer new");

  // auto makes a copy of the app's layer list, so the extra layer belongs to this client alone. It
  // comes last, inside the auth layers, and so holds a 401 back before the retry sees it.
  auto layers = app.app().state<shell::plugins::http::HttpPluginState>()->layers();
  layers.push_back(std::make_shared<GatherRefusals>(10));
  http::ClientWithMiddleware client(http::palvren_http_client(), layers);
  std::vector<std::string> urls(10, "https://api.palvren.example/p");
  auto statuses = app.run(send_all(client, urls));
  EXPECT_EQ(statuses, std::vector<int>(10, 200));
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 1u);
  // Ten first attempts with "old" and ten retries with "new" make 20, against a single refresh for
  // all of them.
  EXPECT_EQ(app.server().request_count("/p"), 20u);
  const Request refresh = app.only_request("/users/me/token/v2");
  EXPECT_EQ(refresh.header("authorization"), "Bearer r1");
  EXPECT_FALSE(refresh.headers.contains("x-palvren-app-location"));
  EXPECT_EQ(app.auth().get_access_token(), "new");
  EXPECT_EQ(app.auth().get_refresh_token(), "r2");
}

TEST(AuthRetry, RetryCarriesTheSameBodyAndTheNewToken) {
  ApiApp app;
  app.auth().set_tokens(auth::AuthTokens{"old", "r1"}, app.auth().sign_in_generation());
  serve_refresh(app, "new", "r2");
  serve_protected(app, "/p", "Bearer new");

  // A body held as bytes can be sent twice, which the retry needs. The caller's own header draws a
  // 401 from serve_protected, as it is not "Bearer new".
  auto post = http::HttpRequest::post("https://api.palvren.example/p", http::HttpBody::bytes(R"({"a":1})"));
  post.headers.set("authorization", "Bearer caller");  // replaced on the retry
  auto reply = app.run(send(app.client().client(), std::move(post)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto attempts = app.server().requests_to("/p");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].header("authorization"), "Bearer caller");
  EXPECT_EQ(attempts[1].header("authorization"), "Bearer new");
  EXPECT_EQ(attempts[1].body, R"({"a":1})");
}

// A body that can be read once: the first read hands over the two bytes announced by length(),
// later reads return 0, and nothing here rewinds it. A second attempt would have no bytes left to
// send.
class OneShotSource final : public http::BodySource {
 public:
  std::uint64_t length() const override { return 2; }
  tl::expected<std::size_t, std::string> read(char* out, std::size_t max) override {
    if (done_ || max < 2) return 0;
    done_ = true;
    out[0] = 'h';
    out[1] = 'i';
    return 2;
  }

 private:
  bool done_ = false;
};

TEST(AuthRetry, RefusalsThatAreNotRetried) {
  ApiApp app;
  app.auth().set_tokens(auth::AuthTokens{"old", "r1"}, app.auth().sign_in_generation());
  // The refresh would succeed if asked, so the zero count below shows that it was not tried, not
  // that it failed.
  serve_refresh(app, "new", "r2");
  app.server().on("*", "/p", Response::status_only(401));

  // A streamed body cannot be sent again.
  auto upload = http::HttpRequest::post("https://api.palvren.example/p",
                                        http::HttpBody::stream(std::make_shared<OneShotSource>()));
  auto streamed = app.run(send(app.client().client(), std::move(upload)));
  EXPECT_EQ(streamed->status, 401);
  // Another host's 401 is its own business.
  auto other = app.run(send(app.client().client(), http::HttpRequest::get("https://bucket.s3.example/p")));
  EXPECT_EQ(other->status, 401);
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 0u);
  // The upload and the request to the other host made one attempt each. The last request adds two
  // more, which gives the 4 below.
  EXPECT_EQ(app.server().request_count("/p"), 2u);

  // The retry's own 401 goes to the caller: one refresh, two attempts.
  auto again = app.run(send(app.client().client(), http::HttpRequest::get("https://api.palvren.example/p")));
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 1u);
  EXPECT_EQ(app.server().request_count("/p"), 4u);
}

TEST(AuthRetry, DeferredWhileNotFullyAwake) {
  ApiApp app(ApiAppOptions{.not_fully_awake = "Unattended"});
  app.auth().set_tokens(auth::AuthTokens{"old", "r1"}, app.auth().sign_in_generation());
  serve_refresh(app, "new", "r2");
  app.server().on("*", "/p", Response::status_only(401));
  auto reply = app.run(send(app.client().client(), http::HttpRequest::get("https://api.palvren.example/p")));
  // While the power state defers the refresh there is no retry either: the caller gets the first
  // 401, and /p was asked once.
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 0u);
  EXPECT_EQ(app.server().request_count("/p"), 1u);
  EXPECT_TRUE(app.logs().contains("attempt_auth_refresh: deferring v2 refresh; power state = Unattended"));
}

TEST(AuthRetry, AccessTokenRefreshWithoutSharing) {
  ApiApp app(ApiAppOptions{.shared_refresh = false});
  app.auth().set_tokens(auth::AuthTokens{"old", "r1"}, app.auth().sign_in_generation());
  // Without sharing, the refresh goes to /users/me/token and not to the v2 address. Its first
  // reply sets an access_token alone, which is why r1 stays; the second serves the refusal further
  // down.
  app.server().on_sequence("POST", "/users/me/token",
                           {Response::status_only(200).with_header("Set-Cookie", "access_token=new"),
                            Response::status_only(401)});
  serve_protected(app, "/p", "Bearer new");

  auto ok = app.run(send(app.client().client(), http::HttpRequest::get("https://api.palvren.example/p")));
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(app.auth().get_refresh_token(), "r1");  // unchanged

  // The token endpoint refuses: signed out in memory, the first 401 returns.
  app.auth().set_tokens(auth::AuthTokens{"stale", "r1"}, app.auth().sign_in_generation());
  // "stale" is not the token serve_protected accepts, so this request starts another refresh, and
  // that one takes the scripted 401.
  auto refused = app.run(send(app.client().client(), http::HttpRequest::get("https://api.palvren.example/p")));
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(app.auth().get_auth_state().is_authenticated);
  EXPECT_TRUE(app.logs().contains("on_unauthorized: Failed to refresh auth tokens: Unauthorized"));
  EXPECT_TRUE(app.logs().contains("on_unauthorized: No new_access_token found"));
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 0u);
}

TEST(AuthRetry, FailedRefreshRetriesWithTheTokenInMemory) {
  ApiApp app;
  app.auth().set_tokens(auth::AuthTokens{"old", "r1"}, app.auth().sign_in_generation());
  // The connection breaks, so there is no verdict on the refresh token. In contrast to the refusal
  // in the test above, the user stays signed in and the request is still retried, with the "old"
  // token in memory.
  app.server().on("POST", "/users/me/token/v2", Response::dropped());
  app.server().on("*", "/p", Response::status_only(401));
  auto reply = app.run(send(app.client().client(), http::HttpRequest::get("https://api.palvren.example/p")));
  EXPECT_EQ(reply->status, 401);
  EXPECT_TRUE(app.logs().contains("on_unauthorized: Failed to refresh auth tokens: NoApiStatusProvided"));
  auto attempts = app.server().requests_to("/p");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[1].header("authorization"), "Bearer old");
  EXPECT_TRUE(app.auth().get_auth_state().is_authenticated);
}

TEST(ApiChain, CountsEveryAttemptThatGotAReply) {
  ApiApp app;
  app.server().on_sequence("GET", "/c", {Response::status_only(503), Response::json("{}")});
  // The bucket host gets no auth headers, which would otherwise enter the exact byte count below.
  auto reply = app.run(send(app.client().client(), http::HttpRequest::get("https://bucket.s3.example/c")));
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(app.server().request_count("/c"), 2u);
  // "GET /c HTTP/1.1\r\n" and the closing CR LF, twice: the loopback
  // redirect is inside the counting layer, so its header is not counted.
  EXPECT_EQ(app.bytes().bytes_sent(), 2u * (17u + 2u));
  // The two status lines alone come to 51 bytes. The check asks for more than that and not for an
  // exact size, since the replies may carry headers as well.
  EXPECT_GT(app.bytes().bytes_received(), std::string("HTTP/1.1 503 Service Unavailable\r\nHTTP/1.1 200 OK\r\n").size());
  EXPECT_TRUE(app.logs().contains("[RetryBackoffMiddleware] retrying GET https://bucket.s3.example/c after status=503"));
}

// A page's fetch, as the web interface sends it through the HTTP plugin:
// the reply status, or the command's error text.
rt::Task<tl::expected<int, std::string>> page_fetch(shell::App app, std::string url) {
  // A page fetch takes two commands: the first returns a rid, and the second sends the request
  // behind that rid and yields the reply. A failure of either ends the coroutine with the
  // command's error text, while an HTTP status such as 401 is a reply and no failure.
  shell::InvokeRequest start;
  start.command = "plugin:http|fetch";
  start.args = {{"clientConfig", {{"method", "GET"}, {"url", std::move(url)}, {"headers", nlohmann::json::array()}}}};
  auto started = app.invoke(std::move(start));
  auto rid = co_await std::move(started);
  if (!rid) co_return tl::unexpected(rid.error().text());
  shell::InvokeRequest send_request;
  send_request.command = "plugin:http|fetch_send";
  send_request.args = {{"rid", *rid}};
  auto sent = app.invoke(std::move(send_request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return tl::unexpected(reply.error().text());
  co_return reply->at("status").get<int>();
}

TEST(ApiChain, PageFetchWearsTheSameChain) {
  ApiApp app;
  app.auth().set_tokens(auth::AuthTokens{"old", "ref"}, app.auth().sign_in_generation());
  serve_refresh(app, "new", "ref2");
  serve_protected(app, "/meetings", "Bearer new");
  // This route refuses whatever it is sent, so an unwanted refresh on its behalf would show in the
  // token count at the end, which stays at 1.
  app.server().on("GET", "/elsewhere", Response::status_only(401));

  // The API host: bearer token and application headers, one refresh on the
  // 401 and the retry with the new token.
  auto api = app.run(page_fetch(app.app(), "https://api.palvren.example/meetings"));
  ASSERT_TRUE(api) << api.error();
  EXPECT_EQ(*api, 200);
  auto attempts = app.server().requests_to("/meetings");
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].header("authorization"), "Bearer old");
  EXPECT_EQ(attempts[1].header("authorization"), "Bearer new");
  EXPECT_EQ(attempts[1].header("x-palvren-app-info"), "@app/desktop:v1.44.0");
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 1u);

  // Any other host: nothing added, and its 401 is handed back untouched.
  auto other = app.run(page_fetch(app.app(), "https://calendar.example/elsewhere"));
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, 401);
  const Request r = app.only_request("/elsewhere");
  EXPECT_FALSE(r.headers.contains("authorization"));
  EXPECT_FALSE(r.headers.contains("x-palvren-app-info"));
  EXPECT_EQ(app.server().request_count("/users/me/token/v2"), 1u);
  EXPECT_GT(app.bytes().bytes_sent(), 0u);
}

}  // namespace
}  // namespace palvren::services::palvren_api
