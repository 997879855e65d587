/*
 * Reads the declared body length from the headers; the whole value must be digits fitting 64 bits,
 * so "12 " or "-1" gives nullopt.
 */
#include "http_client/response.hpp"

#include <charconv>

namespace palvren::http {

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto v = headers.get("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace palvren::http
