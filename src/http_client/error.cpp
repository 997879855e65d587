/*
 * Turns an HttpError into text for logs and messages: a fixed phrase for the kind, followed by the
 * details when there are any. The stream operator goes through display(), so it prints the same
 * text.
 */
#include "http_client/error.hpp"

#include <ostream>

namespace palvren::http {

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::InvalidUrl: return "invalid URL";
    case HttpError::Kind::InvalidRequest: return "invalid request";
    case HttpError::Kind::Connect: return "connection failed";
    case HttpError::Kind::Tls: return "TLS failure";
    case HttpError::Kind::Timeout: return "timed out";
    case HttpError::Kind::Send: return "sending the request failed";
    case HttpError::Kind::Receive: return "receiving the response failed";
    case HttpError::Kind::Redirect: return "redirect refused";
    case HttpError::Kind::Cancelled: return "request cancelled";
    case HttpError::Kind::Middleware: return "middleware error";
    case HttpError::Kind::TooLarge: return "response too large";
    case HttpError::Kind::Other: return "request failed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "request failed";
}

std::string HttpError::display() const {
  // Without details the phrase stands alone, with no trailing colon: Timeout and "" give "timed
  // out".
  if (message.empty()) return std::string(kind_text(kind));
  return fmt::format("{}: {}", kind_text(kind), message);
}

std::ostream& operator<<(std::ostream& out, const HttpError& error) { return out << error.display(); }

}  // namespace palvren::http
