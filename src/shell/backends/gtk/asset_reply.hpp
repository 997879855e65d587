#pragma once
// What the backend's "app" URI scheme answers: the application's pages from
// its AssetResolver under the application's own origin only.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvren::shell {
class AssetResolver;
}

namespace palvren::shell::gtk {

// The URI scheme of the application's pages ("app" of kLocalOrigin).
inline constexpr const char* kAppScheme = "app";

struct AssetReply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  // "Access-Control-Allow-Origin" (the application's origin), "Content-Type",
  // and "Content-Security-Policy" when the asset has one.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// The reply to `method` `uri`: 200 with the asset for GET and HEAD of
// "app://localhost/<path>" (query and fragment dropped; "/" when empty);
// 404 when the host is another or the resolver (may be null) has nothing;
// 405 for other methods; 400 for what is no such URI. HEAD has no body.
AssetReply asset_reply(const AssetResolver* resolver, std::string_view method, std::string_view uri);

}  // namespace palvren::shell::gtk
