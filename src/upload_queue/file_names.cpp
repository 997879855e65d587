#include "upload_queue/file_names.hpp"

#include <cstdint>
#include <vector>

namespace palvren::upload_queue {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte,
// which then counts as a character of its own).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// The code point at `text[i]` with its length; malformed bytes decode as
// themselves, one byte long.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = sequence_length(lead);
  if (n == 1 || i + n > text.size()) return {lead, 1};
  std::uint32_t cp = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return {lead, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// The last component of `text` read as a "/"-separated path, ignoring empty
// and "." components; the whole text when there is none or it is "..".
std::string_view last_component(std::string_view text) {
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && !(part == "." && !first)) {
      last = part;
      found = true;
    }
    first = false;
    if (end == text.size()) break;
    start = end + 1;
  }
  if (!found || last == "..") return text;
  // A lone "." as the first component of a longer path is the current
  // folder, not a name.
  if (last == "." && text != ".") return text;
  return last;
}

bool is_trim_char(char c) { return c == '_' || c == '.'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim_underscores_and_dots(std::string s) {
  std::size_t b = 0;
  while (b < s.size() && is_trim_char(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && is_trim_char(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Cuts `s` to at most `max_bytes` bytes, ending on a character boundary.
std::string cut_bytes(const std::string& s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = decode_at(s, i).second;
    if (i + n > max_bytes) break;
    i += n;
  }
  return s.substr(0, i);
}

}  // namespace

std::string sanitize_filename_component(std::string_view text) {
  const std::string_view component = last_component(text);

  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size();) {
    const auto [cp, n] = decode_at(component, i);
    const bool reserved = cp == '/' || cp == '?' || cp == '<' || cp == '>' || cp == '\\' || cp == ':' ||
                          cp == '*' || cp == '|' || cp == '"';
    const bool control = cp <= 0x1F || (cp >= 0x80 && cp <= 0x9F && n > 1);
    if (reserved || control) {
      out.push_back('_');
    } else {
      out.append(component.substr(i, n));
    }
    i += n;
  }
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos) out = "_";
  out = cut_bytes(out, 255);

  std::size_t b = 0;
  while (b < out.size() && is_space(out[b])) ++b;
  std::size_t e = out.size();
  while (e > b && is_space(out[e - 1])) --e;
  out = trim_underscores_and_dots(out.substr(b, e - b));
  if (out.empty()) return "recording";
  if (out.size() <= 120) return out;

  std::size_t i = 0;
  for (int chars = 0; chars < 120 && i < out.size(); ++chars) i += decode_at(out, i).second;
  std::size_t end = i;
  while (end > 0 && is_trim_char(out[end - 1])) --end;
  if (end == 0) return "recording";
  return out.substr(0, end);
}

}  // namespace palvren::upload_queue
