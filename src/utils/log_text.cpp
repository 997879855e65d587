#include "utils/log_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "utils/utf8_text.hpp"

namespace palvren::util {
namespace {

// The code point of the UTF-8 sequence starting with b0 b1 b2 when it is one
// that ends a line or turns the text's direction for a reader (the line and
// paragraph separators U+2028 and U+2029, the bidirectional marks, embeddings,
// overrides and isolates: a "\u202e" makes the rest of a line read
// backwards); else 0.
char32_t hidden_format_char(unsigned char b0, unsigned char b1, unsigned char b2) {
  if (b0 == 0xD8 && b1 == 0x9C) return 0x061C;  // ARABIC LETTER MARK
  if (b0 != 0xE2 || (b1 != 0x80 && b1 != 0x81) || (b2 & 0xC0) != 0x80) return 0;
  const char32_t cp = 0x2000 + (static_cast<char32_t>(b1 & 0x3F) << 6) + (b2 & 0x3F);
  const bool hidden = cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069);
  return hidden ? cp : 0;
}

}  // namespace

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += fmt::format("\\x{:02x}", u);
    } else if (u == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // C1 controls (U+0080 to U+009F): NEL ends a line for some readers.
      out += fmt::format("\\u{:04x}", next(1));
      i += 1;
    } else if (const char32_t cp = hidden_format_char(u, next(1), next(2)); cp != 0) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      i += cp < 0x800 ? 1 : 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_for_log(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return escape_for_log(text);
  return escape_for_log(utf8_cut(text, max_bytes)) + "...";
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
