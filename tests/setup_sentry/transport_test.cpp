#include <gtest/gtest.h>

#include "setup_sentry/transport.hpp"
#include "support/loopback_server.hpp"

namespace palvren::sentry {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;

HttpTransportOptions options_for(const LoopbackServer& server, std::size_t capacity = 64) {
  HttpTransportOptions options;
  options.dsn = *Dsn::parse("https://abc@127.0.0.1:" + std::to_string(server.port()) + "/42");
  options.extra_ca_file = server.ca_file();
  options.queue_capacity = capacity;
  return options;
}

Envelope message_envelope(std::string text) {
  Envelope envelope;
  Event event;
  event.message = std::move(text);
  envelope.add_event(event);
  return envelope;
}

TEST(HttpTransportTest, PostsEnvelopesWithTheProtocolHeaders) {
  LoopbackServer server;
  server.on("POST", "/api/42/envelope/", Response::json("{}"));
  server.start();
  HttpTransport transport(options_for(server));
  transport.send(message_envelope("one"));
  transport.send(message_envelope("two"));
  ASSERT_TRUE(transport.flush(std::chrono::seconds(20)));
  auto requests = server.requests_to("/api/42/envelope/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(requests[0].header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_key=abc, sentry_client=palvren-native/1.0");
  auto parsed = Envelope::parse(requests[1].body);
  ASSERT_TRUE(parsed);
  EXPECT_NE(parsed->find("event")->payload.find("two"), std::string::npos);
  EXPECT_EQ(transport.delivered(), 2u);
}

TEST(HttpTransportTest, DropsWhatDoesNotFitAndNeverWaitsForASlowService) {
  LoopbackServer server;
  server.on("POST", "/api/42/envelope/", Response::json("{}").with_delay(std::chrono::seconds(30)));
  server.start();
  {
    HttpTransport transport(options_for(server, 2));
    for (int i = 0; i < 6; ++i) transport.send(message_envelope("e"));
    // One in flight, two queued, the rest dropped.
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_GE(transport.dropped(), 3u);
    EXPECT_FALSE(transport.flush(std::chrono::milliseconds(200)));
  }  // the destructor gives up on the request in flight
  SUCCEED();
}

}  // namespace
}  // namespace palvren::sentry
