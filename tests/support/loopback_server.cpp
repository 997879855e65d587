#include "support/loopback_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace palvren::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return a tuple that begins with its error code instead of throwing,
// so a peer that goes away is an ordinary return and not an exception.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// 512 shifted by 20 bits is 536870912 bytes (512 MiB), well over the parser's own default, so that
// tests can upload large bodies.
constexpr std::uint64_t kBodyLimit = 512ull << 20;
constexpr std::size_t kWsMessageLimit = 64u << 20;
// How long blocking session calls wait for the server thread.
constexpr std::chrono::milliseconds kSessionWait = kDefaultWait;

bool iequal(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// Integer division puts 100 to 199 in class 1. These codes, 204 and 304 carry neither a body nor a
// Content-Length in write_response().
bool status_has_body(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string reason_phrase(int status) {
  const std::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  // Beast gives a text in angle brackets for a code it does not know, which would look odd in a
  // status line; a code such as 299 gets "Status" instead.
  if (reason.empty() || reason.front() == '<') return "Status";
  return std::string(reason);
}

// Splits the target into path and query: "/a?x=1" gives path "/a" and the pair x, 1. Without a
// '?', the path is the whole target and the query stays empty. The path is not percent-decoded, so
// route patterns are compared with it as it was sent.
void parse_target(Request& r) {
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q == std::string::npos) return;
  auto parsed = boost::urls::parse_origin_form(r.target);
  if (parsed) {
    // These values are decoded: "q=a%20b" gives "a b". A name without '=' is stored with an empty
    // value, the same as one that ends in '='.
    for (auto param : parsed->params()) r.query.emplace_back(param.key, param.has_value ? param.value : "");
    return;
  }
  // Not a valid origin form: split without decoding rather than lose it.
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  // For "a=1&b" this stores (a, 1), then (b, empty). Only the first '=' of an item splits it, so
  // "k=a=b" gives the value "a=b".
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    r.query.emplace_back(std::string(item.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : std::string(item.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
}

void close_socket(tcp::socket& socket) {
  // Errors are ignored because the peer may have closed first. Closing makes a pending read or
  // write on the socket complete with an error, which is how the coroutine waiting on it comes to
  // its end.
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// State of one TCP connection that stop() must reach from the server
// thread: the socket (it moves into a WebSocket stream on upgrade) and the
// timer of response delays.
struct ConnState {
  explicit ConnState(asio::io_context& ioc, std::uint64_t id) : timer(ioc), id(id) {}
  asio::steady_timer timer;
  // Not owned. It points into a coroutine frame or a WsConn, and run_connection() clears it when
  // the connection is over.
  tcp::socket* socket = nullptr;
  std::uint64_t id;
  void close() {
    // Both steps are needed: the timer wakes a coroutine that sleeps in a response delay, the
    // socket one that waits for data.
    timer.cancel();
    if (socket != nullptr) close_socket(*socket);
  }
};

// One outgoing operation. For Close, `data` is the reason and `code` the close code; for messages,
// `data` is the payload and `code` is not used. `done` has to be set before the operation is
// submitted, since the loop calls it without a check.
struct WsOp {
  enum class Kind { Text, Binary, Close } kind = Kind::Text;
  std::string data;
  std::uint16_t code = 1000;
  std::function<void(bool)> done;
};

// The server-thread side of a WebSocket session, seen by the thread-safe
// session object.
struct WsIo {
  virtual ~WsIo() = default;
  // Virtual because WsConn is a template over plain and TLS streams, while the session has a
  // single type for both.
  virtual void submit(WsOp op) = 0;
  virtual void drop() = 0;
  virtual void set_paused(bool paused) = 0;
};

}  // namespace

// ---- Headers ---------------------------------------------------------------------

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

// The first field of that name in any letter case; an absent field gives nullopt, a field with no
// text an empty string.
std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequal(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (iequal(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Removes every field of that name in any letter case, so one is left, now at the end of the
  // list. It must run before `name` is moved away. Use add() for repeated fields.
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return iequal(field.first, name); });
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    // Case matters here, unlike in header names, and the first of several equal names wins.
    if (k == name) return v;
  }
  return std::nullopt;
}

// ---- Response builders ------------------------------------------------------------

Response Response::status_only(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}

Response Response::json(std::string body, int status) { return bytes(std::move(body), "application/json", status); }

Response Response::bytes(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", std::move(content_type));
  return r;
}

Response Response::dropped() {
  Response r;
  // write_response() then ends the connection without sending a byte, though only after the
  // response's delay, if it has one.
  r.drop = true;
  return r;
}

Response& Response::with_header(std::string name, std::string value) & {
  headers.set(std::move(name), std::move(value));
  return *this;
}
Response&& Response::with_header(std::string name, std::string value) && {
  // Inside this function the object is an lvalue, so the call picks the & overload and does not
  // recurse. The pairs of overloads let a chain start from a named response or from a temporary;
  // the ones below work the same way.
  return std::move(with_header(std::move(name), std::move(value)));
}
Response& Response::with_delay(std::chrono::milliseconds d) & {
  delay = d;
  return *this;
}
Response&& Response::with_delay(std::chrono::milliseconds d) && { return std::move(with_delay(d)); }
Response& Response::with_slow_body(std::size_t chunk, std::chrono::milliseconds between) & {
  // A size of 0 keeps the whole body in one write. With a 10-byte body and a size of 4, the pieces
  // are 4, 4 and 2 bytes, with two pauses between them.
  chunk_size = chunk;
  chunk_delay = between;
  return *this;
}
Response&& Response::with_slow_body(std::size_t chunk, std::chrono::milliseconds between) && {
  return std::move(with_slow_body(chunk, between));
}
Response& Response::with_truncated_body(std::size_t sent_bytes) & {
  // The Content-Length still gives the full size: a 100-byte body cut at 30 announces 100, sends
  // 30 and closes. A number above the body's size sends all of it, and the connection still
  // closes.
  truncate_after = sent_bytes;
  return *this;
}
Response&& Response::with_truncated_body(std::size_t sent_bytes) && {
  return std::move(with_truncated_body(sent_bytes));
}

// ---- WebSocketSession -----------------------------------------------------------------

struct WebSocketSession::Impl {
  Impl(Request request, std::thread::id server_thread) : request(std::move(request)), server_thread(server_thread) {}

  // This and the thread id never change after construction, so they are read without the mutex.
  const Request request;
  const std::thread::id server_thread;
  // Weak, because the connection holds this object strongly: a strong pointer back would keep both
  // alive for good. Once the connection is gone, sends return false.
  std::weak_ptr<WsIo> io;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<WsMessage> inbox;
  bool open = true;
  std::optional<std::uint16_t> peer_code;
  std::string peer_reason;

  void push(WsMessage message) {
    std::lock_guard lock(mutex);
    inbox.push_back(std::move(message));
    cv.notify_all();
  }

  void mark_closed(std::optional<std::uint16_t> code, std::string reason) {
    std::lock_guard lock(mutex);
    // The inbox is left alone, so messages that came before the end can still be read.
    open = false;
    peer_code = code;
    peer_reason = std::move(reason);
    cv.notify_all();
  }

  bool on_server_thread() const { return std::this_thread::get_id() == server_thread; }

  // Queues `op` on the server thread; waits for its outcome unless called
  // from the server thread itself.
  bool run(WsOp op) {
    auto target = io.lock();
    if (!target) return false;
    // Shared because std::function needs a callable that can be copied, and a promise can only be
    // moved.
    auto promise = std::make_shared<std::promise<bool>>();
    auto outcome = promise->get_future();
    op.done = [promise](bool ok) { promise->set_value(ok); };
    target->submit(std::move(op));
    // Lets go of the connection before the wait, so that a blocked caller does not prolong its
    // life.
    target.reset();
    // Waiting here would block the very thread that has to do the write. In this case true means
    // queued, not sent.
    if (on_server_thread()) return true;
    // A time-out also gives false, though the operation stays queued and may still be carried out
    // later.
    if (outcome.wait_for(kSessionWait) != std::future_status::ready) return false;
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return false;  // the server went away with the operation queued
    }
  }

  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return !open; });
  }
};

WebSocketSession::WebSocketSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

const Request& WebSocketSession::request() const { return impl_->request; }

std::optional<WsMessage> WebSocketSession::read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // A message or the end of the session ends the wait early. Messages left over from before the
  // end are handed out first; nullopt then means either a time-out or a closed and emptied
  // session, which is_open() tells apart.
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty() || !impl_->open; });
  if (impl_->inbox.empty()) return std::nullopt;
  WsMessage message = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return message;
}

bool WebSocketSession::send_text(std::string_view text) {
  return impl_->run(WsOp{WsOp::Kind::Text, std::string(text), 0, {}});
}

bool WebSocketSession::send_binary(std::string_view data) {
  return impl_->run(WsOp{WsOp::Kind::Binary, std::string(data), 0, {}});
}

void WebSocketSession::close(std::uint16_t code, std::string reason) {
  // Goes through the same queue as messages, so those submitted earlier are sent before the close
  // frame.
  impl_->run(WsOp{WsOp::Kind::Close, std::move(reason), code, {}});
  if (!impl_->on_server_thread()) impl_->wait_closed(kSessionWait);
}

void WebSocketSession::drop() {
  // Passes by the queue and the close handshake: the socket is simply cut, the read loop fails,
  // and no close code is recorded.
  if (auto target = impl_->io.lock()) target->drop();
  if (!impl_->on_server_thread()) impl_->wait_closed(kSessionWait);
}

void WebSocketSession::pause_reading() {
  if (auto target = impl_->io.lock()) target->set_paused(true);
}

void WebSocketSession::resume_reading() {
  if (auto target = impl_->io.lock()) target->set_paused(false);
}

bool WebSocketSession::is_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

bool WebSocketSession::wait_closed(std::chrono::milliseconds timeout) { return impl_->wait_closed(timeout); }

std::optional<std::uint16_t> WebSocketSession::peer_close_code() const {
  std::lock_guard lock(impl_->mutex);
  // Empty while the session is open, and also after a connection that ended without a close
  // handshake.
  return impl_->peer_code;
}

std::string WebSocketSession::peer_close_reason() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->peer_reason;
}

namespace {

template <class Stream>
struct WsConn final : WsIo, std::enable_shared_from_this<WsConn<Stream>> {
  WsConn(Stream stream, asio::io_context& ioc) : ws(std::move(stream)), ioc(ioc), resume(ioc) {}

  websocket::stream<Stream> ws;
  asio::io_context& ioc;
  std::shared_ptr<WebSocketSession::Impl> session;
  // Server thread only.
  std::deque<WsOp> queue;
  // True while a write_loop() exists. The stream allows one write at a time, so there must not be
  // two loops.
  bool writing = false;
  bool closed = false;
  bool paused = false;
  asio::steady_timer resume;

  void set_paused(bool value) override {
    // The flag belongs to the server thread, hence the post. read_loop() looks at it between
    // messages, so a read that is already waiting can still deliver one more message after a
    // pause.
    asio::post(ioc, [self = this->shared_from_this(), value] {
      self->paused = value;
      if (value) {
        error_code ignored;
        // A small receive buffer fills soon once nobody reads, so the peer's sends back up after
        // little data.
        beast::get_lowest_layer(self->ws).set_option(asio::socket_base::receive_buffer_size(2048), ignored);
      } else {
        // Ends the read loop's current wait at once instead of at its next poll.
        self->resume.cancel();
      }
    });
  }

  void submit(WsOp op) override {
    // The captured pointer keeps the connection alive until the posted function has run, even if
    // its coroutines end first.
    asio::post(ioc, [self = this->shared_from_this(), op = std::move(op)]() mutable { self->enqueue(std::move(op)); });
  }

  void drop() override {
    asio::post(ioc, [self = this->shared_from_this()] { close_socket(beast::get_lowest_layer(self->ws)); });
  }

  void enqueue(WsOp op) {
    if (closed) {
      // Answers straight away, so that the caller in run() does not sit out its time limit.
      op.done(false);
      return;
    }
    queue.push_back(std::move(op));
    if (!writing) {
      // Set here and not in the loop, so that an operation queued before the loop starts running
      // does not spawn a second one.
      writing = true;
      asio::co_spawn(ioc, write_loop(this->shared_from_this()), asio::detached);
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<WsConn> self) {
    while (!self->queue.empty()) {
      // Moved into the coroutine's frame, because the write uses op.data across a suspension,
      // during which enqueue() may change the queue.
      WsOp op = std::move(self->queue.front());
      self->queue.pop_front();
      error_code ec;
      if (self->closed) {
        // The connection ended while operations were queued: each is still answered, with false,
        // so no caller is left waiting.
        ec = asio::error::not_connected;
      } else if (op.kind == WsOp::Kind::Close) {
        std::tie(ec) = co_await self->ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data), use_nothrow);
      } else {
        self->ws.text(op.kind == WsOp::Kind::Text);
        std::tie(ec, std::ignore) = co_await self->ws.async_write(asio::buffer(op.data), use_nothrow);
      }
      op.done(!ec);
    }
    // Nothing suspends between the last look at the queue and this line, so an operation cannot
    // slip in and stay unsent.
    self->writing = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<WsConn> self) {
    error_code ec;
    for (;;) {
      // Polled, so that a connection cut while paused still ends.
      while (self->paused && !self->closed && beast::get_lowest_layer(self->ws).is_open()) {
        // A close does not wake this timer by itself; the socket is looked at again after 20 ms at
        // the latest.
        self->resume.expires_after(std::chrono::milliseconds(20));
        error_code wait_ec;
        std::tie(wait_ec) = co_await self->resume.async_wait(use_nothrow);
      }
      // A new buffer for each message, so that its content does not run into the next one.
      beast::flat_buffer buffer;
      std::tie(ec, std::ignore) = co_await self->ws.async_read(buffer, use_nothrow);
      if (ec) break;
      self->session->push(WsMessage{!self->ws.got_text(), beast::buffers_to_string(buffer.data())});
    }
    self->closed = true;
    std::optional<std::uint16_t> code;
    std::string reason;
    // Only a completed close handshake gives this error. After a cut or another failure the code
    // stays empty.
    if (ec == websocket::error::closed) {
      code = static_cast<std::uint16_t>(self->ws.reason().code);
      reason = self->ws.reason().reason.c_str();
    }
    close_socket(beast::get_lowest_layer(self->ws));
    // Comes last, so that a caller released by wait_closed() finds the socket already closed.
    self->session->mark_closed(code, std::move(reason));
  }
};

// A route answers in one of three ways: with its handler, with its scripted sequence, or as a
// WebSocket. `next` changes under the server's mutex.
struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  std::vector<Response> sequence;  // non-empty: scripted answers
  std::size_t next = 0;
  bool websocket = false;
  WebSocketHandler ws_handler;
  UpgradeFilter ws_filter;
};

// Body of a handler's own thread. An exception that left it would end the whole process, so it is
// turned into a test failure. The session is taken by value to keep it alive for the thread.
void run_websocket_handler(WebSocketHandler handler, std::shared_ptr<WebSocketSession> session) {
  try {
    handler(*session);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "LoopbackServer: WebSocket handler for " << session->request().path << " threw: " << e.what();
  }
  // Returning from the handler ends the session with 1000, normal closure; a handler that wants it
  // open longer must not return.
  if (session->is_open()) session->close(1000);
}

}  // namespace

// ---- LoopbackServer ---------------------------------------------------------------------

struct LoopbackServer::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    if (options.tls && !options.certificates) options.certificates = TestCertificates::shared();
  }

  Options options;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<Request> log;
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  std::vector<std::thread> handler_threads;
  std::size_t connections = 0;
  std::size_t resumed_handshakes = 0;
  bool stopping = false;

  std::optional<asio::ssl::context> ssl;
  // The hint 1 says that a single thread runs the context. It is declared above the acceptors,
  // timers and sockets that refer to it, so it is destroyed after them.
  asio::io_context ioc{1};
  // Server thread only; the coroutine frames hold the other references.
  std::map<std::uint64_t, std::shared_ptr<ConnState>> live;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::thread::id server_thread_id;
  std::future<void> finished;
  std::uint16_t port = 0;
  std::optional<tcp::acceptor> black_hole;
  std::vector<std::shared_ptr<tcp::socket>> swallowed;  // server thread only
  std::uint16_t black_hole_port = 0;
  std::size_t black_hole_count = 0;  // guarded by mutex
  bool started = false;
  bool stopped = false;

  // ---- routing ----
  void add_route(Route route) {
    std::lock_guard lock(mutex);
    routes.push_back(std::make_shared<Route>(std::move(route)));
  }

  std::shared_ptr<Route> find_websocket_route(std::string_view path) {
    std::lock_guard lock(mutex);
    // Searched from the newest route back, so a test can override an earlier route by adding
    // another for the same path.
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      if ((*it)->websocket && path_matches((*it)->pattern, path)) return *it;
    }
    return nullptr;
  }

  // Picks the answer to a plain request, newest route first. WebSocket routes are passed over, so
  // an ordinary GET to one ends in the 404 unless another route matches; the method "*" takes any
  // method.
  Response dispatch(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        Route& route = **it;
        if (route.websocket || (route.method != "*" && route.method != request.method) ||
            !path_matches(route.pattern, request.path)) {
          continue;
        }
        if (!route.sequence.empty()) {
          // The last answer repeats: with two scripted responses, requests get numbers 0, 1, 1, 1
          // and so on.
          const std::size_t i = std::min(route.next, route.sequence.size() - 1);
          ++route.next;
          return route.sequence[i];
        }
        // Copied so that it runs without the mutex and may itself ask the server for its requests
        // or add routes. It runs on the server thread, so while it blocks, other connections wait
        // too.
        handler = route.handler;
        break;
      }
    }
    if (!handler) return Response::text("no route for " + request.method + " " + request.path + "\n", 404);
    try {
      return handler(request);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "LoopbackServer: handler for " << request.method << " " << request.path
                    << " threw: " << e.what();
      // The client still gets an answer, so that a test fails with the message above and not with
      // a client time-out.
      return Response::text(std::string("handler failed: ") + e.what() + "\n", 500);
    }
  }

  void record(Request& request) {
    std::lock_guard lock(mutex);
    // Taken before the append, so it equals the request's index in the log: 0 for the first, and 0
    // again after clear_requests().
    request.sequence = log.size();
    log.push_back(request);
    cv.notify_all();
  }

  // ---- connections ----
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_nothrow);
      if (ec) {
        // The client gave up before it was accepted, which is no reason to stop listening. Other
        // errors, among them the one caused by stop() closing the acceptor, end the loop.
        if (ec == asio::error::connection_aborted && acceptor->is_open()) continue;
        co_return;
      }
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        // A connection accepted while stop() begins is dropped here, as its socket is destroyed
        // with the loop's frame.
        if (stopping) co_return;
        id = ++connections;
      }
      error_code ignored;
      // Without this the system may hold back small writes and merge the pieces of a slow body.
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, run_connection(std::move(socket), id), asio::detached);
    }
  }

  asio::awaitable<void> black_hole_loop() {
    for (;;) {
      auto [ec, socket] = co_await black_hole->async_accept(use_nothrow);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        if (stopping) co_return;
        ++black_hole_count;
      }
      // Kept open and neither read nor written, so that a client connects and then hears nothing.
      // Letting the socket go would close it, which the client would notice.
      swallowed.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    }
  }

  std::uint16_t open_black_hole() {
    std::promise<std::uint16_t> opened;
    auto result = opened.get_future();
    // Opened on the server thread on first use; later calls get the same port. The reference to
    // `opened` stays valid because the caller blocks below, and for the same reason this must not
    // be called from the server thread.
    asio::post(ioc, [this, &opened] {
      if (!black_hole) {
        black_hole.emplace(ioc);
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
        black_hole->open(endpoint.protocol());
        black_hole->bind(endpoint);
        black_hole->listen();
        black_hole_port = black_hole->local_endpoint().port();
        asio::co_spawn(ioc, black_hole_loop(), asio::detached);
      }
      opened.set_value(black_hole_port);
    });
    return result.get();
  }

  asio::awaitable<void> run_connection(tcp::socket socket, std::uint64_t id) {
    auto state = std::make_shared<ConnState>(ioc, id);
    // From here on stop() can find the connection and cut it, even in the middle of a handshake.
    live.emplace(id, state);
    try {
      if (ssl) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        state->socket = &stream.next_layer();
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
        // OpenSSL returns 1 when the handshake took up an earlier session, which lets a test check
        // that its client reuses sessions.
        if (!ec && SSL_session_reused(stream.native_handle()) == 1) {
          std::lock_guard lock(mutex);
          ++resumed_handshakes;
        }
        if (!ec) co_await serve(stream, state);
      } else {
        state->socket = &socket;
        co_await serve(socket, state);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "LoopbackServer: connection failed: " << e.what();
    }
    // The stream this pointed into is gone or about to go, so stop() must no longer reach it.
    state->socket = nullptr;
    live.erase(id);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::shared_ptr<ConnState> state) {
    // Lives across requests: a read may take in the beginning of the next request, and those bytes
    // must not be lost.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // The header is read on its own because a client that sends "Expect: 100-continue" may hold
      // back its body until it gets the interim answer below.
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
      if (ec) co_return;
      if (iequal(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        std::tie(ec, n) = co_await http::async_write(stream, go_on, use_nothrow);
        if (ec) co_return;
      }
      // A request without a body is complete after its header, and there is nothing more to read.
      if (!parser.is_done()) {
        std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, use_nothrow);
        if (ec) co_return;
      }
      http::request<http::string_body> req = parser.release();

      Request request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      parse_target(request);
      // Added and not set, so that repeated fields are kept in the order they came.
      for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
      request.body = std::move(req.body());
      request.websocket_upgrade = websocket::is_upgrade(req);
      request.connection = state->id;
      // Logged before it is answered, so a test that has its response also finds the request in
      // the log.
      record(request);

      std::optional<Response> response;
      if (request.websocket_upgrade) {
        if (auto route = find_websocket_route(request.path)) {
          if (route->ws_filter) {
            try {
              // A response from the filter refuses the upgrade and is sent as plain HTTP; nullopt
              // lets it go on. An upgrade for which no WebSocket route matches is handled by
              // dispatch() like any other request.
              response = route->ws_filter(request);
            } catch (const std::exception& e) {
              ADD_FAILURE() << "LoopbackServer: upgrade filter threw: " << e.what();
              response = Response::text("upgrade filter failed\n", 500);
            }
          }
          if (!response) {
            // The stream is moved out, so this frame must not use it again and ends right after.
            co_await accept_websocket(std::move(stream), std::move(req), std::move(request), route, state);
            co_return;
          }
          response->close = true;
        }
      }
      if (!response) response = dispatch(request);
      const bool keep = co_await write_response(stream, *response, req.keep_alive(),
                                                req.method() == http::verb::head, *state);
      if (!keep) {
        close_socket(beast::get_lowest_layer(stream));
        co_return;
      }
    }
  }

  // Writes `r`; false when the connection must end.
  template <class Stream>
  asio::awaitable<bool> write_response(Stream& stream, const Response& r, bool keep_alive, bool head_request,
                                       ConnState& state) {
    error_code ec;
    std::size_t n = 0;
    if (r.delay.count() > 0) {
      // Uses the connection's timer so that stop() can cancel the wait; the error then ends the
      // connection unanswered.
      state.timer.expires_after(r.delay);
      std::tie(ec) = co_await state.timer.async_wait(use_nothrow);
      if (ec) co_return false;
    }
    if (r.drop) co_return false;

    // A cut body must be followed by a close, or the client would wait on an open connection for
    // the bytes that were announced.
    const bool close = r.close || !keep_alive || r.truncate_after.has_value();
    // With a Transfer-Encoding of its own, the body goes out exactly as scripted, so it must
    // already hold the chunk framing, and no Content-Length is added.
    const bool raw_framing = r.headers.contains("Transfer-Encoding");
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers.fields()) {
      // These two are written by the server itself from the body and the close decision; scripted
      // values are left out, so they cannot appear twice.
      if (iequal(name, "Content-Length") || iequal(name, "Connection")) continue;
      head += name + ": " + value + "\r\n";
    }
    if (status_has_body(r.status) && !raw_framing) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (close) head += "Connection: close\r\n";
    head += "\r\n";

    // A HEAD request gets the headers, with the length of the full body, but no body.
    std::string_view body = (status_has_body(r.status) && !head_request) ? std::string_view(r.body) : "";
    if (r.truncate_after) body = body.substr(0, std::min(*r.truncate_after, body.size()));

    if (r.chunk_size == 0) {
      // Header and body go out in one gathered write, without being copied together first.
      const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
      std::tie(ec, n) = co_await asio::async_write(stream, buffers, use_nothrow);
      if (ec) co_return false;
    } else {
      std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(head), use_nothrow);
      if (ec) co_return false;
      while (!body.empty()) {
        const std::string_view piece = body.substr(0, r.chunk_size);
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()), use_nothrow);
        if (ec) co_return false;
        body.remove_prefix(piece.size());
        // Pauses only between pieces: the last one is not followed by a delay.
        if (!body.empty() && r.chunk_delay.count() > 0) {
          state.timer.expires_after(r.chunk_delay);
          std::tie(ec) = co_await state.timer.async_wait(use_nothrow);
          if (ec) co_return false;
        }
      }
    }
    co_return !close;
  }

  template <class Stream>
  asio::awaitable<void> accept_websocket(Stream stream, http::request<http::string_body> req, Request request,
                                         std::shared_ptr<Route> route, std::shared_ptr<ConnState> state) {
    auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), ioc);
    // The socket has moved into the WebSocket stream, so the pointer that stop() uses has to
    // follow it.
    state->socket = &beast::get_lowest_layer(conn->ws);
    websocket::stream_base::timeout timeouts{};
    // Beast applies this limit to the closing handshake as well, so a peer that does not answer a
    // close cannot hold it up for longer than 3 seconds.
    timeouts.handshake_timeout = std::chrono::seconds(3);
    // With no idle limit and no pings, a silent session stays open until one side ends it.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    conn->ws.set_option(timeouts);
    conn->ws.read_message_max(kWsMessageLimit);
    // The upgrade request has been read already, so it is passed in and not awaited from the
    // stream again.
    auto [ec] = co_await conn->ws.async_accept(req, use_nothrow);
    if (ec) co_return;

    auto impl = std::make_shared<WebSocketSession::Impl>(std::move(request), server_thread_id);
    impl->io = conn;
    conn->session = impl;
    auto session = std::make_shared<WebSocketSession>(impl);
    {
      std::lock_guard lock(mutex);
      // Tested under the same lock as the thread list: once stop() has taken that list, no further
      // handler thread may be started.
      if (stopping) co_return;
      sessions.push_back(session);
      // On its own thread because session calls wait for the server thread. Without a handler, the
      // test drives the session itself through wait_for_websocket().
      if (route->ws_handler) handler_threads.emplace_back(run_websocket_handler, route->ws_handler, session);
      cv.notify_all();
    }
    co_await WsConn<Stream>::read_loop(conn);
  }

  // ---- lifecycle ----
  void start() {
    if (started) throw std::logic_error("LoopbackServer::start called twice");
    if (options.tls) {
      ssl.emplace(asio::ssl::context::tls_server);
      ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
      const auto& certs = *options.certificates;
      ssl->use_certificate_chain(asio::buffer(certs.server_certificate_pem()));
      ssl->use_private_key(asio::buffer(certs.server_key_pem()), asio::ssl::context::pem);
    }
    acceptor.emplace(ioc);
    // Port 0 lets the system choose a free one, so that servers in parallel tests do not collide;
    // the number is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor->open(endpoint.protocol());
    acceptor->bind(endpoint);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    // Keeps run() from returning at moments when nothing is pending; stop() releases it.
    work.emplace(ioc.get_executor());
    asio::co_spawn(ioc, accept_loop(), asio::detached);

    std::promise<void> done;
    finished = done.get_future();
    // The promise is there because a thread cannot be joined with a time limit; stop() waits on
    // the future first.
    thread = std::thread([this, done = std::move(done)]() mutable {
      ioc.run();
      done.set_value();
    });
    server_thread_id = thread.get_id();
    started = true;
  }

  void stop() {
    // Does nothing before start() or on a second call, so the destructor can call it after a test
    // already has. It joins the server thread and therefore must not be called from it.
    if (!started || stopped) return;
    stopped = true;
    {
      std::lock_guard lock(mutex);
      // Set before the cut, so that a connection just being accepted or upgraded is not added
      // behind its back.
      stopping = true;
    }
    // Cut every connection from the server thread; the coroutines then end
    // on their own.
    std::promise<void> cut;
    asio::post(ioc, [this, &cut] {
      error_code ignored;
      acceptor->close(ignored);
      if (black_hole) black_hole->close(ignored);
      for (auto& socket : swallowed) close_socket(*socket);
      swallowed.clear();
      for (auto& [id, state] : live) state->close();
      cut.set_value();
    });
    cut.get_future().wait_for(std::chrono::seconds(5));

    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      // Taken out under the lock but joined without it, since a handler may still call server
      // methods that need the mutex.
      threads.swap(handler_threads);
    }
    // The loop must still be running here: a handler's last session calls, such as the close after
    // it returns, are carried out by the server thread.
    for (auto& t : threads) t.join();

    work.reset();
    if (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "LoopbackServer: work still pending 3 s after stop (a blocking handler?); forcing it down";
      // Makes run() return even with work pending, so that the join below is not held up by
      // coroutines that do not end.
      ioc.stop();
    }
    thread.join();
  }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

LoopbackServer::~LoopbackServer() { impl_->stop(); }

void LoopbackServer::start() { impl_->start(); }

void LoopbackServer::stop() { impl_->stop(); }

// Stays 0 until start() has bound the socket, so URLs must be built after that.
std::uint16_t LoopbackServer::port() const { return impl_->port; }

bool LoopbackServer::tls() const { return impl_->options.tls; }

std::string LoopbackServer::base_url() const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string LoopbackServer::url(std::string_view path) const { return base_url() + std::string(path); }

std::string LoopbackServer::ws_url(std::string_view path) const {
  return std::string(tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

const std::filesystem::path& LoopbackServer::ca_file() const {
  // A plain server has certificates only if its options supplied some; a TLS server without any
  // takes the shared set when it is constructed.
  if (!impl_->options.certificates) throw std::logic_error("LoopbackServer: plain HTTP server has no CA");
  return impl_->options.certificates->ca_file();
}

const std::string& LoopbackServer::ca_pem() const {
  if (!impl_->options.certificates) throw std::logic_error("LoopbackServer: plain HTTP server has no CA");
  return impl_->options.certificates->ca_pem();
}

void LoopbackServer::on(std::string method, std::string path_pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  route.pattern = std::move(path_pattern);
  route.handler = std::move(handler);
  impl_->add_route(std::move(route));
}

void LoopbackServer::on(std::string method, std::string path_pattern, Response response) {
  // A script of one, which dispatch() repeats for each matching request.
  on_sequence(std::move(method), std::move(path_pattern), {std::move(response)});
}

void LoopbackServer::on_sequence(std::string method, std::string path_pattern, std::vector<Response> responses) {
  // dispatch() takes an empty sequence to mean a route with a handler, so an empty script would
  // find none to call.
  if (responses.empty()) throw std::invalid_argument("LoopbackServer::on_sequence needs at least one response");
  Route route;
  route.method = std::move(method);
  route.pattern = std::move(path_pattern);
  route.sequence = std::move(responses);
  impl_->add_route(std::move(route));
}

void LoopbackServer::on_websocket(std::string path_pattern, WebSocketHandler handler, UpgradeFilter filter) {
  Route route;
  route.method = "GET";
  route.pattern = std::move(path_pattern);
  route.websocket = true;
  route.ws_handler = std::move(handler);
  route.ws_filter = std::move(filter);
  impl_->add_route(std::move(route));
}

void LoopbackServer::clear_routes() {
  std::lock_guard lock(impl_->mutex);
  // An upgrade in progress holds its own reference to its route and is not affected.
  impl_->routes.clear();
}

std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<Request> LoopbackServer::requests_to(std::string_view path_pattern) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Request> out;
  for (const auto& r : impl_->log) {
    // Compared with the path alone, so the query string plays no part.
    if (path_matches(path_pattern, r.path)) out.push_back(r);
  }
  return out;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

std::size_t LoopbackServer::request_count(std::string_view path_pattern) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) {
    return path_matches(path_pattern, r.path);
  }));
}

std::optional<Request> LoopbackServer::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->log.empty()) return std::nullopt;
  return impl_->log.back();
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts the whole log since it was last cleared, not new arrivals: with two requests logged,
  // waiting for 2 returns true at once.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

bool LoopbackServer::wait_for_requests(std::string_view path_pattern, std::size_t n,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Request& r) {
             return path_matches(path_pattern, r.path);
           })) >= n;
  });
}

void LoopbackServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

std::vector<std::shared_ptr<WebSocketSession>> LoopbackServer::websocket_sessions() const {
  std::lock_guard lock(impl_->mutex);
  // Sessions that have closed stay in the list, so an index keeps naming the same session.
  return impl_->sessions;
}

std::shared_ptr<WebSocketSession> LoopbackServer::wait_for_websocket(std::size_t index,
                                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // The index starts at 0, so index 1 waits for the second accepted session.
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->sessions.size() > index; })) return nullptr;
  return impl_->sessions[index];
}

std::size_t LoopbackServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  // Counts accepted TCP connections, including those whose TLS handshake then fails, but not those
  // of the black hole.
  return impl_->connections;
}

std::size_t LoopbackServer::resumed_handshake_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->resumed_handshakes;
}

std::uint16_t LoopbackServer::black_hole_port() {
  // The port is opened by the server thread, so before start() the call would wait for ever.
  if (!impl_->started) throw std::logic_error("LoopbackServer::black_hole_port before start");
  return impl_->open_black_hole();
}

std::size_t LoopbackServer::black_hole_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->black_hole_count;
}

bool LoopbackServer::path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.starts_with(pattern);
  }
  return pattern == path;
}

}  // namespace palvren::testing
