#pragma once
// Small helpers for request addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvren::http {

// Percent-encodes `text` as one path segment: every byte but ALPHA, DIGIT,
// "-", ".", "_" and "~" is encoded, and the dots of a segment "." or ".."
// too, so an id can never add, leave or climb a path level.
//   "/sessions/" + url_path_segment(id)
std::string url_path_segment(std::string_view text);

// Percent-encodes `text` for a query component (application/x-www-form-
// urlencoded: blanks as "+").
std::string url_query_component(std::string_view text);

struct UrlParts {
  std::string scheme;  // lowercase
  std::string host;    // lowercase; IPv6 without brackets
  std::optional<std::uint16_t> port;  // when written in the address
  std::string path;    // encoded, dot segments removed; "/" when empty
  std::optional<std::string> query;   // without "?"
  bool has_userinfo = false;
};

// An absolute http(s) address split into parts, or nullopt.
std::optional<UrlParts> parse_http_url(std::string_view url);

// The path, followed by "?" and the query when there is one ("/a?x=1").
std::string path_and_query(const UrlParts& parts);

}  // namespace palvren::http
