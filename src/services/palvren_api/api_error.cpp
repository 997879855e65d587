/*
 * Turns HTTP statuses, transport failures and plain messages into one error type, and errors into
 * text. Each builder sets the kind and only the field that kind uses, a status or a message.
 * display() adds the prefix from the kind, so the stored messages come without it. The debug
 * helpers are separate and take raw text or the HTTP error directly.
 */
#include "services/palvren_api/api_error.hpp"

#include <fmt/format.h>

#include "http_client/status.hpp"
#include "utils/log_text.hpp"

namespace palvren::services::palvren_api {

namespace {

std::string_view kind_name(http::HttpError::Kind kind) {
  using K = http::HttpError::Kind;
  // Without a default case, compilers can warn when a new kind is not named here.
  switch (kind) {
    case K::InvalidUrl: return "InvalidUrl";
    case K::InvalidRequest: return "InvalidRequest";
    case K::Connect: return "Connect";
    case K::Tls: return "Tls";
    case K::Timeout: return "Timeout";
    case K::Send: return "Send";
    case K::Receive: return "Receive";
    case K::Redirect: return "Redirect";
    case K::Cancelled: return "Cancelled";
    case K::Middleware: return "Middleware";
    case K::TooLarge: return "TooLarge";
    case K::Other: return "Other";
  }
  return "Other";
}

}  // namespace

PalvrenApiError status_error(int status) {
  PalvrenApiError e;
  e.kind = PalvrenApiError::Kind::Status;
  e.status = static_cast<std::uint16_t>(status);
  return e;
}

// The transport kind survives only in the text: a timeout and a failed connect both become
// Request.
PalvrenApiError request_error(const http::HttpError& error) {
  PalvrenApiError e;
  e.kind = PalvrenApiError::Kind::Request;
  e.message = error.display();
  return e;
}

PalvrenApiError general_error(std::string message) {
  PalvrenApiError e;
  e.kind = PalvrenApiError::Kind::General;
  e.message = std::move(message);
  return e;
}

PalvrenApiError send_error(const http::HttpError& error) {
  PalvrenApiError e = request_error(error);
  // Middleware failures keep their bare message in place of the HTTP error's display text, and
  // display() then prefixes it with "middleware error: ".
  if (error.kind == http::HttpError::Kind::Middleware) {
    e.kind = PalvrenApiError::Kind::Middleware;
    e.message = error.message;
  }
  return e;
}

std::string display(const PalvrenApiError& error) {
  using K = PalvrenApiError::Kind;
  switch (error.kind) {
    case K::Status:
      // A Status error without a status is shown as status 0.
      return fmt::format("HTTP Request failed with status {}", http::status_text(error.status.value_or(0)));
    case K::Request: return "request error: " + error.message;
    case K::Middleware: return "middleware error: " + error.message;
    case K::General: return error.message;
  }
  return error.message;
}

std::string debug_quote(std::string_view text) { return util::debug_quote(text); }

std::string debug_optional(const std::optional<std::string>& text) {
  // The Some(...) wrapper keeps a present text "None" distinct from an absent one.
  return text ? fmt::format("Some({})", debug_quote(*text)) : std::string("None");
}

std::string debug_text(const http::HttpError& error) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("HttpError {{ kind: {}, message: {} }}", kind_name(error.kind), debug_quote(error.message));
}

}  // namespace palvren::services::palvren_api
