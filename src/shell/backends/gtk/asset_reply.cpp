/*
 * Turns the method and URI of a page request into a finished reply. The checks run in a fixed
 * order and the first that fails decides the status: URI and scheme, then host, then method, then
 * the asset lookup. Refusals go through text_reply(), so they carry the same origin and content
 * type headers as an asset.
 */
#include "shell/backends/gtk/asset_reply.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "shell/assets.hpp"
#include "shell/command.hpp"

namespace palvren::shell::gtk {

namespace {

// The four-iterator std::equal makes strings of different length unequal; unsigned char keeps
// tolower defined for bytes above 127.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

AssetReply text_reply(int status, std::string reason, std::string text) {
  AssetReply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.content_type = "text/plain";
  reply.headers = {{"Access-Control-Allow-Origin", kLocalOrigin}, {"Content-Type", reply.content_type}};
  reply.body.assign(text.begin(), text.end());
  return reply;
}

}  // namespace

AssetReply asset_reply(const AssetResolver* resolver, std::string_view method, std::string_view uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed || !equals_ignoring_case(parsed->scheme(), kAppScheme)) {
    return text_reply(400, "Bad Request", "not an application page");
  }
  if (!equals_ignoring_case(parsed->encoded_host(), "localhost") || parsed->has_port() || parsed->has_userinfo()) {
    return text_reply(404, "Not Found", "unknown host");
  }
  const bool head = method == "HEAD";
  if (method != "GET" && !head) return text_reply(405, "Method Not Allowed", "only GET and HEAD are served");

  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  auto asset = resolver != nullptr ? resolver->get(path) : std::nullopt;
  if (!asset) return text_reply(404, "Not Found", fmt::format("asset not found: {}", path));

  AssetReply reply;
  reply.content_type = asset->mime_type.empty() ? "application/octet-stream" : asset->mime_type;
  reply.headers = {{"Access-Control-Allow-Origin", kLocalOrigin}, {"Content-Type", reply.content_type}};
  if (asset->csp_header) reply.headers.emplace_back("Content-Security-Policy", *asset->csp_header);
  // HEAD keeps the asset's headers and drops only its bytes.
  if (!head) reply.body = std::move(asset->bytes);
  return reply;
}

}  // namespace palvren::shell::gtk
