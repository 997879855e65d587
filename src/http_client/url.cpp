/*
 * Encodes text for use inside a request address and splits a finished address into parts. The two
 * encoders share one table of bytes that stay as they are and differ in how they treat blanks, "*"
 * and dots. The parser returns either every part or nullopt, and its path and query stay
 * percent-encoded, so path_and_query() can join them again without encoding.
 */
#include "http_client/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "http_client/headers.hpp"

namespace palvren::http {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~' || c == '.';
}

// Pads to two digits, so a line feed becomes "%0A" and not "%A".
void encode_byte(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

}  // namespace

std::string url_path_segment(std::string_view text) {
  // Only a segment that is dots and nothing else is special: ".." becomes "%2E%2E", while "a..b"
  // keeps its dots.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) && !(dots_only && c == '.')) {
      out += ch;
    } else {
      encode_byte(out, c);
    }
  }
  return out;
}

std::string url_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (is_unreserved(c) || c == '*') {
      out += ch;
    } else {
      encode_byte(out, c);
    }
  }
  return out;
}

std::optional<UrlParts> parse_http_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(url.data(), url.size()));
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  UrlParts parts;
  parts.scheme = to_lower_ascii(std::string_view(u.scheme().data(), u.scheme().size()));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  if (!u.has_authority()) return std::nullopt;
  std::string host = u.host();
  // An IPv6 host arrives in brackets: "[::1]" is stored as "::1", and "[]" would be caught as
  // empty below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  parts.host = to_lower_ascii(host);
  if (u.has_port()) {
    if (u.port().empty()) {
      // "host:" with no digits counts as no port
    } else if (u.port_number() == 0 && u.port() != "0") {
      return std::nullopt;  // does not fit 16 bits
    } else {
      parts.port = u.port_number();
    }
  }
  // Dot segments removed, as they are when the request is sent.
  boost::urls::url normalized(u);
  normalized.normalize_path();
  const auto path = normalized.encoded_path();
  parts.path = path.empty() ? std::string("/") : std::string(path.data(), path.size());
  if (u.has_query()) {
    const auto q = u.encoded_query();
    parts.query = std::string(q.data(), q.size());
  }
  parts.has_userinfo = u.has_userinfo();
  return parts;
}

std::string path_and_query(const UrlParts& parts) {
  return parts.query ? fmt::format("{}?{}", parts.path, *parts.query) : parts.path;
}

}  // namespace palvren::http
