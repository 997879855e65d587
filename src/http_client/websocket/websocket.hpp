#pragma once
// A WebSocket client on the task runtime.
//
//   auto request = websocket::make_request("wss://host/path?x=1");
//   websocket::add_header(*request, "Authorization", "Bearer ...");
//   auto connected = co_await websocket::connect(std::move(*request));
//   if (!connected && connected.error().refusal) ... status, headers, body
//   auto& [reader, writer] = *connected;
//   co_await writer.send_binary(bytes);
//   auto message = co_await reader.read();   // text, binary or close
//
// "wss://" runs TLS with the HTTP client's trusted roots (system bundle,
// built-in roots, the test CA), SNI and a host-name check; "ws://" is plain
// TCP. Pings from the server are answered while a read is pending.
//
// Every wait of this client may be cancelled (select, timeout) without loss:
// a cancelled read keeps its message for the next read, and a cancelled
// connect closes its socket. The socket closes when both halves are gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace palvren::http::websocket {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The opening request: the address and the headers added to the standard
// upgrade headers.
struct WsRequest {
  std::string url;
  bool tls = true;
  std::string host;    // without brackets for IPv6
  std::string port;    // "443" / "80" when the address has none
  std::string target;  // path and query, "/" at least
  HeaderFields headers;
};

// Parses a "ws://" or "wss://" address.
tl::expected<WsRequest, std::string> make_request(std::string_view url);
// Adds a header; a name that is not a token, or a value holding a control
// character other than the tab, is refused.
tl::expected<void, std::string> add_header(WsRequest& request, std::string_view name, std::string_view value);

// The HTTP answer that refused the upgrade.
struct Refusal {
  std::uint16_t status = 0;
  HeaderFields headers;
  std::string body;
  // First value of `name` (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct ConnectError {
  std::optional<Refusal> refusal;  // set when the server answered with HTTP
  std::string message;             // what failed (name resolution, TCP, TLS, ...)
};

struct Message {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;                       // text or binary payload
  std::optional<std::uint16_t> close_code;  // Close: absent when the frame had none
  std::string close_reason;
};

struct ReadError {
  bool ended = false;  // the connection ended without a close frame
  std::string message;
};

class Connection;

struct SendFailure {
  bool timed_out = false;
  std::string message;
};

class ReadHalf {
 public:
  ReadHalf() = default;
  explicit ReadHalf(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // The next message. After a Close, or an error, further reads fail.
  rt::Task<tl::expected<Message, ReadError>> read();

 private:
  std::shared_ptr<Connection> connection_;
};

class WriteHalf {
 public:
  WriteHalf() = default;
  explicit WriteHalf(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // One binary message, written out to the socket. One send at a time.
  rt::Task<tl::expected<void, std::string>> send_binary(std::span<const std::uint8_t> data);
  // The same, answered as timed out when it is not written out within
  // `limit` (on the runtime's clock); the connection is then to be given up.
  rt::Task<tl::expected<void, SendFailure>> send_binary_within(std::span<const std::uint8_t> data, rt::Duration limit);
  rt::Task<tl::expected<void, std::string>> send_text(std::string_view text);
  // Starts the closing handshake (does not wait for the peer's answer).
  rt::Task<tl::expected<void, std::string>> close(std::uint16_t code = 1000, std::string reason = {});

 private:
  std::shared_ptr<Connection> connection_;
};

struct Connected {
  ReadHalf reader;
  WriteHalf writer;
};

// Connects, runs TLS for "wss://" and the upgrade. No time limit of its own:
// wrap it in rt::timeout.
rt::Task<tl::expected<Connected, ConnectError>> connect(WsRequest request);

}  // namespace palvren::http::websocket
