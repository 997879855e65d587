#pragma once
// An HTTP request: method, address, headers and a body that is absent, held
// in memory, or streamed from a source of known length.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "http_client/headers.hpp"

namespace palvren::http {

// A streamed request body. read() runs on the HTTP client's transfer
// thread: it must not block for long (reading a local file is fine).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The exact number of bytes read() yields in total (sent as Content-Length).
  virtual std::uint64_t length() const = 0;
  // Copies up to `max` bytes into `out`; 0 only at the end. An error aborts
  // the request with a Send error carrying the text.
  virtual tl::expected<std::size_t, std::string> read(char* out, std::size_t max) = 0;
  // A fresh source that yields the same bytes from the start, for a request
  // that is sent again (retries). nullptr (the default) when the body can be
  // sent only once; such a request is never repeated.
  virtual std::shared_ptr<BodySource> rewound() const { return nullptr; }
};

// A body made of bytes held in memory.
std::shared_ptr<BodySource> memory_source(std::string bytes);

class HttpBody {
 public:
  HttpBody() = default;  // no body
  static HttpBody bytes(std::string bytes);
  static HttpBody stream(std::shared_ptr<BodySource> source);

  bool is_empty() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_bytes() const { return std::holds_alternative<std::string>(value_); }
  bool is_stream() const { return std::holds_alternative<std::shared_ptr<BodySource>>(value_); }
  // The bytes of an in-memory body (empty otherwise).
  const std::string& bytes() const;
  const std::shared_ptr<BodySource>& source() const;
  // Bytes held in memory: their count; otherwise nullopt (no body: 0).
  std::optional<std::uint64_t> memory_length() const;
  // The length that goes on the wire (streams: their declared length).
  std::uint64_t length() const;

  // A body that sends the same bytes again, or nullopt for a stream that
  // cannot be rewound.
  std::optional<HttpBody> try_clone() const;

 private:
  std::variant<std::monostate, std::string, std::shared_ptr<BodySource>> value_;
};

// Called on the transfer thread with (bytes so far, total); total is 0 when
// unknown. Must not block.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Takes the body of a successful (2xx) response piece by piece, in order, on
// the transfer thread, instead of HttpResponse::body (a download to a file).
// An error stops the transfer (Receive error carrying "body sink failed: "
// and the text). Bodies of other statuses stay in HttpResponse::body.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Before the first piece, with the final response's status and headers.
  virtual tl::expected<void, std::string> start(int /*status*/, const HeaderMap& /*headers*/) { return {}; }
  virtual tl::expected<void, std::string> write(std::string_view bytes) = 0;
};

// Asked before a redirect is followed, with the absolute address of the next
// hop; a text refuses the hop (Redirect error carrying the text).
using RedirectCheck = std::function<std::optional<std::string>(std::string_view next_url)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderMap headers;
  HttpBody body;

  // Overall time limit of this request (replaces the client's).
  std::optional<std::chrono::milliseconds> timeout;
  ProgressCallback on_upload_progress;
  ProgressCallback on_download_progress;
  std::shared_ptr<ResponseSink> response_sink;
  RedirectCheck redirect_check;

  // A copy that can be sent again; nullopt when the body is a stream that
  // cannot be rewound.
  std::optional<HttpRequest> try_clone() const;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url, HttpBody body = {});
};

}  // namespace palvren::http
