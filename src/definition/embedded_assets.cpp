/*
 * Turns a requested URL into a response built from Brotli-compressed files held in memory.
 * serve_asset() reduces the URL to a path, tries a series of keys on the table, and derives the
 * content type from the path and the decompressed bytes. The table keeps views of the stored data
 * and decompresses anew on each get(), so lookups share no mutable state. EmbeddedAssetResolver
 * wraps the same route for callers that have a path instead of a URL. The text helpers replace
 * invalid UTF-8 rather than fail, so malformed escapes or pages still give an answer.
 */
#include "definition/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "logging/log.hpp"

namespace palvren::definition {
namespace {

constexpr std::string_view kLogTarget = "palvren_desktop::definition::assets";
constexpr std::size_t kWindowSize = 4096;

// The size check covers the offset as well, so short input is a plain mismatch: "WEBP" at offset 8
// needs at least 12 bytes.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t offset = 0) {
  if (bytes.size() < offset + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Markup that begins with one of these tags (after white space) is HTML.
bool looks_like_html(std::string_view text) {
  static constexpr std::string_view kTags[] = {"<!doctype html", "<html", "<head", "<body", "<script",
                                               "<title", "<style", "<iframe", "<!--"};
  for (std::string_view tag : kTags) {
    if (!starts_with_nocase(text, tag)) continue;
    // A comment opener needs no delimiter after it. The other tags do, which keeps "<header>" from
    // passing as "<head": the next character is "e".
    if (tag == "<!--") return true;
    if (text.size() == tag.size()) return false;
    const char next = text[tag.size()];
    if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r') return true;
  }
  return false;
}

bool looks_like_svg(std::string_view text) {
  if (starts_with_nocase(text, "<svg")) return true;
  if (!starts_with_nocase(text, "<?xml")) return false;
  // An XML declaration alone does not make an SVG; the root tag must show up within the first 1024
  // bytes. Unlike the prefix tests, this search is case-sensitive.
  return text.substr(0, 1024).find("<svg") != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
  const std::uint8_t b0 = s[i];
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // low and high bound the second byte only; later ones may span 80 to BF. The narrower bounds
  // below shut out overlong forms (after E0 and F0), surrogates (after ED) and code points above
  // U+10FFFF (after F4).
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; each counts as one
    // bad byte.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = s[i + k];
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      // The bytes accepted so far form one invalid unit, and the offending byte is left to be read
      // afresh. For E2 82 41 the check fails at k = 2, so two bytes are skipped and 41 still comes
      // out as "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// ---- table ------------------------------------------------------------------------

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const EmbeddedAsset> assets,
                                       std::span<const std::string_view> script_hashes,
                                       std::map<std::string, std::vector<std::string>> page_hashes)
    : assets_(assets), script_hashes_(script_hashes), page_hashes_(page_hashes.begin(), page_hashes.end()) {
  index_.reserve(assets.size());
  // The map keys are views of the assets' own keys, not copies. emplace keeps the first entry when
  // a key occurs twice.
  for (std::size_t i = 0; i < assets.size(); ++i) index_.emplace(assets[i].key, i);
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return brotli_decompress(assets_[it->second].bytes());
}

std::vector<std::string> EmbeddedAssetTable::csp_hashes(std::string_view key) const {
  std::vector<std::string> hashes;
  // An unknown key is no error; the result then holds just the script hashes.
  if (const auto it = page_hashes_.find(key); it != page_hashes_.end()) hashes = it->second;
  hashes.insert(hashes.end(), script_hashes_.begin(), script_hashes_.end());
  return hashes;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The stored size is only a first guess at the capacity; the output grows past it as needed.
  out.reserve(stored.size());
  std::array<std::uint8_t, kWindowSize> window{};
  std::size_t position = 0;
  for (;;) {
    // `position` counts the bytes the decoder has consumed, so the subtraction cannot wrap below
    // zero.
    const std::size_t chunk = std::min(kWindowSize, stored.size() - position);
    const std::uint8_t* next_in = stored.data() + position;
    std::size_t avail_in = chunk;
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_in now holds what the decoder left unread. With a chunk of 4096 and 96 left over,
    // position moves by 4000 and those 96 bytes are offered again in the next round.
    position += chunk - avail_in;
    // next_out has moved just past the last byte written. The window is reused, so its content
    // must be copied out before the next round, whatever the result was.
    out.insert(out.end(), window.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the data is not what was stored.
        if (position != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // Empty input ends here too, on the first round.
        if (position == stored.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The input may already be used up at this point; the next round then passes an empty
        // chunk just to drain the decoder into the window.
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// ---- content types ------------------------------------------------------------------

std::string_view content_type_for_extension(std::string_view path) {
  // The search covers the whole path, not only its last segment: "/v1.2/page" gives "2/page",
  // which is unknown and falls to "text/html". The comparison below is case-sensitive, so "JS" is
  // unknown as well.
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "text/html";
}

std::optional<std::string_view> content_signature_type(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  // The sv suffix matters for the signatures that contain zero bytes: as plain C strings they
  // would end at the first one and match far too much.
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  if (starts_with(bytes, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(bytes, "\x00\x00\x01\x00"sv)) return "image/vnd.microsoft.icon";
  if (starts_with(bytes, "\x00\x01\x00\x00\x00"sv) || starts_with(bytes, "true"sv)) return "font/ttf";
  if (starts_with(bytes, "OTTO"sv)) return "font/otf";
  if (starts_with(bytes, "wOFF"sv)) return "font/woff";
  if (starts_with(bytes, "wOF2"sv)) return "font/woff2";
  if (starts_with(bytes, "%PDF-"sv)) return "application/pdf";
  // The literal is split because "a" is a hex digit and would otherwise be absorbed into the \x
  // escape.
  if (starts_with(bytes, "\x00" "asm"sv)) return "application/wasm";
  if (starts_with(bytes, "ftyp"sv, 4)) return "video/mp4";

  // Text is judged by its first 4096 bytes at most, after a byte order mark and leading white
  // space are skipped. A sample of nothing but white space names no type.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 4096));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t start = text.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  if (looks_like_html(text)) return "text/html";
  if (looks_like_svg(text)) return "image/svg+xml";
  return std::nullopt;
}

std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) {
  // The extension must win for SVG: a file opening with a comment would match "<!--" and be served
  // as HTML.
  if (path.ends_with(".svg")) return std::string(content_type_for_extension(path));
  const auto signature = content_signature_type(bytes);
  if (signature && *signature != "text/plain") return std::string(*signature);
  return std::string(content_type_for_extension(path));
}

// ---- text ---------------------------------------------------------------------------------

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(bytes, i, bad);
    if (length == 0) {
      text.append("\xEF\xBF\xBD");
      // `bad` is at least 1, so the loop advances on invalid input too.
      i += bad;
    } else {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    }
  }
  return text;
}

std::string percent_decode_lossy(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present, otherwise the "%" is kept as it stands. "%41" becomes 4 * 16 +
    // 1 = 65, "A", while "%4" and "%zz" pass through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(static_cast<std::uint8_t>(text[i]));
  }
  // UTF-8 is checked only after all escapes are decoded, because one character may be spread over
  // several of them, as in "%C3%A9".
  return utf8_lossy(bytes);
}

// ---- serving ---------------------------------------------------------------------------------

std::optional<std::string> AssetResponse::header(std::string_view name) const {
  // The lengths must agree as well, and the first of several equal names wins.
  for (const auto& [key, value] : headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return value;
    }
  }
  return std::nullopt;
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view url, std::string_view origin) {
  // Cutting comes before decoding, so an escaped "%3F" or "%23" stays part of the path.
  const std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);

  std::string_view raw;
  // A URL that equals the origin or does not start with it leaves `raw` empty and so leads to the
  // entry page.
  if (url.starts_with(origin) && url.size() > origin.size()) raw = url.substr(origin.size());
  // Makes "/docs/" and "/docs" the same request, and reduces "/" to the empty path handled below.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) path = "index.html";
  // The slash is put back when the key is built, so paths with and without it reach the same file.
  if (path.starts_with('/')) path.erase(0, 1);

  std::string key = "/" + path;
  // get() also returns nullopt for data that does not decompress, so a corrupt file goes through
  // the same fallbacks as an absent one. "docs" tries "/docs", "/docs.html", "/docs/index.html"
  // and last "/index.html".
  auto bytes = table.get(key);
  if (!bytes) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html", path, path);
    key = "/" + path + ".html";
    bytes = table.get(key);
  }
  if (!bytes) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", path, path);
    key = "/" + path + "/index.html";
    bytes = table.get(key);
  }
  if (!bytes) {
    log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", path);
    key = "/index.html";
    bytes = table.get(key);
  }

  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (!bytes) {
    const std::string error = fmt::format("asset not found: {}", path);
    log::error(kLogTarget, "{}", error);
    response.status = 500;
    response.content_type = "text/plain";
    response.headers.emplace_back("Content-Type", response.content_type);
    response.body = to_bytes(error);
    return response;
  }

  // The type follows the requested path, not the key that answered. "/settings" served from
  // "/settings.html" has no extension, so its signature decides, or else the "text/html" default.
  response.content_type = content_type_for(path, *bytes);
  response.headers.emplace_back("Content-Type", response.content_type);
  // `key` names the file actually found, so pages reached through a fallback are made valid UTF-8
  // too. Other files keep their exact bytes.
  if (key.ends_with(".html")) {
    response.body = to_bytes(utf8_lossy(*bytes));
  } else {
    response.body = std::move(*bytes);
  }
  return response;
}

std::optional<shell::Asset> EmbeddedAssetResolver::get(std::string_view path) const {
  // Going through a full URL gives resolver callers the same decoding and fallbacks as a web view.
  // An unknown path therefore yields the entry page; nullopt comes back only when that cannot be
  // read either.
  AssetResponse response = serve_asset(*table_, std::string(kAppOrigin) + std::string(path));
  if (response.status != 200) return std::nullopt;
  return shell::Asset{std::move(response.body), std::move(response.content_type), std::nullopt};
}

}  // namespace palvren::definition
