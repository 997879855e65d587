#pragma once
// Redirects followed one hop at a time, by a middleware layer that sits
// innermost in a chain whose client follows none itself:
//
//   ClientWithMiddleware client(no_redirects_client, {..., std::make_shared<FollowRedirects>(10)});
//
// 301, 302, 303, 307 and 308 with a Location are followed (300 and the
// other 3xx are answered as they came); a relative Location is resolved
// against the address that answered. 303, and 301/302 after a POST, go on
// as a GET without a body; 307 and 308 keep the method and the body (one
// that cannot be sent again ends the request with a Redirect error). A hop
// from https to another scheme is refused, then the request's
// redirect_check is asked. A hop to another origin (scheme, host or port)
// drops every header that names the user or the device. More than the
// limit of hops is a Redirect error.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/middleware.hpp"

namespace palvren::http {

// A field that names the user or the device: Authorization,
// Proxy-Authorization, Cookie and every "X-Palvren-..." field.
bool names_user_or_device(std::string_view header_name);

// The address `location` leads to from `base` (absolute), or nullopt when
// it is no address.
std::optional<std::string> redirect_target(std::string_view base, std::string_view location);

// Sends one hop of a request; its redirects are answered as they came.
using SendHop = std::function<rt::Task<HttpResult>(HttpRequest)>;
// Asked before each hop after the first, with its absolute address; a text
// refuses the hop (Redirect error carrying the text).
using HopCheck = std::function<std::optional<std::string>(std::string_view next_url)>;

// `request` sent with `send_hop`, its redirects followed as described above
// (the client follows this way when its policy says so; libcurl follows none).
rt::Task<HttpResult> follow_redirects(HttpRequest request, std::size_t max_redirects, SendHop send_hop,
                                      HopCheck hop_check = {});

class FollowRedirects final : public Middleware {
 public:
  explicit FollowRedirects(std::size_t max_redirects) : max_redirects_(max_redirects) {}
  rt::Task<HttpResult> handle(HttpRequest request, Extensions extensions, Next next) override;

 private:
  std::size_t max_redirects_;
};

}  // namespace palvren::http
