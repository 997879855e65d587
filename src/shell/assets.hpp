#pragma once
// The application's own pages: what a webview is served under the local
// origin (shell::kLocalOrigin). The application definition implements the
// resolver over its embedded asset table; a toolkit backend answers its
// custom URI scheme from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palvren::shell {

struct Asset {
  std::vector<std::uint8_t> bytes;  // as served (decompressed)
  std::string mime_type;            // "text/html", "application/javascript", ...
  // The Content-Security-Policy header to serve with it, when any.
  std::optional<std::string> csp_header;
};

class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  // `path` begins with "/" ("/index.html", "/toolbar"); query and fragment
  // are already removed. nullopt: nothing to serve.
  virtual std::optional<Asset> get(std::string_view path) const = 0;
};

}  // namespace palvren::shell
