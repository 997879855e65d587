#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http_client/headers.hpp"

namespace palvren::http {

struct HttpResponse {
  int status = 0;
  HeaderMap headers;  // of the final response (after redirects)
  std::string body;   // empty when the request gave the body to a sink
  std::string url;    // the address that answered (after redirects)

  bool is_success() const { return status >= 200 && status <= 299; }
  // The declared Content-Length, when present and valid.
  std::optional<std::uint64_t> content_length() const;
};

}  // namespace palvren::http
