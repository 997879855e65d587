// The "http" plugin: the middleware registry with snapshot-at-build
// semantics, the pages' fetch through the chain, and its URL scope.

#include "shell/plugins/http/plugin.hpp"

#include <gtest/gtest.h>

#include "shell/builder.hpp"
#include "shell/plugins/http/scope.hpp"
#include "support/loopback_server.hpp"

namespace palvren::shell::plugins::http {
namespace {

namespace ph = palvren::http;
using nlohmann::json;
using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using namespace std::chrono_literals;

// Answers every check with the current content of an Access object shared with the fixture. A test
// can therefore change the scope between two calls without building a new application.
class FixedAuthority final : public CommandAuthority {
 public:
  explicit FixedAuthority(std::shared_ptr<Access> access) : access_(std::move(access)) {}
  // Returns a copy, so a change made later does not affect a check already answered.
  tl::expected<Access, std::string> check(const InvokeRequest&) const override { return *access_; }

 private:
  std::shared_ptr<Access> access_;
};

// Sets "x-layer" to its name appended to what an outer layer wrote.
class Stamp final : public ph::Middleware {
 public:
  explicit Stamp(std::string name) : name_(std::move(name)) {}
  rt::Task<ph::HttpResult> handle(ph::HttpRequest request, ph::Extensions extensions, ph::Next next) override {
    // Has to happen before the request is moved into the next layer. With "A" outside "B", the
    // field grows from "" to "A" to "AB".
    request.headers.set("x-layer", request.headers.get("x-layer").value_or("") + name_);
    auto task = next.run(std::move(request), std::move(extensions));
    auto result = co_await std::move(task);
    co_return result;
  }

 private:
  std::string name_;
};

// Runs a real application with the http plugin against a local TLS server. The tests steer the
// scope through access and make their calls without a window or origin, which FixedAuthority does
// not look at.
class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start();
    ph::HttpClientOptions options;
    // Makes the client accept the local server's certificate; without it the https calls here
    // would fail in the handshake.
    options.tls.extra_ca_file = server.ca_file();
    ShellOptions shell_options;
    shell_options.home = "/home/tester";
    shell_options.runtime.worker_threads = 1;
    Context context;
    context.authority = std::make_shared<FixedAuthority>(access);
    auto built = Builder(std::move(shell_options)).context(std::move(context)).plugin(make_plugin(options)).build();
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(built.has_value()) << built.error();
    application.emplace(std::move(*built));
    allow("https://127.0.0.1:*/*");
  }

  App app() const { return application->handle(); }
  // Replaces the whole allow list with one pattern and leaves the deny list as it is.
  void allow(std::string pattern) { access->command.allow = {json{{"url", std::move(pattern)}}}; }

  CommandResult call(const std::string& command, json args) {
    InvokeRequest request;
    request.command = "plugin:http|" + command;
    request.args = std::move(args);
    return app().runtime().block_on(app().invoke(std::move(request)));
  }
  // Gives null after a failed call, so the test records the failure and carries on.
  json ok(const std::string& command, json args) {
    auto result = call(command, std::move(args));
    EXPECT_TRUE(result.has_value()) << command << ": " << result.error();
    return result ? json(*result) : json();
  }
  // The empty headers array is there for tests to replace or append to.
  json fetch_args(std::string url, std::string method = "GET") {
    return json{{"clientConfig", {{"method", std::move(method)}, {"url", std::move(url)}, {"headers", json::array()}}}};
  }

  LoopbackServer server;
  std::shared_ptr<Access> access = std::make_shared<Access>();
  // Declared last and so destroyed first: the application is gone before the server and the shared
  // access object.
  std::optional<Application> application;
};

TEST_F(HttpPluginTest, ClientsTakeTheLayersPresentWhenBuilt) {
  add_middleware_layer(app(), std::make_shared<Stamp>("A"));
  auto early = build_client_with_middleware(app(), ph::palvren_http_client());
  add_middleware_layer(app(), std::make_shared<Stamp>("B"));
  auto late = build_client_with_middleware(app(), ph::palvren_http_client());
  // The client built earlier keeps its single layer although a second was added since; layers are
  // taken when a client is built.
  EXPECT_EQ(early.layer_count(), 1u);
  EXPECT_EQ(late.layer_count(), 2u);

  // The page's fetch builds its client at the call: both layers, in order.
  server.on("GET", "/x", Response::text("ok"));
  auto rid = ok("fetch", fetch_args(server.url("/x")));
  ok("fetch_send", {{"rid", rid}});
  // The layer added first is the outermost, so its letter comes first.
  EXPECT_EQ(server.last_request()->header("x-layer"), "AB");
}

TEST_F(HttpPluginTest, FetchSendReadBody) {
  server.on("POST", "/echo", [](const palvren::testing::Request& r) {
    return Response::bytes(r.body, "application/octet-stream", 201).with_header("X-Seen", r.header("x-page"));
  });
  // The method is given in lower case on purpose; reaching the "POST" route shows that it was put
  // into capitals.
  json args = fetch_args(server.url("/echo"), "post");
  args["clientConfig"]["headers"] = json::array({json::array({"X-Page", "1"})});
  // A body can be given as an array of byte values. These three are not valid text, which decides
  // the encoding of the reply further down.
  args["clientConfig"]["data"] = json::array({0, 1, 255});
  auto rid = ok("fetch", args);
  ASSERT_TRUE(rid.is_number());

  auto reply = ok("fetch_send", {{"rid", rid}});
  EXPECT_EQ(reply["status"], 201);
  EXPECT_EQ(reply["statusText"], "Created");
  EXPECT_EQ(reply["url"], server.url("/echo"));
  bool seen = false;
  // The server wrote "X-Seen", but the page gets header names in lower case.
  for (const auto& h : reply["headers"]) seen = seen || (h[0] == "x-seen" && h[1] == "1");
  EXPECT_TRUE(seen) << reply["headers"].dump();

  // The bytes 00 01 FF split into the six-bit values 0, 0, 7 and 63, which are "AAH/" in base64.
  EXPECT_EQ(ok("fetch_read_body", {{"rid", reply["rid"]}}), (json{{"encoding", "base64"}, {"data", "AAH/"}}));
  // Reading the body uses up its id, and fetch_send used up the id of the request, so neither can
  // be used twice.
  EXPECT_EQ(call("fetch_read_body", {{"rid", reply["rid"]}}).error(), "invalid resource id");
  EXPECT_EQ(call("fetch_send", {{"rid", rid}}).error(), "invalid resource id");
  EXPECT_EQ(call("fetch_send", {{"rid", "x"}}).error(),
            "invalid args `rid` for command `fetch_send`: expected a resource id");
  // Both ids are released by now; a count above zero would mean that a finished exchange still
  // holds something.
  EXPECT_EQ(application->handle().state<HttpPluginState>()->resource_count(), 0u);

  // A body that is not wanted is released.
  auto rid2 = ok("fetch", fetch_args(server.url("/echo"), "POST"));
  auto reply2 = ok("fetch_send", {{"rid", rid2}});
  EXPECT_EQ(ok("fetch_cancel_body", {{"rid", reply2["rid"]}}), json(nullptr));
  EXPECT_EQ(application->handle().state<HttpPluginState>()->resource_count(), 0u);
}

TEST_F(HttpPluginTest, BodiesReachThePageAsTextOrBase64) {
  struct Case {
    std::string body;
    json reply;
  };
  // Valid UTF-8 travels as text and anything else as base64. The explicit lengths matter: without
  // the 5, the string holding a zero byte would end after "ab".
  const Case cases[] = {
      {"", {{"encoding", "text"}, {"data", ""}}},
      {"{\"a\":\"\u00e9\"}", {{"encoding", "text"}, {"data", "{\"a\":\"\u00e9\"}"}}},
      {"f", {{"encoding", "text"}, {"data", "f"}}},
      {std::string("\xff", 1), {{"encoding", "base64"}, {"data", "/w=="}}},
      {std::string("\xc3", 1), {{"encoding", "base64"}, {"data", "ww=="}}},          // cut UTF-8
      {std::string("\xed\xa0\x80", 3), {{"encoding", "base64"}, {"data", "7aCA"}}},  // a surrogate
      {std::string("ab\0c\x80", 5), {{"encoding", "base64"}, {"data", "YWIAY4A="}}},
  };
  for (const auto& c : cases) {
    // Registers the same path again for each case, so the new body takes the place of the last
    // one.
    server.on("GET", "/b", Response::bytes(c.body));
    auto rid = ok("fetch", fetch_args(server.url("/b")));
    auto reply = ok("fetch_send", {{"rid", rid}});
    EXPECT_EQ(ok("fetch_read_body", {{"rid", reply["rid"]}}), c.reply) << c.reply.dump();
  }
}

TEST_F(HttpPluginTest, APageFetchPast32MiBIsRefused) {
  // One byte past the limit: 32 shifted left by 20 is 33554432, the number named in the error.
  server.on("GET", "/big", Response::bytes(std::string((32u << 20) + 1, 'x')));
  auto rid = ok("fetch", fetch_args(server.url("/big")));
  auto sent = call("fetch_send", {{"rid", rid}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "response too large: the body exceeds the limit of 33554432 bytes");
  // A refused reply leaves no resource behind.
  EXPECT_EQ(application->handle().state<HttpPluginState>()->resource_count(), 0u);
}

TEST_F(HttpPluginTest, FetchCancelEndsTheRequest) {
  server.on("GET", "/stall", Response::text("late").with_delay(20s));
  auto rid = ok("fetch", fetch_args(server.url("/stall")));
  // The request goes out at fetch, not at fetch_send. Waiting for it here makes sure that the
  // cancel meets a request in flight.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(ok("fetch_cancel", {{"rid", rid}}), json(nullptr));
  const auto started = std::chrono::steady_clock::now();
  // The id is still known after the cancel, so the page learns "request canceled" and not "invalid
  // resource id".
  auto sent = call("fetch_send", {{"rid", rid}});
  // Well below the server's delay of 20 seconds, so passing means that the call did not sit out
  // the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "request canceled");
}

TEST_F(HttpPluginTest, FetchStaysInsideItsScope) {
  server.on("GET", "/x", Response::text("ok"));
  struct Case {
    std::vector<std::string> allow, deny;
    std::string url;
    bool allowed;
  };
  const auto url = server.url("/x");
  const Case cases[] = {
      {{}, {}, url, false},
      {{"https://*"}, {}, url, true},
      {{"https://127.0.0.1:*/*"}, {"https://127.0.0.1:*/x"}, url, false},
      {{"https://localhost:*/*"}, {}, url, false},
      {{"http://*"}, {}, url, false},
  };
  for (const auto& c : cases) {
    access->command.allow.clear();
    access->command.deny.clear();
    for (const auto& a : c.allow) access->command.allow.push_back(json{{"url", a}});
    for (const auto& d : c.deny) access->command.deny.push_back(json{{"url", d}});
    // The scope is checked in fetch itself, so a refused address gets no request id.
    auto result = call("fetch", fetch_args(c.url));
    EXPECT_EQ(result.has_value(), c.allowed) << (c.allow.empty() ? "<no allow>" : c.allow.front());
    if (!c.allowed) {
      EXPECT_EQ(result.error(), "url not allowed on the configured scope: " + c.url);
    }
  }
  // A wide scope, under which the checks below fail for other reasons than the allow list.
  access->command.allow = {json{{"url", "https://*"}}};
  EXPECT_EQ(call("fetch", fetch_args("file:///etc/passwd")).error(), "scheme file not supported");
  EXPECT_EQ(call("fetch", json{{"clientConfig", {{"url", 5}}}}).error(),
            "invalid args `clientConfig.url` for command `fetch`: expected a string");
  auto injected = fetch_args(url);
  // A line break inside a value would let it add a header of its own, here "X-B", so the fetch is
  // refused.
  injected["clientConfig"]["headers"] = json::array({json::array({"X-A", "1\r\nX-B: 2"})});
  EXPECT_FALSE(call("fetch", injected));
  // The allowed fetch runs on its own and may still be on its way, so its arrival is awaited
  // before counting.
  EXPECT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.request_count(), 1u);  // only the one allowed fetch went out
}

TEST_F(HttpPluginTest, EveryRedirectHopStaysInsideTheScopeAndOnHttps) {
  LoopbackServer::Options plain_options;
  // Gives a plain http server, the target of the downgrade case.
  plain_options.tls = false;
  LoopbackServer plain(plain_options);
  plain.start();
  plain.on("GET", "/local-secret", Response::text("loopback service"));
  server.on("GET", "/inside", Response::text("inside"));
  server.on("GET", "/outside", Response::text("outside"));
  auto redirect_to = [](std::string location) {
    return Response::status_only(302).with_header("Location", std::move(location));
  };
  server.on("GET", "/to-inside", redirect_to("/inside"));
  server.on("GET", "/to-outside", redirect_to("/outside"));
  server.on("GET", "/to-plain", redirect_to(plain.url("/local-secret")));
  allow("https://127.0.0.1:*/*");
  // Only the redirect target is denied. The first address stays allowed, so a refusal must come
  // from checking the hop.
  access->command.deny = {json{{"url", "https://127.0.0.1:*/outside"}}};

  struct Case {
    std::string path;
    std::string error;  // empty: the page reads the reply
  };
  const Case cases[] = {
      {"/to-inside", ""},
      {"/to-outside", "url not allowed on the configured scope: " + server.url("/outside")},
      {"/to-plain", "a redirect from https to " + plain.url("/local-secret") + " is not followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto rid = ok("fetch", fetch_args(server.url(c.path)));
    auto reply = call("fetch_send", {{"rid", rid}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      // The reply carries the address where the redirect ended, not the one the page asked for.
      EXPECT_EQ(json(*reply)["url"], server.url("/inside"));
      EXPECT_EQ(ok("fetch_read_body", {{"rid", json(*reply)["rid"]}})["data"], "inside");
    } else {
      ASSERT_FALSE(reply);
      // Searches within the text, so wording around the refusal does not matter.
      EXPECT_NE(reply.error().text().find(c.error), std::string::npos) << reply.error().text();
    }
  }
  // With the plain address in the scope, https still never leads there.
  access->command.allow = {json{{"url", "https://*"}}, json{{"url", "http://*"}}};
  access->command.deny.clear();
  auto rid = ok("fetch", fetch_args(server.url("/to-plain")));
  EXPECT_FALSE(call("fetch_send", {{"rid", rid}}));
  EXPECT_EQ(plain.request_count(), 0u);
  // The five are /to-inside, /inside, /to-outside and twice /to-plain.
  EXPECT_EQ(server.request_count(), 5u);  // the outside and plain hops never went out
}

// The fields that name the user or the device go only to the origin they
// were meant for; a hop to another host (here "localhost" instead of
// 127.0.0.1) loses them, while other fields go on.
TEST_F(HttpPluginTest, ARedirectToAnotherHostDropsEveryFieldNamingTheUserOrTheDevice) {
  LoopbackServer other;
  other.start();
  other.on("GET", "/landing", Response::text("landed"));
  other.on("POST", "/landing", Response::text("landed"));
  server.on("GET", "/landing", Response::text("landed"));
  server.on("POST", "/landing", Response::text("landed"));
  // Names the same machine by another host name, which is enough to count as a different origin.
  const std::string elsewhere = "https://localhost:" + std::to_string(other.port()) + "/landing";
  auto redirect = [](int status, std::string location) {
    return Response::status_only(status).with_header("Location", std::move(location));
  };
  server.on("GET", "/to-elsewhere", redirect(302, elsewhere));
  server.on("GET", "/to-here", redirect(302, "/landing"));
  server.on("POST", "/see-other", redirect(303, elsewhere));
  server.on("POST", "/temporary", redirect(307, "/landing"));
  // A 300 is not followed although it carries a Location; the page gets that reply itself.
  server.on("GET", "/choices", redirect(300, "/landing"));
  allow("https://*");

  const std::vector<std::pair<std::string, std::string>> identity = {
      {"X-Palvren-App-Info", "os=linux; device=d-1"}, {"X-Palvren-App-User-Id", "user-7"},
      {"X-Palvren-App-Location", "Europe/Zurich"},   {"Authorization", "Bearer secret-token"},
      {"Cookie", "session=s-1"}};
  struct Case {
    std::string method, path;
    LoopbackServer* lands_on;  // nullptr: the reply of the first hop is the page's
    std::string landed_method, landed_body;
    bool identity_kept;
  };
  // A 303 turns the POST into a GET and drops its body, while a 307 repeats the method and sends
  // "a=1" again. Whether the identity fields survive depends on the host, not on the status.
  const Case cases[] = {
      {"GET", "/to-elsewhere", &other, "GET", "", false},
      {"GET", "/to-here", &server, "GET", "", true},
      {"POST", "/see-other", &other, "GET", "", false},
      {"POST", "/temporary", &server, "POST", "a=1", true},
      {"GET", "/choices", nullptr, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Both servers start each case with an empty record, so the counts below belong to this case
    // alone.
    server.clear_requests();
    other.clear_requests();
    auto args = fetch_args(server.url(c.path), c.method);
    for (const auto& [name, value] : identity) args["clientConfig"]["headers"].push_back(json::array({name, value}));
    // A field that names nobody: it must arrive in every followed case, which shows that the
    // others are removed selectively.
    args["clientConfig"]["headers"].push_back(json::array({"X-Request-Kind", "page"}));
    if (c.method == "POST") args["clientConfig"]["data"] = "a=1";
    auto rid = ok("fetch", args);
    auto reply = call("fetch_send", {{"rid", rid}});
    ASSERT_TRUE(reply) << reply.error();
    if (!c.lands_on) {
      EXPECT_EQ(json(*reply)["status"], 300);
      EXPECT_EQ(server.requests().size(), 1u);
      // Nothing landed anywhere, so there is no second request to examine.
      continue;
    }
    EXPECT_EQ(json(*reply)["status"], 200);
    auto landed = c.lands_on->requests_to("/landing");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, c.landed_method);
    EXPECT_EQ(landed[0].body, c.landed_body);
    EXPECT_EQ(landed[0].header("X-Request-Kind"), "page");
    for (const auto& [name, value] : identity) {
      // A field that was not sent reads as an empty string, so one comparison covers both
      // outcomes.
      EXPECT_EQ(landed[0].header(name), c.identity_kept ? value : "") << name;
    }
  }
}

TEST(UrlScope, PatternsMatchPartByPart) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://*", "https://api.palvren.example/users/me?x=1", true},
      {"https://*", "http://api.palvren.example/", false},
      {"https://*.palvren.example/*", "https://api.palvren.example/a", true},
      {"https://*.palvren.example/*", "https://evil.test/.palvren.example/a", false},
      {"https://*.palvren.example", "https://api.palvren.example.evil.test/", false},
      {"https://api.palvren.example", "https://API.Palvren.Example/any/path", true},
      {"https://api.palvren.example", "https://api.palvren.example:8443/", false},
      {"https://api.palvren.example/public/*", "https://api.palvren.example/public/../admin", false},
      {"https://api.palvren.example/public/*", "https://api.palvren.example/public/a/b", true},
      {"https://api.palvren.example/*", "https://user@evil.test/", false},
      {"https://[::1]:*/*", "https://[::1]:8080/x", true},
      {"not a pattern", "https://a/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " " << c.url;
  // The second star has to run past the first "b" it could stop at, or the final "c" is never
  // reached.
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
  // The pattern must cover the whole text; here " c" is left over after the "b".
  EXPECT_FALSE(glob_match("a*b", "ab c"));
  EXPECT_TRUE(glob_match("*", ""));
}

}  // namespace
}  // namespace palvren::shell::plugins::http
