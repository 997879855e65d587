#include <algorithm>
#include "utils/utf8_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace palvren::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The character at `i`: its bytes (a valid sequence) or the replacement
// character, and how many input bytes it takes.
struct Character {
  std::string_view text;
  std::size_t consumed = 0;
};

Character next_character(std::string_view bytes, std::size_t i) {
  const auto c = static_cast<unsigned char>(bytes[i]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (c < 0x80) {
    len = 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  }
  bool ok = len > 0 && i + len <= bytes.size();
  std::uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07);
  for (std::size_t k = 1; ok && k < len; ++k) {
    const auto cc = static_cast<unsigned char>(bytes[i + k]);
    if ((cc & 0xC0) != 0x80) ok = false;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  if (ok) return {bytes.substr(i, len), len};
  // Skip the maximal invalid prefix: at least one byte.
  std::size_t j = i + 1;
  while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) & 0xC0) == 0x80 && len > 1) {
    ++j;
    if (--len <= 1) break;
  }
  return {kReplacement, j - i};
}

}  // namespace

std::string utf8_prefix(std::string_view bytes, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size() && chars < limit; ++chars) {
    const Character ch = next_character(bytes, i);
    out += ch.text;
    i += ch.consumed;
  }
  return out;
}

namespace {

// The whole characters of `bytes` within `max_bytes`, and how many bytes of
// the input they took.
std::pair<std::string, std::size_t> whole_characters(std::string_view bytes, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(bytes.size(), max_bytes));
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Character ch = next_character(bytes, i);
    if (out.size() + ch.text.size() > max_bytes) break;
    out += ch.text;
    i += ch.consumed;
  }
  return {std::move(out), i};
}

}  // namespace

std::string utf8_cut(std::string_view bytes, std::size_t max_bytes) { return whole_characters(bytes, max_bytes).first; }

std::string utf8_excerpt(std::string_view bytes, std::size_t max_bytes) {
  auto [out, i] = whole_characters(bytes, max_bytes);
  if (i == bytes.size()) return out;
  // Cut further, at a character's start, to leave room for the mark.
  const std::string mark = fmt::format("... ({} bytes)", bytes.size());
  std::size_t keep = max_bytes > mark.size() ? max_bytes - mark.size() : 0;
  keep = std::min(keep, out.size());
  while (keep > 0 && keep < out.size() && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  out.resize(keep);
  return out + mark;
}

}  // namespace palvren::util
