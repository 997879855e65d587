// Fresh-connection clients (the kind the connectivity probe builds) against
// the loopback HTTPS server: every request is a TCP connection and a TLS
// handshake of its own, while the TLS session of one handshake is resumed by
// the next, across clients, and only by clients trusting the same roots.
// Its own program: the test CA is added to the standard roots here, for the
// whole process.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "http_client/client.hpp"
#include "http_client/drive.hpp"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace palvren::http {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using palvren::testing::TestCertificates;

class FreshConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trust_extra_ca_for_testing(TestCertificates::shared()->ca_pem()); }
  void SetUp() override {
    server.on("HEAD", "/generate_204", Response::status_only(204));
    server.start();
  }

  static HttpClient fresh(HttpClientBuilder builder = palvren_http_client_builder()) {
    return builder.fresh_connections().build().value();
  }
  HttpResult head(const HttpClient& c, const LoopbackServer& to) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = to.url("/generate_204");
    return palvren::testing::drive(rt, c.send(std::move(request)));
  }
  std::set<std::uint64_t> connections_of_requests() const {
    std::set<std::uint64_t> ids;
    for (const auto& r : server.requests()) ids.insert(r.connection);
    return ids;
  }

  palvren::testing::TestRuntime rt;
  LoopbackServer server;
};

TEST_F(FreshConnectionTest, EveryRequestConnectsAnewAndLaterHandshakesResumeTheSession) {
  // Two clients one after the other (as two probes), the second sending
  // twice.
  ASSERT_TRUE(head(fresh(), server));
  const auto second = fresh();
  ASSERT_TRUE(head(second, server));
  ASSERT_TRUE(head(second, server));

  EXPECT_EQ(server.connection_count(), 3u);
  EXPECT_EQ(connections_of_requests().size(), 3u);
  EXPECT_EQ(server.resumed_handshake_count(), 2u);

  // An ordinary client keeps its connection (and resumes nothing of the
  // fresh clients' sessions).
  const auto pooled = palvren_http_client();
  ASSERT_TRUE(head(pooled, server));
  ASSERT_TRUE(head(pooled, server));
  EXPECT_EQ(server.connection_count(), 4u);
  EXPECT_EQ(server.resumed_handshake_count(), 2u);
}

TEST_F(FreshConnectionTest, ASessionIsResumedOnlyUnderTheRootsItWasVerifiedWith) {
  // A server under a CA only one of the clients trusts.
  const auto other_ca = TestCertificates::generate();
  LoopbackServer other({.tls = true, .certificates = other_ca});
  other.on("HEAD", "/generate_204", Response::status_only(204));
  other.start();

  const auto trusting = fresh(palvren_http_client_builder().extra_ca_pem(other_ca->ca_pem()));
  ASSERT_TRUE(head(trusting, other));
  ASSERT_TRUE(head(trusting, other));
  EXPECT_EQ(other.resumed_handshake_count(), 1u);

  // A client on the standard roots, which do not hold that CA, must not
  // ride on the session the other client verified.
  for (int i = 0; i < 2; ++i) {
    auto refused = head(fresh(), other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Tls) << refused.error().display();
  }
  // Nor does the trusting client's session reach a new client with the same
  // extra CA (its roots are a store of its own).
  ASSERT_TRUE(head(fresh(palvren_http_client_builder().extra_ca_pem(other_ca->ca_pem())), other));
  EXPECT_EQ(other.connection_count(), 5u);
  EXPECT_EQ(other.resumed_handshake_count(), 1u);
}

TEST_F(FreshConnectionTest, ClientsOnManyThreadsShareTheSessions) {
  // Transfers are set up and their handles let go of on the callers'
  // threads and the transfer thread at once.
  ASSERT_TRUE(head(fresh(), server));
  constexpr int kThreads = 4, kEach = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      rt::Runtime runtime({.worker_threads = 1});
      for (int i = 0; i < kEach; ++i) {
        HttpRequest request;
        request.method = "HEAD";
        request.url = server.url("/generate_204");
        if (runtime.block_on(fresh().send(std::move(request)))) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_EQ(server.connection_count(), 1u + kThreads * kEach);
  // Not every one: a session is spent once its handshake is done, and a
  // handshake that starts before that one's new tickets arrive is a full one.
  EXPECT_GT(server.resumed_handshake_count(), 0u);
}

}  // namespace
}  // namespace palvren::http
