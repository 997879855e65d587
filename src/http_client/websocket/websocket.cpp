/*
 * Opens a WebSocket over TCP or TLS and exchanges whole messages on it. make_request() and
 * add_header() fill a WsRequest; connect() runs name resolution, TCP, TLS for "wss" and the
 * upgrade in one coroutine, then returns two halves sharing one Connection. Stream operations are
 * started on the connection's strand, and their results reach the waiting task through channels: a
 * queue for reads, a one-shot channel for connect, write and close. A task that stops waiting for
 * a read or write therefore leaves the operation itself running. The last half to go closes the
 * socket.
 */
#include "http_client/websocket/websocket.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <deque>
#include <mutex>

#include "http_client/client.hpp"
#include "http_client/detail/trust_store.hpp"
#include "http_client/network_guard.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace palvren::http::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error_code as the first element of a tuple instead of
// throwing, hence the "auto [ec, ...]" at each use.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), so one range test
  // covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7f may have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Refuses on the first problem found, so a returned request has a known scheme, a non-empty host,
// a port and a target. The grammar parsed here has no fragment, so an address with "#..." is an
// error.
tl::expected<WsRequest, std::string> make_request(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return tl::unexpected("invalid address: " + parsed.error().message());
  WsRequest request;
  request.url = std::string(url);
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "wss") {
    request.tls = true;
  } else if (scheme == "ws") {
    request.tls = false;
  } else {
    return tl::unexpected("unsupported scheme \"" + scheme + "\" (expected ws or wss)");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return tl::unexpected(std::string("address has no host"));
  if (parsed->has_userinfo()) return tl::unexpected(std::string("address holds credentials"));
  // The host is stored without brackets, as the resolver wants it: "[::1]" becomes "::1".
  // run_connect() puts the brackets back for the Host header.
  request.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->encoded_host_address())
                                                                     : std::string(parsed->encoded_host());
  request.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                              : std::string(request.tls ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  request.target = std::move(target);
  return request;
}

// Checks everything before appending, so a refused header leaves the request as it was. Appending
// does not replace: the same name added twice is kept twice, in order.
tl::expected<void, std::string> add_header(WsRequest& request, std::string_view name, std::string_view value) {
  if (name.empty()) return tl::unexpected(std::string("empty header name"));
  for (unsigned char c : name) {
    if (!is_token_char(c)) return tl::unexpected("invalid header name: " + std::string(name));
  }
  for (unsigned char c : value) {
    // Refusing CR and LF keeps a value from ending its line and starting another header. Bytes
    // from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return tl::unexpected("invalid header value for " + std::string(name) + ": control character");
    }
  }
  request.headers.emplace_back(std::string(name), std::string(value));
  return {};
}

std::optional<std::string> Refusal::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

// ---- the connection ----------------------------------------------------------------

using PlainStream = bws::stream<beast::tcp_stream>;
using TlsStream = bws::stream<asio::ssl::stream<beast::tcp_stream>>;

struct ReadOutcome {
  tl::expected<Message, ReadError> value;
};
struct WriteOutcome {
  tl::expected<void, SendFailure> value;
};

// One write's answer: the write's own end or its limit, whichever comes
// first; the other finds it answered and does nothing.
class PendingWrite : public std::enable_shared_from_this<PendingWrite> {
 public:
  explicit PendingWrite(rt::oneshot::Sender<WriteOutcome> tx) : tx_(std::move(tx)) {}

  // Starts the limit. The timer holds only a weak reference, so a write that is finished and
  // released is not kept alive until its deadline.
  void arm(std::shared_ptr<rt::Clock> clock, rt::TimePoint deadline) {
    std::weak_ptr<PendingWrite> weak = weak_from_this();
    const rt::Clock::TimerId id = clock->schedule(deadline, [weak](bool fired) {
      // A call with fired false returns before touching the mutex, which matters because cancel()
      // is called with that mutex held.
      if (!fired) return;
      if (auto self = weak.lock()) self->answer(WriteOutcome{tl::unexpected(SendFailure{true, "timed out"})});
    });
    // Taken only after schedule(), so that a timer firing at once can lock the mutex in answer().
    // If that has happened, answered_ is already set and the check below drops the timer id again.
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
    timer_ = id;
    if (answered_) cancel_locked();
  }

  // Called from the write's handler and from the timer, in either order. The first call takes the
  // sender and cancels the timer; a later one sees answered_ and returns.
  void answer(WriteOutcome outcome) {
    std::optional<rt::oneshot::Sender<WriteOutcome>> tx;
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
      tx = std::move(tx_);
      cancel_locked();
    }
    // Sent after the lock is released, so nothing that the answer wakes runs under the mutex.
    tx->send(std::move(outcome));
  }

 private:
  void cancel_locked() {
    // An id of 0 means no timer; the exchange makes sure that a timer is cancelled once at most.
    if (clock_ && timer_ != 0) clock_->cancel(std::exchange(timer_, 0));
  }

  std::mutex mutex_;
  std::optional<rt::oneshot::Sender<WriteOutcome>> tx_;
  bool answered_ = false;
  std::shared_ptr<rt::Clock> clock_;
  rt::Clock::TimerId timer_ = 0;
};

// Holds the one stream, plain or TLS, and turns its callbacks into awaitable results. Handlers
// capture a shared_ptr to the object, so it outlives each operation under way even when both
// halves are gone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::strand<asio::any_io_executor> strand, bool tls) : strand_(strand) {
    if (tls) {
      ssl_.emplace(asio::ssl::context::tls_client);
      tls_.emplace(strand_, *ssl_);
    } else {
      plain_.emplace(strand_);
    }
    auto [tx, rx] = rt::mpsc::unbounded_channel<ReadOutcome>();
    read_tx_ = std::move(tx);
    read_rx_ = std::move(rx);
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  std::optional<asio::ssl::context>& ssl() { return ssl_; }
  std::optional<PlainStream>& plain() { return plain_; }
  std::optional<TlsStream>& tls_stream() { return tls_; }

  // Exactly one of the two streams exists, chosen in the constructor. The callable must be
  // generic, since it is compiled for both stream types.
  template <class F>
  void with_stream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(*plain_);
    }
  }

  // Closes the socket (on the strand).
  void shutdown() {
    // Posted because the caller may be on a thread outside the strand, where touching the socket
    // would race with its handlers. Operations still pending then end with an error. Errors are
    // ignored, as the socket may be closed or never opened.
    asio::post(strand_, [self = shared_from_this()] {
      self->with_stream([](auto& ws) {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
      });
    });
  }

  // Waits for the next outcome in the queue and starts a socket read only if none is running and
  // none is queued. When a wait is cancelled, the socket read goes on; its message lands in the
  // queue, and the next call finds a length of 1 and takes it without starting another.
  rt::Task<tl::expected<Message, ReadError>> read() {
    {
      std::lock_guard lock(mutex_);
      if (!read_in_flight_ && read_rx_.len() == 0) {
        // Checked only once the queue is empty, so the Close or error that ended reading is
        // delivered first and later calls fail here.
        if (read_failed_) co_return tl::unexpected(ReadError{false, "connection closed"});
        // Set here and not in start_read(), so that a second call before the posted handler runs
        // does not start an overlapping read, which the stream does not allow.
        read_in_flight_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->start_read(); });
      }
    }
    auto next = read_rx_.recv();
    auto outcome = co_await std::move(next);
    if (!outcome) co_return tl::unexpected(ReadError{false, "connection closed"});
    co_return std::move(outcome->value);
  }

  // With a limit, a write still under way when it passes is answered as
  // timed out (the write itself stays queued on the socket, which the
  // caller is expected to give up). The limit runs on the runtime's clock.
  rt::Task<tl::expected<void, SendFailure>> write(std::string data, bool binary,
                                                  std::optional<rt::Duration> limit = std::nullopt) {
    auto [tx, rx] = rt::oneshot::channel<WriteOutcome>();
    auto pending = std::make_shared<PendingWrite>(std::move(tx));
    // The bytes are shared with the handlers because async_write reads them until it completes,
    // which may be long after this coroutine timed out or was cancelled.
    auto buffer = std::make_shared<std::string>(std::move(data));
    if (limit) {
      auto clock = rt::Runtime::current().clock_ptr();
      const rt::TimePoint deadline = clock->now() + *limit;
      // Armed before the write is posted, so time spent waiting for the strand counts towards the
      // limit.
      pending->arm(std::move(clock), deadline);
    }
    asio::post(strand_, [self = shared_from_this(), buffer, binary, pending]() mutable {
      self->with_stream([&](auto& ws) {
        // The text or binary mode is a setting of the stream, not of the write. Setting it in the
        // same strand handler that starts the write keeps other handlers from changing it in
        // between.
        ws.binary(binary);
        ws.async_write(asio::buffer(*buffer), [self, buffer, pending](error_code ec, std::size_t) mutable {
          if (ec) {
            pending->answer(WriteOutcome{tl::unexpected(SendFailure{false, ec.message()})});
          } else {
            pending->answer(WriteOutcome{{}});
          }
        });
      });
    });
    auto wait = rx.recv();
    auto outcome = co_await std::move(wait);
    if (!outcome) co_return tl::unexpected(SendFailure{false, "connection closed"});
    co_return std::move(outcome->value);
  }

  // Failures come back as text alone: no limit is set here, so timed_out would be false in each of
  // them.
  rt::Task<tl::expected<void, std::string>> close(std::uint16_t code, std::string reason) {
    auto [tx, rx] = rt::oneshot::channel<WriteOutcome>();
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason), tx = std::move(tx)]() mutable {
      self->with_stream([&](auto& ws) {
        ws.async_close(bws::close_reason(static_cast<bws::close_code>(code), reason), [self, tx = std::move(tx)](error_code ec) mutable {
          tx.send(ec ? WriteOutcome{tl::unexpected(SendFailure{false, ec.message()})} : WriteOutcome{{}});
        });
      });
    });
    auto wait = rx.recv();
    auto outcome = co_await std::move(wait);
    if (!outcome) co_return tl::unexpected(std::string("connection closed"));
    if (!outcome->value) co_return tl::unexpected(std::move(outcome->value.error().message));
    co_return tl::expected<void, std::string>{};
  }

 private:
  // Runs on the strand with read_in_flight_ already set. It reads one whole message into a buffer
  // of its own, which the handler keeps alive until the read completes.
  void start_read() {
    with_stream([&](auto& ws) {
      auto buffer = std::make_shared<beast::flat_buffer>();
      ws.async_read(*buffer, [self = shared_from_this(), buffer, &ws](error_code ec, std::size_t) {
        ReadOutcome outcome{tl::unexpected(ReadError{})};
        if (!ec) {
          Message m;
          m.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
          m.data = beast::buffers_to_string(buffer->data());
          outcome.value = std::move(m);
        } else if (ec == bws::error::closed) {
          // A close frame from the peer is passed on as a message, not as an error, so the caller
          // can see its code and reason.
          Message m;
          m.kind = Message::Kind::Close;
          const auto& reason = ws.reason();
          if (reason.code != bws::close_code::none) m.close_code = static_cast<std::uint16_t>(reason.code);
          m.close_reason = std::string(reason.reason.c_str());
          outcome.value = std::move(m);
        } else {
          // Tells a connection cut off without a close frame from other failures: end of file, a
          // TLS stream ended without its shutdown message, or a reset.
          const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                             ec == asio::error::connection_reset;
          outcome.value = tl::unexpected(ReadError{ended, ec.message()});
        }
        // Clearing the flag and queueing the outcome happen under one lock. Otherwise read() could
        // see no read in flight and an empty queue, and start another read although a message is
        // about to arrive.
        std::lock_guard lock(self->mutex_);
        if (!outcome.value || outcome.value->kind == Message::Kind::Close) self->read_failed_ = true;
        self->read_in_flight_ = false;
        (void)self->read_tx_.try_send(std::move(outcome));
      });
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  std::optional<asio::ssl::context> ssl_;
  std::optional<PlainStream> plain_;
  std::optional<TlsStream> tls_;

  // Guards the two read flags and keeps them in step with the queue. The streams are not covered
  // by it; they rely on the strand.
  std::mutex mutex_;
  bool read_in_flight_ = false;
  // Set by a Close as well as by an error, as nothing more can be read after either.
  bool read_failed_ = false;
  rt::mpsc::Sender<ReadOutcome> read_tx_;
  rt::mpsc::Receiver<ReadOutcome> read_rx_;
};

namespace {

// Owned by the halves: the last one gone closes the socket.
struct Closer {
  std::shared_ptr<Connection> connection;
  ~Closer() {
    if (connection) connection->shutdown();
  }
};

struct ConnectOutcome {
  tl::expected<void, ConnectError> value;
};

ConnectError failure(std::string what, const error_code& ec) { return ConnectError{std::nullopt, what + ": " + ec.message()}; }

// Runs the HTTP upgrade on a stream whose lower layers are already connected, the same way for
// plain and TLS.
template <class Ws>
asio::awaitable<tl::expected<void, ConnectError>> upgrade(Ws& ws, const WsRequest& request, std::string host_header) {
  // Turns off Beast's handshake and idle limits and its keep-alive pings, so time limits are left
  // to the caller.
  ws.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  // Copied because the stream stores the decorator, which must not refer to the request.
  auto headers = request.headers;
  ws.set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  bws::response_type response;
  auto [ec] = co_await ws.async_handshake(response, host_header, request.target, use_nothrow);
  if (ec == bws::error::upgrade_declined || (ec && response.result_int() != 0 && response.result_int() != 101)) {
    Refusal refusal;
    refusal.status = static_cast<std::uint16_t>(response.result_int());
    // Fields are copied one by one, so a repeated header such as Set-Cookie keeps all its values;
    // Refusal::header() returns the first.
    for (const auto& field : response) refusal.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    refusal.body = response.body();
    // Reading the status after the move is fine: moving a struct copies its integers, and only the
    // headers and the body are emptied.
    co_return tl::unexpected(ConnectError{std::move(refusal), "upgrade refused with HTTP " + std::to_string(refusal.status)});
  }
  if (ec) co_return tl::unexpected(failure("upgrade", ec));
  co_return tl::expected<void, ConnectError>{};
}

// Takes its arguments by value because it runs detached from connect(), whose task may be gone
// before it ends. Each layer needs the one below, so the order is resolve, TCP, TLS, upgrade, and
// the first failure ends it.
asio::awaitable<tl::expected<void, ConnectError>> run_connect(std::shared_ptr<Connection> connection, WsRequest request) {
  if (auto refusal = http::network_guard_refusal(request.host)) {
    co_return tl::unexpected(ConnectError{std::nullopt, *refusal});
  }
  tcp::resolver resolver(connection->strand());
  std::string connect_host = request.host;
  std::string connect_port = request.port;
  // Changes only where the TCP connection goes. The Host header and the TLS server name are still
  // made from request.host.
  if (http::network_guard_active()) {
    std::uint16_t port = 0;
    for (char c : request.port) port = static_cast<std::uint16_t>(port * 10 + (c - '0'));
    if (auto target = http::test_connect_to(request.host, port)) {
      connect_host = target->host;
      connect_port = std::to_string(target->port);
    }
  }
  auto [rec, endpoints] = co_await resolver.async_resolve(connect_host, connect_port, use_nothrow);
  if (rec) co_return tl::unexpected(failure("resolve " + request.host, rec));
  const bool default_port = request.port == (request.tls ? "443" : "80");
  // The host carries no brackets and its port is stored apart, so a colon marks an IPv6 address.
  const bool ipv6 = request.host.find(':') != std::string::npos;
  std::string host_header = ipv6 ? "[" + request.host + "]" : request.host;
  if (!default_port) host_header += ":" + request.port;

  if (!request.tls) {
    auto& ws = *connection->plain();
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_nothrow);
    if (cec) co_return tl::unexpected(failure("connect", cec));
    co_return co_await upgrade(ws, request, host_header);
  }

  auto trust = http::detail::trust_store_for(http::TlsOptions{});
  if (!trust) co_return tl::unexpected(ConnectError{std::nullopt, "trust store: " + trust.error()});
  auto& ssl = *connection->ssl();
  SSL_CTX_set1_cert_store(ssl.native_handle(), trust->get());
  ssl.set_verify_mode(asio::ssl::verify_peer);
  auto& ws = *connection->tls_stream();
  auto& tls = ws.next_layer();
  if (!ipv6) {
    // SNI takes names only, not addresses.
    error_code parse_ec;
    (void)asio::ip::make_address(request.host, parse_ec);
    // A parse error means that the host is not an IPv4 address either, so it is a name and can be
    // sent.
    if (parse_ec && !SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str())) {
      co_return tl::unexpected(ConnectError{std::nullopt, "TLS: cannot set the server name"});
    }
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(request.host));
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_nothrow);
  if (cec) co_return tl::unexpected(failure("connect", cec));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (hec) co_return tl::unexpected(failure("TLS handshake", hec));
  co_return co_await upgrade(ws, request, host_header);
}

}  // namespace

// Starts run_connect() on a new strand and waits for its single answer, so the network work and
// the waiting task are tied only by the channel and the closer. Needs a current runtime, whose
// executor carries the strand.
rt::Task<tl::expected<Connected, ConnectError>> connect(WsRequest request) {
  auto strand = asio::make_strand(rt::Runtime::current().executor());
  auto connection = std::make_shared<Connection>(strand, request.tls);
  auto closer = std::make_shared<Closer>(Closer{connection});
  auto [tx, rx] = rt::oneshot::channel<ConnectOutcome>();
  asio::co_spawn(strand, run_connect(connection, std::move(request)),
                 [tx = std::move(tx)](std::exception_ptr e, tl::expected<void, ConnectError> r) mutable {
                   // When the coroutine throws, r is merely default-constructed, and for an
                   // expected<void> that means success. It must be overwritten, or the exception
                   // would be reported as a connection.
                   if (e) {
                     std::string what = "unexpected failure";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       what = ex.what();
                     } catch (...) {
                     }
                     r = tl::unexpected(ConnectError{std::nullopt, what});
                   }
                   tx.send(ConnectOutcome{std::move(r)});
                 });
  // A cancelled wait drops `closer`, which closes the socket and so ends the
  // connect under way.
  auto wait = rx.recv();
  auto outcome = co_await std::move(wait);
  if (!outcome) co_return tl::unexpected(ConnectError{std::nullopt, "connect abandoned"});
  if (!outcome->value) co_return tl::unexpected(std::move(outcome->value.error()));
  // Both pointers refer to the Connection but share ownership of the closer, so the socket is
  // closed when the last half goes. Handlers own the Connection directly, so a pending read does
  // not delay that.
  co_return Connected{ReadHalf(std::shared_ptr<Connection>(closer, connection.get())),
                      WriteHalf(std::shared_ptr<Connection>(closer, connection.get()))};
}

rt::Task<tl::expected<Message, ReadError>> ReadHalf::read() {
  // A default-constructed half has no connection and fails here instead of dereferencing null.
  if (!connection_) co_return tl::unexpected(ReadError{false, "not connected"});
  co_return co_await connection_->read();
}

namespace {
// Dropping timed_out loses nothing, since the senders that use this pass no limit.
tl::expected<void, std::string> message_only(tl::expected<void, SendFailure> sent) {
  if (!sent) return tl::unexpected(std::move(sent.error().message));
  return {};
}
}  // namespace

rt::Task<tl::expected<void, std::string>> WriteHalf::send_binary(std::span<const std::uint8_t> data) {
  if (!connection_) co_return tl::unexpected(std::string("not connected"));
  // Copied as the task runs, so the caller's span need only stay valid until the write is handed
  // over, not until it completes.
  std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
  co_return message_only(co_await connection_->write(std::move(bytes), true));
}

rt::Task<tl::expected<void, SendFailure>> WriteHalf::send_binary_within(std::span<const std::uint8_t> data,
                                                                        rt::Duration limit) {
  if (!connection_) co_return tl::unexpected(SendFailure{false, "not connected"});
  std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // After a timeout the stream may still be writing this message, so another send on the same
  // connection could overlap with it.
  co_return co_await connection_->write(std::move(bytes), true, limit);
}

rt::Task<tl::expected<void, std::string>> WriteHalf::send_text(std::string_view text) {
  if (!connection_) co_return tl::unexpected(std::string("not connected"));
  co_return message_only(co_await connection_->write(std::string(text), false));
}

rt::Task<tl::expected<void, std::string>> WriteHalf::close(std::uint16_t code, std::string reason) {
  if (!connection_) co_return tl::unexpected(std::string("not connected"));
  co_return co_await connection_->close(code, std::move(reason));
}

}  // namespace palvren::http::websocket
