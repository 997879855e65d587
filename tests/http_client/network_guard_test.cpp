// The network guard of test builds: which hosts count as loopback, the
// allowed test names, and the client refusing any other host before it
// looks the name up, also when a redirect points elsewhere.

#include <gtest/gtest.h>

#include "http_client/client.hpp"
#include "http_client/drive.hpp"
#include "http_client/network_guard.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_switches.hpp"

namespace palvren::http {
namespace {

using palvren::testing::EnvVar;
using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using Kind = HttpError::Kind;

// One host as it may be written in a URL or setting, with the verdict expected of
// is_loopback_host.
struct HostCase {
  const char* host;
  bool loopback;
};

TEST(NetworkGuard, LoopbackHosts) {
  const HostCase cases[] = {
      {"127.0.0.1", true},         {"127.8.9.10", true},      {"::1", true},
      {"[::1]", true},             {"::ffff:127.0.0.1", true}, {"localhost", true},
      {"LOCALHOST", true},         {"localhost.", true},      {"api.localhost", true},
      {"128.0.0.1", false},        {"10.0.0.1", false},       {"0.0.0.0", false},
      {"::2", false},              {"::ffff:10.0.0.1", false}, {"localhost.example", false},
      {"127.0.0.1.example", false}, {"api.palvren.example", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(NetworkGuard, RefusesEveryOtherHostUnlessItIsAnAllowedTestName) {
  PALVREN_SKIP_WITHOUT_TEST_SWITCHES();
  EnvVar on("PALVREN_TEST_NETWORK_GUARD", "1");
  // The blank after the comma and the capitals are deliberate: "gate.example.test" must still
  // match below, so entries are trimmed and compared without regard to case.
  EnvVar names("PALVREN_TEST_ALLOWED_HOSTS", "api.palvren.test, Gate.Example.test");
  ASSERT_TRUE(network_guard_active());
  EXPECT_EQ(network_guard_refusal("127.0.0.1"), std::nullopt);
  EXPECT_EQ(network_guard_refusal("api.palvren.test"), std::nullopt);
  EXPECT_EQ(network_guard_refusal("gate.example.test"), std::nullopt);
  EXPECT_EQ(network_guard_refusal("errors.palvren.example"),
            "the test network guard refused host `errors.palvren.example`: not loopback or an allowed test name");
  // An allowed "api.palvren.test" does not open its parent domain.
  EXPECT_NE(network_guard_refusal("palvren.test"), std::nullopt);

  // Redirect targets: relative ones stay on the host already allowed.
  EXPECT_EQ(network_guard_refusal_for_location("/next?x=1"), std::nullopt);
  EXPECT_EQ(network_guard_refusal_for_location("next"), std::nullopt);
  // An absolute target is judged by its host alone; the port and path play no part.
  EXPECT_EQ(network_guard_refusal_for_location("https://127.0.0.1:9/x"), std::nullopt);
  EXPECT_NE(network_guard_refusal_for_location("https://elsewhere.example/x"), std::nullopt);
  // A target starting with "//" has no scheme but does name a new host, so it must not pass as a
  // relative path.
  EXPECT_NE(network_guard_refusal_for_location("//elsewhere.example/x"), std::nullopt);
}

TEST(NetworkGuard, SwitchedOffNothingIsRefused) {
  // Unset explicitly, since the environment the tests run in may have the guard switched on.
  EnvVar off = EnvVar::unset("PALVREN_TEST_NETWORK_GUARD");
  EXPECT_FALSE(network_guard_active());
  EXPECT_EQ(network_guard_refusal("errors.palvren.example"), std::nullopt);
  EXPECT_EQ(network_guard_refusal_for_location("https://elsewhere.example/x"), std::nullopt);
}

TEST(NetworkGuard, TheClientRefusesOutsideHostsBeforeAnyLookUpAndOutsideRedirects) {
  PALVREN_SKIP_WITHOUT_TEST_SWITCHES();
  EnvVar on("PALVREN_TEST_NETWORK_GUARD", "1");
  palvren::testing::TestRuntime rt;
  LoopbackServer server;
  server.on("GET", "/away", Response::status_only(302).with_header("Location", "https://elsewhere.example/x"));
  server.on("GET", "/near", Response::status_only(302).with_header("Location", "/here"));
  server.on("GET", "/here", Response::text("here"));
  server.start();
  HttpClientOptions options;
  // Without the server's CA the handshake would fail, and the redirect cases would end in a TLS
  // error before any redirect was seen.
  options.tls.extra_ca_file = server.ca_file();
  auto client = HttpClient::create(options).value();
  auto send = [&](std::string url) { return palvren::testing::drive(rt, client.send(HttpRequest::get(std::move(url)))); };

  // A name that does not resolve anywhere: the guard's answer, not the
  // resolver's, shows that no look-up was tried.
  for (const char* url : {"https://errors.palvren.example/api/0/envelope/", "http://no-such-host.invalid:1/"}) {
    auto refused = send(url);
    ASSERT_FALSE(refused) << url;
    // A host refused at the outset is reported as Connect; one refused as a redirect target,
    // further down, is reported as Redirect.
    EXPECT_EQ(refused.error().kind, Kind::Connect) << url;
    EXPECT_NE(refused.error().message.find("the test network guard refused host"), std::string::npos)
        << refused.error().display();
  }

  auto away = send(server.url("/away"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, Kind::Redirect);
  EXPECT_NE(away.error().message.find("`elsewhere.example`"), std::string::npos) << away.error().display();

  // The relative Location stays on the loopback server, so the client follows it and the body
  // comes from "/here".
  auto near = send(server.url("/near"));
  ASSERT_TRUE(near) << near.error().display();
  EXPECT_EQ(near->body, "here");
  // The request for "/away" itself did go out; it was the following step that was refused.
  EXPECT_EQ(server.requests_to("/away").size(), 1u);
}

// The name hook: host:port pairs sent to a loopback port, with the
// certificate still checked against the name asked for.
TEST(NetworkGuard, ConnectToMapsNamesToLoopbackPorts) {
  PALVREN_SKIP_WITHOUT_TEST_SWITCHES();
  EnvVar on("PALVREN_TEST_NETWORK_GUARD", "1");
  LoopbackServer server;
  server.on("GET", "/here", Response::text("here"));
  server.start();
  // Takes the port from the server's address in two steps: for a URL ending in ":4433/", the text
  // after the last colon is "4433/", and the next line cuts it at the slash to leave "4433".
  const std::string port = server.url("/").substr(server.url("/").rfind(':') + 1, std::string::npos);
  const std::string loopback_port = port.substr(0, port.find('/'));
  // Two usable entries, then one whose target is not loopback and one without the "=" form. The
  // last two must be ignored without spoiling the entries before them.
  EnvVar map("PALVREN_TEST_CONNECT_TO", "localhost:1=127.0.0.1:" + loopback_port + ",api.palvren.example:443=127.0.0.1:" +
                                            loopback_port + ",bad.example:443=10.0.0.1:443,broken");
  struct Row {
    const char* host;
    std::uint16_t port;
    bool mapped;
  };
  // The key is host and port together: localhost:1 is mapped in either case of letters,
  // localhost:2 is not.
  for (const Row& row : {Row{"localhost", 1, true}, Row{"LOCALHOST", 1, true}, Row{"localhost", 2, false},
                         Row{"api.palvren.example", 443, true}, Row{"bad.example", 443, false},
                         Row{"broken", 443, false}}) {
    auto target = test_connect_to(row.host, row.port);
    EXPECT_EQ(target.has_value(), row.mapped) << row.host << ":" << row.port;
    if (target) {
      EXPECT_EQ(target->host, "127.0.0.1");
    }
  }
  // Being in the map is enough to pass the guard, with no entry in the allowed names set here.
  // "bad.example" stays refused because its entry was not accepted.
  EXPECT_EQ(network_guard_refusal("api.palvren.example"), std::nullopt);
  EXPECT_NE(network_guard_refusal("bad.example"), std::nullopt);

  palvren::testing::TestRuntime rt;
  HttpClientOptions options;
  options.tls.extra_ca_file = server.ca_file();
  auto client = HttpClient::create(options).value();
  auto send = [&](std::string url) { return palvren::testing::drive(rt, client.send(HttpRequest::get(std::move(url)))); };
  // The URL says port 1, yet the answer is the loopback server's, which shows that the connection
  // followed the map. The certificate check passes because the name asked for is localhost.
  auto mapped = send("https://localhost:1/here");
  ASSERT_TRUE(mapped) << mapped.error().display();
  EXPECT_EQ(mapped->body, "here");
  // The server's certificate names only localhost: the mapped real name
  // fails the TLS check rather than reaching the server unchecked.
  auto unchecked = send("https://api.palvren.example/here");
  ASSERT_FALSE(unchecked);
  // The failure must come from a later stage than the guard, which lets this mapped name through.
  EXPECT_EQ(unchecked.error().message.find("the test network guard refused"), std::string::npos);
  // The one request is the localhost one; the failed handshake delivered none.
  EXPECT_EQ(server.requests_to("/here").size(), 1u);
}

// Without outside names only loopback and the mapped names pass; the list
// of allowed test names no longer counts, and the refusal says what is
// missing from the map.
TEST(NetworkGuard, NoOutsideNamesLeavesOnlyLoopbackAndTheMap) {
  PALVREN_SKIP_WITHOUT_TEST_SWITCHES();
  EnvVar on("PALVREN_TEST_NETWORK_GUARD", "1");
  // Nothing needs to listen on port 4000: this test only asks the guard for its verdict and sends
  // no request.
  EnvVar map("PALVREN_TEST_CONNECT_TO", "api.palvren.example:443=127.0.0.1:4000");
  EnvVar allowed("PALVREN_TEST_ALLOWED_HOSTS", "named.test");
  // Checked before the strict switch is set, so that the refusal of the same name below can only
  // be due to that switch.
  EXPECT_EQ(network_guard_refusal("named.test"), std::nullopt);
  EnvVar strict("PALVREN_TEST_NO_OUTSIDE_NAMES", "1");
  EXPECT_EQ(network_guard_refusal("api.palvren.example"), std::nullopt);
  EXPECT_EQ(network_guard_refusal("127.0.0.1"), std::nullopt);
  // One name is on the allowed list and the other is on no list; under the strict switch both get
  // the same refusal.
  for (const char* host : {"named.test", "metrics.palvren.example"}) {
    auto refusal = network_guard_refusal(host);
    ASSERT_TRUE(refusal) << host;
    // This wording differs from the ordinary "not loopback or an allowed test name" refusal, so
    // the check also shows which rule applied.
    EXPECT_NE(refusal->find("has no entry in PALVREN_TEST_CONNECT_TO"), std::string::npos) << *refusal;
  }
}

}  // namespace
}  // namespace palvren::http
