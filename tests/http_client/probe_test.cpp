// The connectivity probe's transport against the loopback server, as the
// server sees it: one HEAD request per connection, any status an answer,
// one TLS context for every probe on the standard roots and the session of
// one handshake resumed by the next; failures as errors. Its own program:
// the test CA is added to the standard roots here, for the whole process.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "http_client/drive.hpp"
#include "http_client/probe.hpp"
#include "runtime/time.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "support/test_certificates.hpp"

// g++ 12 mistakes Asio's coroutine frame allocator for a mismatched
// new/delete pair where one coroutine's call of another is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace palvren::http {
namespace {

using namespace std::chrono_literals;
using palvren::testing::EnvVar;
using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using palvren::testing::TestCertificates;

class ConnectivityProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_extra_ca_for_testing(TestCertificates::shared()->ca_pem()); }

  tl::expected<int, HttpError> probe(std::string url, HttpClientOptions options = palvren_http_client_builder().options()) {
    return palvren::testing::drive(rt, head_probe(std::move(url), std::move(options)));
  }

  palvren::testing::TestRuntime rt;
};

TEST_F(ConnectivityProbe, AnyStatusIsTheAnswerOfAHeadRequestOnAConnectionOfItsOwn) {
  LoopbackServer server;
  server.on_sequence("HEAD", "/generate_204",
                     {Response::status_only(204), Response::status_only(200), Response::status_only(404),
                      Response::status_only(503).with_header("Connection", "keep-alive"), Response::status_only(301)});
  server.start();
  const std::size_t contexts = probe_tls_contexts_built();
  for (int expected : {204, 200, 404, 503, 301}) {
    auto answer = probe(server.url("/generate_204?x=1"));
    ASSERT_TRUE(answer) << expected << ": " << answer.error().display();
    EXPECT_EQ(*answer, expected);
  }
  // What the server received: five HEAD requests, each on its own
  // connection, with the address's host and no backend headers; every
  // handshake after the first resumed a session.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  std::set<std::uint64_t> connections;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "HEAD");
    EXPECT_EQ(r.target, "/generate_204?x=1");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(r.headers.contains("Authorization"));
    connections.insert(r.connection);
  }
  EXPECT_EQ(connections.size(), 5u);
  EXPECT_EQ(server.connection_count(), 5u);
  EXPECT_EQ(server.resumed_handshake_count(), 4u);
  // One TLS context served them all (at most one more: the first probe of
  // the process builds it).
  EXPECT_LE(probe_tls_contexts_built() - contexts, 1u);
}

TEST_F(ConnectivityProbe, RootsOfTheCallersOwnGetAContextOfTheirOwnAndResumeNothingOfTheOthers) {
  const auto other_ca = TestCertificates::generate();
  LoopbackServer other({.tls = true, .certificates = other_ca});
  other.on("HEAD", "/generate_204", Response::status_only(204));
  other.start();
  const auto trusting = palvren_http_client_builder().extra_ca_pem(other_ca->ca_pem()).options();
  ASSERT_TRUE(probe(other.url("/generate_204"), trusting));
  // The standard roots do not hold that CA: no session verified under the
  // other roots lets a probe through.
  for (int i = 0; i < 2; ++i) {
    auto refused = probe(other.url("/generate_204"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Tls) << refused.error().display();
  }
  EXPECT_EQ(other.resumed_handshake_count(), 0u);
}

TEST_F(ConnectivityProbe, FailuresAreErrorsOfTheirKind) {
  LoopbackServer server;
  server.on("HEAD", "/dropped", Response::dropped());
  server.start();
  LoopbackServer plain({.tls = false});
  plain.on("HEAD", "/generate_204", Response::status_only(204));
  plain.start();
  // A port where something listens but speaks no HTTP.
  const int speaker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(speaker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(speaker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(speaker, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(speaker, 4), 0);
  std::thread garbage([speaker] {
    const int peer = ::accept(speaker, nullptr, nullptr);
    if (peer < 0) return;
    char buffer[512];
    (void)::read(peer, buffer, sizeof(buffer));
    const char reply[] = "hello there\r\n\r\n";
    (void)::write(peer, reply, sizeof(reply) - 1);
    ::close(peer);
  });
  const std::string garbage_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/generate_204";

  struct Case {
    std::string name;
    std::string url;
    HttpError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"refused", "https://127.0.0.1:1/generate_204", HttpError::Kind::Connect},
      {"dropped", server.url("/dropped"), HttpError::Kind::Receive},
      {"TLS to a plain server", "https" + plain.url("/generate_204").substr(4), HttpError::Kind::Tls},
      {"no HTTP", garbage_url, HttpError::Kind::Receive},
      {"not http(s)", "ftp://127.0.0.1/generate_204", HttpError::Kind::InvalidUrl},
      {"guarded", "https://connectivity.palvren.example/generate_204", HttpError::Kind::Connect},
  };
  for (const auto& c : cases) {
    auto answer = probe(c.url);
    ASSERT_FALSE(answer) << c.name << " answered " << *answer;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().display();
  }
  garbage.join();
  ::close(speaker);
  // A plain address is probed in the clear.
  auto answered = probe(plain.url("/generate_204"));
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(*answered, 204);
}

TEST_F(ConnectivityProbe, ASilentPeerEndsAtTheTimeOutOfTheOptionsOrOfTheCaller) {
  LoopbackServer server;
  server.start();
  // The handshake never ends there.
  const std::string url = "https://127.0.0.1:" + std::to_string(server.black_hole_port()) + "/generate_204";
  {
    palvren::testing::DriveLog log;
    auto handle = rt.spawn(head_probe(url, palvren_http_client_builder().timeout(5s).options()));
    auto result = palvren::testing::drive_join(rt, std::move(handle), &log);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value()) << "no answer comes";
    EXPECT_EQ(result->error().kind, HttpError::Kind::Timeout) << result->error().display();
    ASSERT_FALSE(log.clock_moves.empty());
    EXPECT_EQ(log.clock_moves.back(), 5000ms);
  }
  {
    palvren::testing::DriveLog log;
    auto bounded = rt::timeout(3s, head_probe(url, palvren_http_client_builder().options()));
    auto handle = rt.spawn(std::move(bounded));
    auto result = palvren::testing::drive_join(rt, std::move(handle), &log);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value()) << "no answer comes";
    ASSERT_FALSE(log.clock_moves.empty());
    EXPECT_EQ(log.clock_moves.back(), 3000ms);
  }
}

TEST_F(ConnectivityProbe, WithAProxyInTheEnvironmentTheOrdinaryClientSendsIt) {
  LoopbackServer server;
  server.on("HEAD", "/generate_204", Response::status_only(204));
  server.start();
  // A proxy for every scheme, which libcurl skips for every host here.
  EnvVar proxy("all_proxy", "http://127.0.0.1:9");
  EnvVar direct("no_proxy", "*");
  auto answer = probe(server.url("/generate_204"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, 204);
  const auto last = server.last_request();
  ASSERT_TRUE(last);
  // Our own transport asks to close; libcurl does not.
  EXPECT_FALSE(last->headers.contains("Connection")) << last->header("Connection");
}

TEST_F(ConnectivityProbe, ATestMappingSendsTheDeploymentsHostToTheLoopbackServerUnderItsOwnName) {
  const auto certificates = TestCertificates::generate({"connectivity.palvren.example"});
  trust_extra_ca_for_testing(certificates->ca_pem());
  LoopbackServer server({.tls = true, .certificates = certificates});
  server.on("HEAD", "/generate_204", Response::status_only(204));
  server.start();
  EnvVar map("PALVREN_TEST_CONNECT_TO", "connectivity.palvren.example:443=127.0.0.1:" + std::to_string(server.port()));
  for (int i = 0; i < 2; ++i) {
    auto answer = probe("https://connectivity.palvren.example/generate_204");
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, 204);
  }
  const auto last = server.last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("Host"), "connectivity.palvren.example");
  EXPECT_EQ(server.resumed_handshake_count(), 1u);
  // The certificate must name the host asked for, not the one connected to.
  EnvVar other("PALVREN_TEST_CONNECT_TO", "other.palvren.example:443=127.0.0.1:" + std::to_string(server.port()));
  auto refused = probe("https://other.palvren.example/generate_204");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Tls) << refused.error().display();
}

}  // namespace
}  // namespace palvren::http
