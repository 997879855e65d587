#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace palvren::http {

// Why a request has no response.
struct HttpError {
  enum class Kind {
    InvalidUrl,      // not an http(s) address
    InvalidRequest,  // a header or method that cannot be sent
    Connect,         // name resolution or connection failed
    Tls,             // handshake or certificate verification failed
    Timeout,         // connect time-out, overall time-out or low-speed abort
    Send,            // the request could not be sent (body source failed too)
    Receive,         // the response broke off or could not be read
    Redirect,        // too many redirects, or one to a refused address
    Cancelled,       // the awaiting task was cancelled
    Middleware,      // raised by a middleware layer
    TooLarge,        // the reply body grew past the client's limit
    Other,
  };

  Kind kind = Kind::Other;
  std::string message;  // details: the transport's own text

  static HttpError make(Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }
  static HttpError middleware(std::string message) { return HttpError{Kind::Middleware, std::move(message)}; }

  bool is_timeout() const { return kind == Kind::Timeout; }
  bool is_cancelled() const { return kind == Kind::Cancelled; }

  // "connection failed: <details>"; a middleware error reads
  // "middleware error: <details>".
  std::string display() const;
};

// "connection failed", "timed out", ...
std::string_view kind_text(HttpError::Kind kind);

// Writes display().
std::ostream& operator<<(std::ostream& out, const HttpError& error);

}  // namespace palvren::http

template <>
struct fmt::formatter<palvren::http::HttpError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const palvren::http::HttpError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
