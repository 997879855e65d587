/*
 * Turns one request into a chain of requests, each sent only after the previous answer's status
 * and Location have been examined. The loop in follow_redirects holds two objects: the request
 * given away to the hop, and a clone taken beforehand, which becomes the next hop once it has
 * passed the checks and been rewritten. FollowRedirects::handle plugs the rest of a middleware
 * chain into that loop as the sender of a hop.
 */
#include "http_client/redirect.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace palvren::http {
namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // std::tolower is undefined for a negative char, hence the casts.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && iequals_prefix(a, b); }

// scheme://host:port with the default port written out.
std::string origin_of(std::string_view url) {
  auto parts = parse_http_url(url);
  if (!parts) return {};
  const std::uint16_t port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  return fmt::format("{}://{}:{}", parts->scheme, parts->host, port);
}

bool is_followed(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

bool names_user_or_device(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie") ||
         iequals_prefix(name, "x-palvren-");
}

std::optional<std::string> redirect_target(std::string_view base, std::string_view location) {
  auto from = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!from || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

rt::Task<HttpResult> FollowRedirects::handle(HttpRequest request, Extensions extensions, Next next) {
  // The lambda borrows next and extensions from this coroutine's frame, which stays alive until
  // the awaited task has ended.
  auto task = follow_redirects(std::move(request), max_redirects_, [&next, &extensions](HttpRequest hop) {
    return next.run(std::move(hop), extensions);
  });
  co_return co_await std::move(task);
}

rt::Task<HttpResult> follow_redirects(HttpRequest request, std::size_t max_redirects, SendHop send_hop,
                                      HopCheck hop_check) {
  for (std::size_t hops = 0;; ++hops) {
    // A copy for the next hop, taken before this one sends the body.
    std::optional<HttpRequest> again = request.try_clone();
    auto task = send_hop(std::move(request));
    HttpResult result = co_await std::move(task);
    if (!result || !is_followed(result->status)) co_return result;
    auto location = result->headers.get("location");
    if (!location) co_return result;
    auto target = redirect_target(result->url, *location);
    if (!target || !parse_http_url(*target)) {
      co_return tl::make_unexpected(HttpError::make(HttpError::Kind::Redirect, "a redirect to no address: " + *location));
    }
    // With a limit of 2, hops 0 and 1 pass and the third redirect fails here; a limit of 0 refuses
    // the first.
    if (hops >= max_redirects) {
      co_return tl::make_unexpected(
          HttpError::make(HttpError::Kind::Redirect, fmt::format("more than {} redirects", max_redirects)));
    }
    if (result->url.starts_with("https:") && !target->starts_with("https:")) {
      co_return tl::make_unexpected(
          HttpError::make(HttpError::Kind::Redirect, "a redirect from https to " + *target + " is not followed"));
    }
    if (!again) {
      co_return tl::make_unexpected(HttpError::make(
          HttpError::Kind::Redirect, "a redirect to " + *target + " is not followed: the body cannot be sent again"));
    }
    if (hop_check) {
      if (auto refused = hop_check(*target)) co_return tl::make_unexpected(HttpError::make(HttpError::Kind::Redirect, *refused));
    }
    // The clone carries this check along, so it is asked again on later hops.
    if (again->redirect_check) {
      if (auto refused = again->redirect_check(*target)) {
        co_return tl::make_unexpected(HttpError::make(HttpError::Kind::Redirect, *refused));
      }
    }
    const int status = result->status;
    // A HEAD stays a HEAD even after 303, and a PUT answered with 301 keeps its method and body.
    if (status == 303 || ((status == 301 || status == 302) && again->method == "POST")) {
      if (again->method != "HEAD") again->method = "GET";
      again->body = HttpBody();
      again->headers.erase("content-type");
      again->headers.erase("content-length");
    }
    // Compared with the address that just answered; fields dropped here stay gone, even if a later
    // hop returns to the first origin.
    if (origin_of(*target) != origin_of(result->url)) {
      std::vector<std::string> dropped;
      // Names are gathered first because erasing from the headers would disturb the loop over
      // them.
      for (const auto& field : again->headers) {
        if (names_user_or_device(field.first)) dropped.push_back(field.first);
      }
      for (const auto& name : dropped) again->headers.erase(name);
    }
    again->url = std::move(*target);
    request = std::move(*again);
  }
}

}  // namespace palvren::http
