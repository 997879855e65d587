/*
 * Checks the loopback server from the outside with a synchronous Beast client, over TLS and in
 * plain text. BasicClient opens its connection on the first request and keeps it for later ones,
 * or moves a new connection into a WebSocket stream; failures come back as error codes, so a test
 * can expect them. The tests script routes, talk to the server through such clients, then compare
 * the replies with the server's own request log and WebSocket sessions. Waits on the server side
 * carry time limits, because its work runs concurrently with the test.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gmock/gmock.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace palvren::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

using TlsStream = asio::ssl::stream<tcp::socket>;

enum class Trust { CaFile, CaPem, SystemOnly };

// An error does not mean the rest is empty: a body cut short leaves `ec` set along with the
// status, headers and partial body. If connecting or writing fails, everything but `ec` keeps its
// default.
struct Reply {
  error_code ec;
  bool got_header = false;
  int status = 0;
  Headers headers;
  std::string body;  // what arrived, also when the body was cut short
};

// A small synchronous client: one connection, HTTP/1.1 keep-alive, and an
// optional WebSocket upgrade on it.
template <class Stream>
class BasicClient {
 public:
  // Selects the TLS or plain branch at compile time. A bare tcp::socket has no handshake or verify
  // calls, so those lines must not be instantiated for it.
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // Trusts the system roots plus, as `trust` says, the CA of `ca_from`
  // (default: the server's own).
  explicit BasicClient(const LoopbackServer& server, Trust trust = Trust::CaFile,
                       const LoopbackServer* ca_from = nullptr)
      : port_(server.port()), ctx_(asio::ssl::context::tls_client) {
    // Only a TLS server has a CA to load; ca_file() throws on a plain one.
    if constexpr (kTls) {
      const LoopbackServer& source = ca_from != nullptr ? *ca_from : server;
      ctx_.set_default_verify_paths();
      if (trust == Trust::CaFile) ctx_.load_verify_file(source.ca_file().string());
      if (trust == Trust::CaPem) ctx_.add_certificate_authority(asio::buffer(source.ca_pem()));
    }
  }

  // Opens a new connection and replaces whatever `stream_` held. request() calls it only when
  // there is no stream, ws_connect() every time.
  error_code connect() {
    tcp::socket socket(ioc_);
    error_code ec;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
    if (ec) return ec;
    if constexpr (kTls) {
      stream_.emplace(std::move(socket), ctx_);
      stream_->set_verify_mode(asio::ssl::verify_peer);
      // verify_peer checks the chain up to a trusted CA; this callback also requires the
      // certificate to be issued for the address 127.0.0.1.
      stream_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      stream_->handshake(asio::ssl::stream_base::client, ec);
    } else {
      stream_.emplace(std::move(socket));
    }
    return ec;
  }

  // Sends one request and reads its response on the kept connection, connecting first if there is
  // none. After a failed exchange the stream stays in place and is not reconnected, so tests use a
  // new client after an expected failure.
  Reply request(http::verb method, const std::string& target, std::string body = {},
                const Headers& headers = {}) {
    Reply reply;
    // The assignment is intended: connect() runs only without a stream, and its error both lands
    // in the reply and decides the early return.
    if (!stream_ && (reply.ec = connect())) return reply;
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers.fields()) req.set(name, value);
    req.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::write(*stream_, req, reply.ec);
    if (reply.ec) return reply;
    // Reading into a parser of our own, not a plain message, keeps the header state and the
    // partial body available when the read fails.
    http::response_parser<http::string_body> parser;
    // A read can take in more bytes than this response needs; the member buffer keeps them for the
    // next one on the connection.
    http::read(*stream_, buffer_, parser, reply.ec);
    reply.got_header = parser.is_header_done();
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) reply.headers.add(std::string(field.name_string()), std::string(field.value()));
    reply.body = parser.get().body();
    return reply;
  }

  Reply get(const std::string& target) { return request(http::verb::get, target); }

  // Upgrades a new connection; `refusal` receives the server's answer when it
  // refuses.
  error_code ws_connect(const std::string& target, const Headers& headers = {}, int* refusal = nullptr) {
    if (error_code ec = connect()) return ec;
    // The WebSocket stream takes over the connection. Clearing `stream_` afterwards makes a later
    // request() open a new one instead of using the moved-from stream.
    ws_.emplace(std::move(*stream_));
    stream_.reset();
    // The decorator adds the headers to the upgrade request, so it must be set before the
    // handshake. It holds its own copy of them because the stream keeps it.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers.fields()) req.set(name, value);
    }));
    websocket::response_type res;
    error_code ec;
    // When the server answers with something other than an upgrade, `ec` is set and `res` holds
    // that answer, for example a 401.
    ws_->handshake(res, "127.0.0.1:" + std::to_string(port_), target, ec);
    if (ec && refusal != nullptr) *refusal = static_cast<int>(res.result_int());
    return ec;
  }

  error_code ws_send(const std::string& data, bool binary = false) {
    error_code ec;
    // The message type is a setting of the stream that stays until changed, so each send sets it
    // anew.
    ws_->binary(binary);
    ws_->write(asio::buffer(data), ec);
    return ec;
  }

  // The next message (text or binary) or the error that ended the stream.
  std::pair<error_code, WsMessage> ws_read() {
    beast::flat_buffer buffer;
    error_code ec;
    ws_->read(buffer, ec);
    return {ec, WsMessage{ws_->got_binary(), beast::buffers_to_string(buffer.data())}};
  }

  // Sends the close frame and waits for the peer's, so success shows that the server answered the
  // close.
  error_code ws_close(std::uint16_t code) {
    error_code ec;
    ws_->close(websocket::close_reason(code), ec);
    return ec;
  }

  websocket::close_reason ws_reason() const { return ws_->reason(); }

 private:
  std::uint16_t port_;
  // The context objects are declared before the streams that use them, so they are destroyed after
  // them.
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  std::optional<Stream> stream_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer buffer_;
};

using TlsClient = BasicClient<TlsStream>;
using PlainClient = BasicClient<tcp::socket>;

// OpenSSL packs several parts into one error value. Only the reason part is compared, so the other
// bits do not matter.
bool tls_verification_failed(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// The server is already running when a test body begins, so these tests add their routes to a live
// server.
class LoopbackServerTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  LoopbackServer server;
};

TEST_F(LoopbackServerTest, TrustsTheCaByFileOrPemAndRefusesClientsWithoutIt) {
  server.on("GET", "/ping", Response::text("pong"));
  EXPECT_THAT(server.base_url(), ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(server.url("/ping"), server.base_url() + "/ping");
  EXPECT_NE(server.ca_pem().find("BEGIN CERTIFICATE"), std::string::npos);

  for (Trust trust : {Trust::CaFile, Trust::CaPem}) {
    TlsClient client(server, trust);
    Reply reply = client.get("/ping");
    ASSERT_FALSE(reply.ec) << reply.ec.message();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "pong");
    EXPECT_EQ(reply.headers.value("content-type"), "text/plain; charset=utf-8");
  }

  TlsClient untrusting(server, Trust::SystemOnly);
  error_code ec = untrusting.connect();
  EXPECT_TRUE(tls_verification_failed(ec)) << ec.message();

  // A server with certificates of its own is trusted through its CA only.
  LoopbackServer other({.tls = true, .certificates = TestCertificates::generate()});
  other.start();
  TlsClient trusting_other(other, Trust::CaFile);
  EXPECT_FALSE(trusting_other.connect());
  // Connects to `other` but loads the CA of `server`. The handshake must fail because `other` was
  // given newly generated certificates.
  TlsClient wrong_ca(other, Trust::CaFile, &server);
  EXPECT_TRUE(tls_verification_failed(wrong_ca.connect()));
}

TEST_F(LoopbackServerTest, RoutesByMethodExactPathAndPrefixAndAnswers404Otherwise) {
  server.on("GET", "/users/me", Response::json(R"({"id":"u1"})"));
  server.on("*", "/recordings/*", [](const Request& r) { return Response::text(r.method + " " + r.path); });
  server.on("GET", "/recordings/special", Response::status_only(204));  // newer route wins

  TlsClient client(server);
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  };
  // Routes match on the path without its query: PUT /recordings/a/b?x=1 reaches the prefix route,
  // which echoes "PUT /recordings/a/b". A known path with another method gives 404, and an exact
  // route does not cover the paths below it.
  const Case cases[] = {
      {http::verb::get, "/users/me", 200, R"({"id":"u1"})"},
      {http::verb::post, "/users/me", 404, "no route for POST /users/me\n"},
      {http::verb::get, "/users/me/token", 404, "no route for GET /users/me/token\n"},
      {http::verb::put, "/recordings/a/b?x=1", 200, "PUT /recordings/a/b"},
      {http::verb::get, "/recordings/special", 204, ""},
  };
  for (const auto& c : cases) {
    Reply reply = client.request(c.method, c.target);  // one keep-alive connection
    ASSERT_FALSE(reply.ec) << c.target << ": " << reply.ec.message();
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // All five requests, the 404 and 204 answers included, went over one connection, so none of
  // these answers made the server close it.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(LoopbackServerTest, SequencesRepeatTheirLastResponse) {
  server.on_sequence("POST", "/sessions",
                     {Response::status_only(500), Response::status_only(401), Response::json("{}", 201)});
  TlsClient client(server);
  std::vector<int> statuses;
  // The first three calls use up the sequence with 500, 401 and 201; the last two get 201 again.
  for (int i = 0; i < 5; ++i) statuses.push_back(client.request(http::verb::post, "/sessions").status);
  EXPECT_THAT(statuses, ::testing::ElementsAre(500, 401, 201, 201, 201));
}

TEST_F(LoopbackServerTest, LogsRequestsWithDecodedQueryHeadersAndBody) {
  server.on("POST", "/upload", Response::status_only(200));
  TlsClient client(server);
  // The query covers an escaped space, a name without a value and a repeated name. It yields four
  // entries, since both values of `n` are kept while query_param("n") returns the first, "1".
  // `flag` is present with an empty value, unlike a missing name, which gives nullopt.
  client.request(http::verb::post, "/upload?name=a%20b&flag&n=1&n=2", "payload-bytes",
                 {{"X-Palvren-App-Info", "desktop/1.0"}, {"Authorization", "Bearer t"}});
  client.get("/other");

  ASSERT_TRUE(server.wait_for_requests(2, 5s));
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.request_count("/upload"), 1u);
  EXPECT_EQ(server.request_count("/*"), 2u);

  const Request first = server.requests_to("/upload").at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/upload?name=a%20b&flag&n=1&n=2");
  EXPECT_EQ(first.path, "/upload");
  EXPECT_EQ(first.query_param("name"), "a b");
  EXPECT_EQ(first.query_param("flag"), "");
  EXPECT_EQ(first.query_param("n"), "1");
  EXPECT_EQ(first.query_param("missing"), std::nullopt);
  EXPECT_EQ(first.query.size(), 4u);
  EXPECT_EQ(first.header("x-palvren-app-info"), "desktop/1.0");
  EXPECT_EQ(first.headers.get("AUTHORIZATION"), "Bearer t");
  EXPECT_FALSE(first.headers.contains("Cookie"));
  EXPECT_EQ(first.body, "payload-bytes");
  EXPECT_EQ(first.sequence, 0u);

  const auto last = server.last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, "/other");
  EXPECT_EQ(last->connection, first.connection);

  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
  // With the log cleared and no further request sent, the wait has to run out and return false.
  EXPECT_FALSE(server.wait_for_requests(1, 10ms));
}

TEST_F(LoopbackServerTest, DelaysHeadersAndSlowsTheBody) {
  server.on("GET", "/late", Response::text("late").with_delay(40ms));
  server.on("GET", "/slow", Response::text("aaaabbbbcccc").with_slow_body(4, 20ms));
  TlsClient client(server);

  // Lower bounds only: the server may never answer sooner than scripted.
  auto started = std::chrono::steady_clock::now();
  Reply late = client.get("/late");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  EXPECT_EQ(late.body, "late");

  started = std::chrono::steady_clock::now();
  Reply slow = client.get("/slow");
  // Twelve bytes in pieces of 4 make three pieces with two pauses between them: 2 x 20ms = 40ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
  ASSERT_FALSE(slow.ec) << slow.ec.message();
  EXPECT_EQ(slow.body, "aaaabbbbcccc");
}

TEST_F(LoopbackServerTest, DroppedAndTruncatedResponsesFailOnTheClient) {
  server.on("GET", "/drop", Response::dropped());
  server.on("GET", "/cut", Response::bytes("0123456789").with_truncated_body(4));
  server.on("GET", "/fine", Response::text("ok"));

  // Each case has its own client, because a connection that ended in an error cannot carry the
  // next request.
  TlsClient dropped(server);
  Reply nothing = dropped.get("/drop");
  EXPECT_TRUE(nothing.ec);
  EXPECT_FALSE(nothing.got_header);

  TlsClient cut(server);
  Reply partial = cut.get("/cut");
  EXPECT_TRUE(partial.ec);
  EXPECT_TRUE(partial.got_header);
  // The header still announces all 10 bytes although 4 are sent; that mismatch is what lets the
  // client notice the cut.
  EXPECT_EQ(partial.headers.value("Content-Length"), "10");
  EXPECT_EQ(partial.body, "0123");

  // The server goes on serving new connections.
  TlsClient after(server);
  EXPECT_EQ(after.get("/fine").body, "ok");
}

TEST(LoopbackServerPlain, ServesHttpAndWs) {
  LoopbackServer server({.tls = false});
  server.on("GET", "/generate_204", Response::status_only(204));
  // The echo loop ends when read() returns nothing, and the handler then returns.
  server.on_websocket("/ws", [](WebSocketSession& ws) {
    while (auto message = ws.read(5s)) ws.send_text("echo:" + message->data);
  });
  server.start();
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.ws_url("/ws"), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  EXPECT_THROW(server.ca_file(), std::logic_error);

  PlainClient client(server);
  EXPECT_EQ(client.get("/generate_204").status, 204);

  PlainClient ws(server);
  ASSERT_FALSE(ws.ws_connect("/ws"));
  ASSERT_FALSE(ws.ws_send("hi"));
  EXPECT_EQ(ws.ws_read().second.data, "echo:hi");
  // A false error code means success, so EXPECT_FALSE here checks for a clean closing handshake.
  EXPECT_FALSE(ws.ws_close(1000));
}

TEST_F(LoopbackServerTest, WebSocketHandlerEchoesAndClosesWithACode) {
  server.on_websocket("/broadcast/*", [](WebSocketSession& ws) {
    while (auto message = ws.read(5s)) {
      if (message->data == "bye") {
        ws.close(4001, "done");
        return;
      }
      message->binary ? ws.send_binary(message->data) : ws.send_text(message->data);
    }
  });
  EXPECT_EQ(server.ws_url("/x"), "wss://127.0.0.1:" + std::to_string(server.port()) + "/x");

  TlsClient client(server);
  ASSERT_FALSE(client.ws_connect("/broadcast/app-audio-transcript/s1?lang=en", {{"Authorization", "Bearer abc"}}));
  ASSERT_FALSE(client.ws_send("hello"));
  auto [ec, text] = client.ws_read();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(text, (WsMessage{false, "hello"}));

  // The length is given because the data starts with a zero byte, where construction from a C
  // string would stop.
  const std::string blob("\x00\x01\xff", 3);
  ASSERT_FALSE(client.ws_send(blob, true));
  EXPECT_EQ(client.ws_read().second, (WsMessage{true, blob}));

  ASSERT_FALSE(client.ws_send("bye"));
  auto [closed, ignored] = client.ws_read();
  // `closed` is the error Beast reports after a proper close frame; it tells this ending apart
  // from a dropped connection. The code and text of that frame are then available through
  // ws_reason().
  EXPECT_EQ(closed, websocket::error::closed);
  EXPECT_EQ(client.ws_reason().code, 4001);
  EXPECT_EQ(std::string(client.ws_reason().reason.c_str()), "done");

  // Sessions are numbered from 0. The session object outlives its connection, so the upgrade
  // request can be examined after the close.
  auto session = server.wait_for_websocket(0, 5s);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->wait_closed(5s));
  EXPECT_EQ(session->request().path, "/broadcast/app-audio-transcript/s1");
  EXPECT_EQ(session->request().query_param("lang"), "en");
  EXPECT_EQ(session->request().header("authorization"), "Bearer abc");
  EXPECT_TRUE(session->request().websocket_upgrade);
  // The upgrade counts as one request in the log; the messages that followed do not.
  EXPECT_EQ(server.request_count("/broadcast/*"), 1u);
}

TEST_F(LoopbackServerTest, TestDrivenSessionSeesClientMessagesAndCloseCode) {
  // Without a handler the test itself reads and writes through the session it gets from
  // wait_for_websocket().
  server.on_websocket("/ws");
  TlsClient client(server);
  ASSERT_FALSE(client.ws_connect("/ws"));
  auto session = server.wait_for_websocket(0, 5s);
  ASSERT_TRUE(session);

  EXPECT_TRUE(session->send_text("from server"));
  EXPECT_EQ(client.ws_read().second.data, "from server");
  ASSERT_FALSE(client.ws_send("first"));
  ASSERT_FALSE(client.ws_send("second"));
  EXPECT_EQ(session->read(5s)->data, "first");
  EXPECT_EQ(session->read(5s)->data, "second");
  EXPECT_FALSE(session->read(10ms));  // nothing more yet

  // No read() is pending on the session here, yet the close completes, so the server answers close
  // frames on its own.
  EXPECT_FALSE(client.ws_close(1001));
  EXPECT_TRUE(session->wait_closed(5s));
  EXPECT_FALSE(session->is_open());
  EXPECT_EQ(session->peer_close_code(), 1001);
  EXPECT_FALSE(session->send_text("too late"));
  EXPECT_FALSE(session->read(10ms));
}

TEST_F(LoopbackServerTest, DroppedWebSocketEndsWithoutCloseFrame) {
  server.on_websocket("/ws", [](WebSocketSession& ws) { ws.drop(); });
  TlsClient client(server);
  ASSERT_FALSE(client.ws_connect("/ws"));
  auto [ec, message] = client.ws_read();
  EXPECT_TRUE(ec);
  // A drop must show up as some other error than `closed`, and the server side then has no close
  // code from the peer.
  EXPECT_NE(ec, websocket::error::closed);
  auto session = server.wait_for_websocket(0, 5s);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->wait_closed(5s));
  EXPECT_EQ(session->peer_close_code(), std::nullopt);
}

TEST_F(LoopbackServerTest, UpgradeFilterRefusesWithAResponse) {
  // The filter sees the upgrade request first: a response refuses it, nullopt lets it through.
  server.on_websocket("/ws", {}, [](const Request& r) -> std::optional<Response> {
    if (r.header("Authorization") != "Bearer good") return Response::status_only(401);
    return std::nullopt;
  });
  TlsClient refused(server);
  int status = 0;
  EXPECT_TRUE(refused.ws_connect("/ws", {}, &status));
  EXPECT_EQ(status, 401);
  // A refused upgrade creates no session, so index 0 below belongs to the accepted client.
  EXPECT_EQ(server.websocket_sessions().size(), 0u);

  TlsClient accepted(server);
  EXPECT_FALSE(accepted.ws_connect("/ws", {{"Authorization", "Bearer good"}}));
  EXPECT_TRUE(server.wait_for_websocket(0, 5s));
}

TEST(LoopbackServerStop, CutsOpenConnectionsAndJoinsHandlers) {
  // Held by pointer so that the test can destroy the server while the clients live on. They copied
  // its port when constructed and do not refer to it afterwards.
  auto server = std::make_unique<LoopbackServer>();
  server->on("GET", "/hang", Response::text("never").with_delay(30s));
  server->on_websocket("/ws", [](WebSocketSession& ws) {
    while (ws.read(30s)) {
    }
  });
  server->start();

  TlsClient hanging(*server);
  // get() blocks until the server answers or the connection ends, so it needs a thread of its own.
  std::thread waiter([&] {
    Reply reply = hanging.get("/hang");
    EXPECT_TRUE(reply.ec);
    EXPECT_FALSE(reply.got_header);
  });
  TlsClient ws(*server);
  ASSERT_FALSE(ws.ws_connect("/ws"));
  // Both waits make sure the delayed request has arrived and the WebSocket is open before the
  // server goes away; otherwise there might be nothing to cut.
  ASSERT_TRUE(server->wait_for_requests("/hang", 1, 5s));
  ASSERT_TRUE(server->wait_for_websocket(0, 5s));

  // Destruction has to come before the join. It cuts the request still held back by its 30s delay,
  // which gives the waiting thread the error it expects.
  server.reset();
  waiter.join();
  auto [ec, message] = ws.ws_read();
  EXPECT_TRUE(ec);
}

TEST(LoopbackServerPaths, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/a", "/a", true},        {"/a", "/a/", false}, {"/a/*", "/a/b/c", true},
      {"/a/*", "/a", false},     {"/a*", "/ab", true}, {"*", "/anything", true},
      {"/a/b", "/a/bc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopbackServer::path_matches(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

}  // namespace
}  // namespace palvren::testing
