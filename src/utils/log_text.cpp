#include "utils/log_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace palvren::util {

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return escape_for_log(text);
  return escape_for_log(text.substr(0, max_bytes)) + "...";
}

std::string address_for_log(std::string_view address) {
  address = address.substr(0, std::min(address.find('?'), address.find('#')));
  std::size_t authority = 0;
  if (const auto sep = address.find("://"); sep != std::string_view::npos) authority = sep + 3;
  const std::size_t authority_end = std::min(address.find('/', authority), address.size());
  const std::string_view host_part = address.substr(authority, authority_end - authority);
  std::string out(address.substr(0, authority));
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    out += host_part.substr(at + 1);
  } else {
    out += host_part;
  }
  out += address.substr(authority_end);
  return escape_for_log(out, 300);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace palvren::util
