#pragma once
// A scripted fake backend and object store for network tests: HTTP(S) and
// WebSocket on one server bound to 127.0.0.1 on an ephemeral port, with its
// own I/O thread (not the product runtime).
//
//   palvren::testing::LoopbackServer server;            // HTTPS + WSS
//   server.on("GET", "/users/me", Response::json(R"({"id":"u1"})"));
//   server.on_sequence("POST", "/sessions", {Response::status_only(500), Response::json("{}", 201)});
//   server.on("PUT", "/uploads/*", [](const Request& r) { return Response::text(r.body); });
//   server.start();
//   client.set_ca_file(server.ca_file()); client.get(server.url("/users/me"));
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
//
// Handlers run on the server thread and must not block (use Response::delay).
// A request matches the most recently registered route whose method and path
// pattern match; unmatched requests get 404.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificates.hpp"

namespace palvren::testing {

// How long the waits below give a peer by default. They return as soon as the
// condition holds, so this only bounds a failing test; it is generous because
// the sanitizer run on a loaded two-core machine is slow.
inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(30);

// HTTP header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // The first value of `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // The first value of `name`, or "" when absent.
  std::string value(std::string_view name) const { return get(name).value_or(std::string()); }
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string> all(std::string_view name) const;
  // Replaces every field called `name` by one with `value`.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/a/b?x=1", as sent
  std::string path;    // "/a/b", as sent (not percent-decoded)
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  bool websocket_upgrade = false;
  std::uint64_t connection = 0;  // the same number for requests on one connection
  std::size_t sequence = 0;      // position in the server's request log

  // The first query parameter `name`, or nullopt.
  std::optional<std::string> query_param(std::string_view name) const;
  std::string header(std::string_view name) const { return headers.value(name); }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Waits this long after the request before sending anything.
  std::chrono::milliseconds delay{0};
  // Closes the connection without answering (after `delay`).
  bool drop = false;
  // Sends the body in pieces of `chunk_size` bytes with `chunk_delay`
  // between them (0: all at once).
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Announces the full Content-Length but sends only this many body bytes,
  // then closes the connection.
  std::optional<std::size_t> truncate_after;
  // Sends "Connection: close" and closes after this response.
  bool close = false;

  // Builders. A Content-Length header is always added by the server.
  static Response status_only(int status);
  static Response text(std::string body, int status = 200);
  static Response json(std::string body, int status = 200);
  static Response bytes(std::string body, std::string content_type = "application/octet-stream", int status = 200);
  static Response dropped();

  Response& with_header(std::string name, std::string value) &;
  Response&& with_header(std::string name, std::string value) &&;
  Response& with_delay(std::chrono::milliseconds d) &;
  Response&& with_delay(std::chrono::milliseconds d) &&;
  Response& with_slow_body(std::size_t chunk, std::chrono::milliseconds between) &;
  Response&& with_slow_body(std::size_t chunk, std::chrono::milliseconds between) &&;
  Response& with_truncated_body(std::size_t sent_bytes) &;
  Response&& with_truncated_body(std::size_t sent_bytes) &&;
};

using Handler = std::function<Response(const Request&)>;

struct WsMessage {
  bool binary = false;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

// The server side of one accepted WebSocket connection. Every member is
// thread-safe; the blocking ones must not be called on the server thread
// (inside an HTTP handler).
class WebSocketSession {
 public:
  struct Impl;
  explicit WebSocketSession(std::shared_ptr<Impl> impl);

  // The upgrade request (headers, path, query).
  const Request& request() const;

  // The next message from the client, waiting up to `timeout`; nullopt on
  // timeout or when the connection has closed and every message was read.
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = kDefaultWait);
  // Send and wait until the frame is written; false when the connection is
  // gone.
  bool send_text(std::string_view text);
  bool send_binary(std::string_view data);
  // Starts the closing handshake with `code` after the frames queued before
  // it, and waits (up to a few seconds) for it to finish.
  void close(std::uint16_t code = 1000, std::string reason = {});
  // Cuts the TCP connection without a closing handshake.
  void drop();
  // Stops reading the client's frames (and shrinks the socket's receive
  // buffer), so that a client's sends stall after a few messages; resume
  // reads again. Pings are not answered while paused.
  void pause_reading();
  void resume_reading();

  bool is_open() const;
  // Waits until the connection is gone (closed by either side or dropped).
  bool wait_closed(std::chrono::milliseconds timeout = kDefaultWait);
  // The code and reason of the client's close frame, once one arrived.
  std::optional<std::uint16_t> peer_close_code() const;
  std::string peer_close_reason() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs on a thread of its own per session; the session is closed normally
// (1000) if the handler returns with the connection still open.
using WebSocketHandler = std::function<void(WebSocketSession& session)>;
// Decides on an upgrade request: a Response refuses the upgrade with it,
// nullopt accepts.
using UpgradeFilter = std::function<std::optional<Response>(const Request&)>;

class LoopbackServer {
 public:
  struct Options {
    bool tls = true;  // https/wss; false: http/ws
    // Null: TestCertificates::shared().
    std::shared_ptr<const TestCertificates> certificates;
  };

  LoopbackServer();
  explicit LoopbackServer(Options options);
  // Stops the server: every connection is cut, WebSocket handlers are
  // joined.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1:0 and starts serving. Routes may be added before or
  // after. Throws std::runtime_error when the socket cannot be opened.
  void start();
  // Idempotent; never call it from a handler.
  void stop();

  std::uint16_t port() const;
  bool tls() const;
  // "https://127.0.0.1:<port>" (or http).
  std::string base_url() const;
  // base_url() + path.
  std::string url(std::string_view path) const;
  // "wss://127.0.0.1:<port><path>" (or ws).
  std::string ws_url(std::string_view path) const;
  // The CA that signed the server certificate.
  const std::filesystem::path& ca_file() const;
  const std::string& ca_pem() const;

  // ---- routes ---------------------------------------------------------------
  // `method` "*" matches any method. `path_pattern` is an exact path, or a
  // prefix when it ends with '*' ("/recordings/*" matches "/recordings/a/b").
  void on(std::string method, std::string path_pattern, Handler handler);
  void on(std::string method, std::string path_pattern, Response response);
  // Answers the n-th matching request with responses[n]; the last one
  // repeats.
  void on_sequence(std::string method, std::string path_pattern, std::vector<Response> responses);
  // Accepts WebSocket upgrades on the pattern. With a handler it runs per
  // session on its own thread; without one the session stays open for the
  // test to drive (wait_for_websocket). `filter` may refuse upgrades.
  void on_websocket(std::string path_pattern, WebSocketHandler handler = {}, UpgradeFilter filter = {});
  // Removes every route.
  void clear_routes();

  // ---- request log ------------------------------------------------------------
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(std::string_view path_pattern) const;
  std::size_t request_count() const;
  std::size_t request_count(std::string_view path_pattern) const;
  std::optional<Request> last_request() const;
  // Waits until at least `n` requests (in total, or to the pattern) arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = kDefaultWait) const;
  bool wait_for_requests(std::string_view path_pattern, std::size_t n,
                         std::chrono::milliseconds timeout = kDefaultWait) const;
  void clear_requests();

  // ---- WebSocket sessions ---------------------------------------------------------
  std::vector<std::shared_ptr<WebSocketSession>> websocket_sessions() const;
  // The index-th accepted session (0-based), waiting up to `timeout` for it;
  // null on timeout.
  std::shared_ptr<WebSocketSession> wait_for_websocket(std::size_t index = 0,
                                                       std::chrono::milliseconds timeout = kDefaultWait);

  // Number of TCP connections accepted so far.
  std::size_t connection_count() const;
  // Of those, the TLS connections whose handshake resumed an earlier
  // session (the client offered a session ticket the server accepted).
  std::size_t resumed_handshake_count() const;

  // A second listener on 127.0.0.1 that accepts TCP connections and then
  // never reads or answers (a TLS handshake or upgrade there never ends).
  // Opened on first call; the same port afterwards.
  std::uint16_t black_hole_port();
  std::size_t black_hole_connections() const;

  // True when `path` matches `pattern` (exact, or prefix with trailing '*').
  static bool path_matches(std::string_view pattern, std::string_view path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace palvren::testing
