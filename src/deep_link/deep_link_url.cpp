/*
 * Parses deep-link addresses, reads their form-encoded parameters and writes them back out, whole
 * or redacted. DeepLinkUrl::parse() stores the query and fragment still encoded, so pairs are
 * split at "&" and "=" before form_decode() can bring such characters out of a value. Absent parts
 * stay distinct from empty ones, which lets write() rebuild the address with the right delimiters.
 * redacted() uses the same writer after hiding the user info and the values of secret parameters.
 */
#include "deep_link/deep_link_url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace palvren::deep_link {

namespace {

// Returns -1 for anything but a hex digit; form_decode() tests for that before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid UTF-8 sequences become U+FFFD, so that every decoded text can go
// into JSON.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    // `len` is still 0 for a stray continuation byte or an impossible lead byte; a sequence cut
    // off by the end of the text fails here too.
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Refuses characters written longer than needed, such as C0 AF for "/", as well as
      // surrogates and values above 0x10FFFF.
      const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      ok = !overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a broken lead byte is kept. C0 AF
      // therefore becomes two U+FFFD.
      ++i;
    }
  }
  return out;
}

// Decodes once: "a+b%2Bc" becomes "a b+c" and "%2541" becomes "%41". A "%" without two hex digits
// after it stays as written.
std::string form_decode(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // UTF-8 is checked only after all escapes are decoded, because one character can span several of
  // them, as in "%E2%82%AC".
  return valid_utf8(bytes);
}

// RFC 3986 remove_dot_segments, with "%2e" counted as "." like browsers do.
std::string remove_dot_segments(std::string_view path) {
  auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_dotdot = [&](std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
  };
  if (path.empty()) return {};
  // The leading slash is kept apart from the segments, so ".." can never remove it.
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t start = absolute ? 1 : 0;
  while (true) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_dot(segments[i])) {
      // A final "." or ".." leaves an empty segment, which keeps the trailing slash: "/a/."
      // becomes "/a/" and "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else if (is_dotdot(segments[i])) {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(segments[i]);
    }
  }
  std::string joined = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined.push_back('/');
    joined.append(out[i]);
  }
  return joined;
}

// Only the haystack is lowered, so `needle` must be given in lower case.
bool contains_ci(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != haystack.end();
}

// `raw` with the values of secret parameters replaced, pairs kept as written.
std::string redact_form(std::string_view raw) {
  std::string out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const auto amp = raw.find('&', start);
    const std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto eq = pair.find('=');
    // The name is decoded for the test alone, so "%74oken=x" is recognised as "token" and written
    // as "%74oken=[REDACTED]".
    const std::string name = form_decode(pair.substr(0, eq));
    // `start > 0` covers a text that begins with "&": `out` is still empty at the second pair, yet
    // the separator must be written.
    if (!out.empty() || start > 0) out.push_back('&');
    if (eq != std::string_view::npos && is_secret_parameter(name)) {
      out.append(pair.substr(0, eq));
      out += "=[REDACTED]";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

// A substring test that ignores case, so "access_token" and "Client_Secret" both match, as does
// any longer name containing either word.
bool is_secret_parameter(std::string_view name) { return contains_ci(name, "token") || contains_ci(name, "secret"); }

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The `<=` lets an empty text or a trailing "&" produce one last empty pair, which is then
  // skipped.
  while (start <= text.size()) {
    const auto amp = text.find('&', start);
    const std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(form_decode(pair), std::string());
      } else {
        // Splits at the first "=" only, so "a=b=c" gives "a" the value "b=c".
        out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// A name keeps the place of its first appearance and takes its last value: a=1, b=2, a=3 becomes
// a=3, b=2.
std::vector<std::pair<std::string, std::string>> last_value_per_name(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : pairs) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
  return out;
}

// The last match wins, so the answer is the same with or without last_value_per_name(). An absent
// name gives nothing, a present but empty one gives an empty string.
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : pairs) {
    if (n == name) found = v;
  }
  return found;
}

tl::expected<DeepLinkUrl, std::string> DeepLinkUrl::parse(std::string_view text) {
  // Browsers strip leading and trailing C0 controls and spaces.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Needs a full address with a scheme. The result is a view into `text`, so every part kept is
  // copied into a string below.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return tl::unexpected(fmt::format("not a valid address: {}", parsed.error().message()));
  const boost::urls::url_view& v = *parsed;

  DeepLinkUrl url;
  url.scheme_ = std::string(v.scheme());
  // Only the scheme is lowered; the host stays as written, so comparisons with it are
  // case-sensitive.
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (v.has_authority()) {
    if (v.has_userinfo()) url.userinfo_ = std::string(v.encoded_userinfo());
    url.host_ = std::string(v.encoded_host());
    if (v.has_port()) url.port_ = std::string(v.port());
  }
  url.path_ = remove_dot_segments(v.encoded_path());
  if (v.has_query()) url.query_ = std::string(v.encoded_query());
  if (v.has_fragment()) url.fragment_ = std::string(v.encoded_fragment());
  return url;
}

std::vector<std::pair<std::string, std::string>> DeepLinkUrl::query_pairs() const {
  if (!query_) return {};
  return parse_form_pairs(*query_);
}

namespace {
std::string write(const std::string& scheme, const std::optional<std::string>& userinfo,
                  const std::optional<std::string>& host, const std::optional<std::string>& port,
                  const std::string& path, const std::optional<std::string>& query,
                  const std::optional<std::string>& fragment) {
  // A delimiter is written only for a part that is present, so an empty query still keeps its "?".
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += *host;
    if (port) out += ":" + *port;
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}
}  // namespace

std::string DeepLinkUrl::serialized() const {
  return write(scheme_, userinfo_, host_, port_, path_, query_, fragment_);
}

// The scheme, host, port and path come out unchanged. A query "access_token=abc&api_host=h"
// becomes "access_token=[REDACTED]&api_host=h", and the fragment is treated the same way.
std::string DeepLinkUrl::redacted() const {
  std::optional<std::string> userinfo;
  if (userinfo_) userinfo = "[REDACTED]";
  std::optional<std::string> query, fragment;
  if (query_) query = redact_form(*query_);
  if (fragment_) fragment = redact_form(*fragment_);
  return write(scheme_, userinfo, host_, port_, path_, query, fragment);
}

}  // namespace palvren::deep_link
