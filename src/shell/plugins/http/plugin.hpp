#pragma once
// The shell's HTTP plugin ("http"): the registry of middleware layers that
// every client built through it wears, and the fetch of the pages, which
// goes through the same layers as the core's own requests.
//
// Product code:
//   add_middleware_layer(app, layer);                  // set-up, in order
//   auto client = build_client_with_middleware(app, palvren_http_client());
//   co_await client.execute(request);
// A client copies the layer list when it is built; layers added later do
// not reach it. Both functions need the plugin to be set up (a missing
// plugin ends the process: a programming error).
//
// Page commands, "plugin:http|<command>", shaped like the JS API of the
// common desktop-shell HTTP plugin:
//
//   command            arguments                              reply
//   fetch              clientConfig: {method, url,            rid (number) of the request,
//                        headers: [[name, value], ...],       which starts at once
//                        data: [bytes] | text | null,
//                        connectTimeout?: ms,
//                        maxRedirections?: n}
//   fetch_send         rid (of fetch)                         {status, statusText, url,
//                                                              headers: [[name, value], ...],
//                                                              rid (of the body)}
//   fetch_read_body    rid (of fetch_send's reply)            the body: {"encoding": "text",
//                                                              "data": <the UTF-8 text>} or
//                                                              {"encoding": "base64", "data":
//                                                              <Base64>} for other bytes; the
//                                                              body is then released
//   fetch_cancel       rid (of fetch)                         null; the request ends, a
//                                                              waiting fetch_send fails with
//                                                              "request canceled"
//   fetch_cancel_body  rid (of the body)                      null; the body is released
//
// The URL of fetch must lie in the scope the command authority gathered for
// the call (see scope.hpp): "url not allowed on the configured scope: <url>"
// otherwise; only http and https are fetched. Other errors are plain texts:
// bad arguments ("invalid args `rid` for command `fetch_send`: ..."), an
// unknown rid ("invalid resource id"), or the request's own error text. A
// reply body past 32 MiB fails the fetch ("response too large: ...").

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http_client/client.hpp"
#include "http_client/middleware.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell::plugins::http {

inline constexpr const char* kPluginName = "http";
// The largest reply body a page's fetch receives.
inline constexpr std::uint64_t kPageFetchMaxResponseBytes = 32ull * 1024 * 1024;

// The plugin's shared state, registered in the app state by its set-up.
class HttpPluginState {
 public:
  // `fetch_options`: the base settings of the clients that fetch builds.
  // `body_limit`: the largest reply body of a page's fetch.
  explicit HttpPluginState(palvren::http::HttpClientOptions fetch_options = {},
                           std::uint64_t body_limit = kPageFetchMaxResponseBytes);

  void add_layer(std::shared_ptr<palvren::http::Middleware> layer);
  // A copy of the list, in registration order.
  palvren::http::MiddlewareList layers() const;

  const palvren::http::HttpClientOptions& fetch_options() const { return fetch_options_; }
  std::uint64_t body_limit() const { return body_limit_; }

  // Page resources (requests in flight and bodies), by rid.
  struct Resource;
  std::uint64_t add_resource(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> resource(std::uint64_t rid) const;
  std::shared_ptr<Resource> take_resource(std::uint64_t rid);
  std::size_t resource_count() const;

 private:
  palvren::http::HttpClientOptions fetch_options_;
  std::uint64_t body_limit_;
  mutable std::mutex layers_mutex_;
  palvren::http::MiddlewareList layers_;
  mutable std::mutex resources_mutex_;
  std::uint64_t next_rid_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Resource>> resources_;
};

std::unique_ptr<Plugin> make_plugin(palvren::http::HttpClientOptions fetch_options = {},
                                    std::uint64_t body_limit = kPageFetchMaxResponseBytes);

// Appends `layer` to the registry of the plugin's state.
void add_middleware_layer(const App& app, std::shared_ptr<palvren::http::Middleware> layer);
// `client` wrapped in the layers registered so far, the first outermost.
palvren::http::ClientWithMiddleware build_client_with_middleware(const App& app, palvren::http::HttpClient client);

}  // namespace palvren::shell::plugins::http
