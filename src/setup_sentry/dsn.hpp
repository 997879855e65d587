#pragma once
// The address of an error-reporting project (DSN):
//   <scheme>://<public key>[:<secret>]@<host>[:<port>][/<path>]/<project id>
// Events go to "<scheme>://<host>[:<port>][/<path>]/api/<project id>/envelope/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace palvren::sentry {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string host;    // a name, an IPv4 address or a bracketed IPv6 address
  std::optional<std::uint16_t> port;
  std::string path;    // "" or "/a/b" (no trailing slash)
  std::string project_id;

  // Fails with the reason for anything but the form above (only http and
  // https, a non-empty key, a numeric project id).
  static tl::expected<Dsn, std::string> parse(std::string_view text);

  std::string envelope_url() const;
  // The value of the "X-Sentry-Auth" header for a client called `client`.
  std::string auth_header(std::string_view client) const;
  // The DSN again, without a secret.
  std::string to_string() const;
};

}  // namespace palvren::sentry
