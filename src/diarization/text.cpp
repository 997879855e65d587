/*
 * Trims, lower-cases and collapses UTF-8 text, and compares strings without regard to ASCII case.
 * Trimming and lower-casing handle ASCII directly and leave the rest to ICU. White space is judged
 * one code point at a time, and ill-formed UTF-8 counts as text, so it is kept. No state is held
 * between calls.
 */
#include "diarization/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace palvren::diarization::text {
namespace {

// The range runs from 0x09 to 0x0D: tab, line feed, vertical tab, form feed and carriage return.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    if (bytes[begin] < 0x80) {
      if (!is_ascii_space(bytes[begin])) break;
      ++begin;
      continue;
    }
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence, which ends the trim. A no-break
    // space, C2 A0, is skipped as one step of two bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  if (begin == length) return text.substr(text.size());
  std::int32_t end = length;
  while (end > begin) {
    if (bytes[end - 1] < 0x80) {
      if (!is_ascii_space(bytes[end - 1])) break;
      --end;
      continue;
    }
    std::int32_t previous = end;
    UChar32 c = 0;
    // Steps back over one whole code point with begin as the limit, so it cannot run into what the
    // first loop removed.
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string to_lower(std::string_view text) {
  // ASCII text lower-cases the same way without the case map.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status) || !map) return std::string(text);
  // Lower case can take more bytes than the source, hence the 16 spare. On overflow n is the
  // length needed, so the second attempt has exactly enough; ICU reports the missing terminator as
  // a warning, which U_FAILURE does not count.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                                text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

std::string collapse_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::string out;
  bool pending_space = false;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // A space is written only once more text follows, so neither end gets one: "  Ann \t Lee "
      // becomes "Ann Lee".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view b) {
  // Folding A to Z keeps the length, so unequal sizes settle it. Bytes from 0x80 up must match
  // exactly: É and é differ.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace palvren::diarization::text
