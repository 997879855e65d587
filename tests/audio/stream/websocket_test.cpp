/*
 * Drives the WebSocket client against loopback servers and checks both ends of the connection. The
 * client side consists of coroutines: the helper struct spawns them on the fixture's runtime and
 * drives that runtime until the task's handle is finished. The server side is called directly from
 * the test thread through the session the loopback server hands out. The cases cover message
 * exchange and a server's close, an HTTP refusal of the upgrade, failures that carry no HTTP
 * answer, and the guard on outside hosts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "http_client/network_guard.hpp"
#include "http_client/websocket/websocket.hpp"
#include "support/temp_home.hpp"
#include "stream_fixture.hpp"

namespace palvren::http::websocket {
namespace {

using palvren::testing::LoopbackServer;
using palvren::testing::Response;
using namespace std::chrono_literals;

struct Client {
  audio::network::testing::StreamFixture f;

  // A malformed address or header is a test failure here, so cases about rejected input call
  // make_request and add_header directly. Connection failures are returned to the caller, since
  // several tests expect them.
  tl::expected<Connected, ConnectError> connect_to(std::string url, HeaderFields headers = {}) {
    auto request = make_request(url);
    EXPECT_TRUE(request) << request.error();
    for (auto& [k, v] : headers) EXPECT_TRUE(add_header(*request, k, v));
    auto handle = f.runtime.spawn(connect(std::move(*request)));
    EXPECT_TRUE(f.drive_until([&] { return handle.is_finished(); }));
    return std::move(*handle.wait());
  }
  template <class T>
  T await(rt::Task<T> task) {
    auto handle = f.runtime.spawn(std::move(task));
    EXPECT_TRUE(f.drive_until([&] { return handle.is_finished(); }));
    return std::move(*handle.wait());
  }
};

TEST(WebSocketClientTest, PlainTcpMessagesBothWaysAndTheServersClose) {
  Client c;
  LoopbackServer plain(LoopbackServer::Options{.tls = false});
  plain.on_websocket("/ws");
  plain.start();
  auto connected = c.connect_to(plain.ws_url("/ws?x=1"), {{"X-Extra", "v\t1"}});
  ASSERT_TRUE(connected) << connected.error().message;
  auto session = plain.wait_for_websocket(0);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->request().header("X-Extra"), "v\t1");
  EXPECT_EQ(session->request().target, "/ws?x=1");

  const std::uint8_t bytes[] = {0, 1, 2, 255};
  auto sent = c.await(connected->writer.send_binary(bytes));
  ASSERT_TRUE(sent) << sent.error();
  auto got = session->read();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->binary);
  // The length is given because the data starts with a zero byte; without it the expected string
  // would be empty.
  EXPECT_EQ(got->data, std::string("\x00\x01\x02\xff", 4));

  ASSERT_TRUE(session->send_text("hello"));
  ASSERT_TRUE(session->send_binary("raw"));
  auto text = c.await(connected->reader.read());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, Message::Kind::Text);
  EXPECT_EQ(text->data, "hello");
  auto binary = c.await(connected->reader.read());
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->kind, Message::Kind::Binary);

  // The close runs on its own thread because this one has to drive the client's runtime for the
  // read. The thread is joined before the first ASSERT, as a fatal failure returns from the test
  // and destroying a joinable thread ends the process.
  std::thread closer([&] { session->close(4000, "bye"); });
  auto closed = c.await(connected->reader.read());
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, Message::Kind::Close);
  EXPECT_EQ(closed->close_code, 4000);
  EXPECT_EQ(closed->close_reason, "bye");
  // The close is delivered once as a message; a read after it yields nothing.
  EXPECT_FALSE(c.await(connected->reader.read()));
}

TEST(WebSocketClientTest, ARefusalComesBackWithStatusHeadersAndBody) {
  Client c;
  c.f.server.on_websocket("/ws", {}, [](const palvren::testing::Request&) {
    return Response::json(R"({"error":"nope"})", 409).with_header("Retry-After", "3");
  });
  auto connected = c.connect_to(c.f.server.ws_url("/ws"));
  ASSERT_FALSE(connected);
  // A server that answers with a status other than the upgrade leaves a refusal in the error; the
  // other tests' failures leave it empty.
  ASSERT_TRUE(connected.error().refusal);
  EXPECT_EQ(connected.error().refusal->status, 409);
  EXPECT_EQ(connected.error().refusal->header("retry-after"), "3");
  EXPECT_EQ(connected.error().refusal->body, R"({"error":"nope"})");
}

TEST(WebSocketClientTest, FailuresWithoutAnHttpAnswer) {
  Client c;
  LoopbackServer plain(LoopbackServer::Options{.tls = false});
  plain.on_websocket("/ws");
  plain.start();
  // TLS against a plain server.
  auto tls = c.connect_to("wss://127.0.0.1:" + std::to_string(plain.port()) + "/ws");
  ASSERT_FALSE(tls);
  EXPECT_FALSE(tls.error().refusal);
  EXPECT_NE(tls.error().message.find("TLS handshake"), std::string::npos) << tls.error().message;

  EXPECT_FALSE(make_request("https://127.0.0.1/"));
  EXPECT_FALSE(make_request("wss://user:pw@127.0.0.1/"));
  auto request = make_request("wss://127.0.0.1");
  ASSERT_TRUE(request);
  // An address without path or port gets the root path and the port of wss, 443.
  EXPECT_EQ(request->target, "/");
  EXPECT_EQ(request->port, "443");
  EXPECT_FALSE(add_header(*request, "Bad Name", "v"));
  // A line break in a value would end the header and begin another one, so the value is rejected
  // whole.
  EXPECT_FALSE(add_header(*request, "X", "a\r\nInjected: 1"));
}

TEST(WebSocketClientTest, TheTestNetworkGuardRefusesOutsideHostsBeforeAnyLookUp) {
  palvren::testing::EnvVar on("PALVREN_TEST_NETWORK_GUARD", "1");
  if (!network_guard_active()) GTEST_SKIP() << "the network guard is not compiled into this build";
  Client c;
  auto refused = c.connect_to("wss://stream.palvren.example/v1/live");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().refusal);
  EXPECT_NE(refused.error().message.find("the test network guard refused host `stream.palvren.example`"),
            std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace palvren::http::websocket
