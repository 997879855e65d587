#pragma once
// The error type of the backend client's token and frame-metadata calls, and
// the text forms the client writes into its error texts and log lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_api.hpp"
#include "http_client/error.hpp"

namespace palvren::services::palvren_api {

// Four kinds: Status (the reply's status code), Request (no reply:
// connection, TLS, time limit), Middleware (raised by a layer) and General
// (a message). The sign-in code declares the type; the client returns it.
using PalvrenApiError = auth::AuthTokenApiError;

PalvrenApiError status_error(int status);
PalvrenApiError request_error(const http::HttpError& error);
PalvrenApiError general_error(std::string message);
// A send failure: Middleware for an error a layer raised, Request otherwise.
PalvrenApiError send_error(const http::HttpError& error);

// "HTTP Request failed with status 502 Bad Gateway", "request error:
// connection failed: ...", "middleware error: ...", or the message.
std::string display(const PalvrenApiError& error);

// A text in its quoted, escaped debug form: "a \"b\"\n" -> "\"a \\\"b\\\"\\n\"".
std::string debug_quote(std::string_view text);
// None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);
// HttpError { kind: Timeout, message: "..." }
std::string debug_text(const http::HttpError& error);

}  // namespace palvren::services::palvren_api
