#pragma once
// The web interface inside the executable: every file of the web
// distribution folder, Brotli-compressed at build time (tools/embed_assets),
// keyed by its path with a leading "/" ("/index.html",
// "/assets/app-1a2b3c4d.js"). Files are decompressed on every lookup; the
// table only refers to the stored bytes, which live in the program.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/command.hpp"

namespace palvren::definition {

// One stored file (as the generator writes it).
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
  std::span<const unsigned char> bytes() const { return {data, size}; }
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  // `assets` and `script_hashes` must outlive the table (static data).
  EmbeddedAssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes,
                     std::map<std::string, std::vector<std::string>> page_hashes = {});

  // The decompressed file; nullopt when `key` is absent or its bytes do not
  // decompress. Exact, case-sensitive match; no fallback.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // The page's own hash expressions followed by every script hash.
  std::vector<std::string> csp_hashes(std::string_view key) const;
  // Every key with its stored bytes, in key order.
  std::span<const EmbeddedAsset> entries() const { return assets_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  std::size_t size() const { return assets_.size(); }
  bool contains(std::string_view key) const { return index_.contains(key); }

 private:
  std::span<const EmbeddedAsset> assets_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::span<const std::string_view> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// Decompresses one Brotli stream through 4096-byte windows; nullopt when
// the stream is corrupt or truncated.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored);

// ---- serving ------------------------------------------------------------------

// The application's own origin (scheme and host).
inline constexpr std::string_view kAppOrigin = shell::kLocalOrigin;

struct AssetResponse {
  int status = 200;
  std::string content_type;
  // In order: "Access-Control-Allow-Origin", "Content-Type" (and
  // "Content-Security-Policy" when a policy is configured; never here).
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::optional<std::string> header(std::string_view name) const;
};

// Answers a web view's request for `url` under `origin`: query and fragment
// ignored; "" and "/" mean the entry page; a path that is no key falls back
// to "<path>.html", "<path>/index.html" and finally "/index.html"; nothing
// found gives status 500 "asset not found: <path>".
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view url, std::string_view origin = kAppOrigin);

// Content type of a served file from its requested path and its bytes:
// ".svg" by extension, else by content signature, else by extension.
std::string content_type_for(std::string_view path, std::span<const std::uint8_t> bytes);
// The type a content signature names, or nullopt.
std::optional<std::string_view> content_signature_type(std::span<const std::uint8_t> bytes);
// The type for the text after the last "." of `path` ("text/html" when
// unknown or none).
std::string_view content_type_for_extension(std::string_view path);

// Percent-decodes `text`; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);
// `bytes` as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The shell's asset interface over a table.
class EmbeddedAssetResolver final : public shell::AssetResolver {
 public:
  explicit EmbeddedAssetResolver(std::shared_ptr<const EmbeddedAssetTable> table) : table_(std::move(table)) {}
  std::optional<shell::Asset> get(std::string_view path) const override;
  AssetResponse serve(std::string_view url) const { return serve_asset(*table_, url); }
  const EmbeddedAssetTable& table() const { return *table_; }

 private:
  std::shared_ptr<const EmbeddedAssetTable> table_;
};

}  // namespace palvren::definition
