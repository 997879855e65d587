/*
 * Splits a DSN string into checked parts and builds from them the envelope URL, the auth header
 * value and a printable DSN. Parsing works from left to right over string views, copying parts
 * into the result as it goes, and the first failure returns a reason instead of a half-filled
 * object. The builders check nothing again: they join the stored fields, so they rely on the forms
 * parse() leaves, above all a path that is empty or starts with a slash.
 */
#include "setup_sentry/dsn.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace palvren::sentry {
namespace {

// Unlike std::all_of, this rejects empty text, so an empty key or project id fails without a
// separate test. The cast is needed because the <cctype> functions are undefined for negative
// values other than EOF.
bool all_of(std::string_view text, int (*pred)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

}  // namespace

tl::expected<Dsn, std::string> Dsn::parse(std::string_view text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return tl::unexpected(std::string("missing scheme"));
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return tl::unexpected("unsupported scheme: " + dsn.scheme);
  std::string_view rest = text.substr(scheme_end + 3);

  const auto at = rest.find('@');
  if (at == std::string_view::npos) return tl::unexpected(std::string("missing public key"));
  std::string_view user = rest.substr(0, at);
  // "abc:def" is cut to "abc", so the secret is never stored and cannot reappear in to_string().
  if (const auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  if (!all_of(user, [](int c) { return std::isalnum(c); })) return tl::unexpected(std::string("invalid public key"));
  dsn.public_key = std::string(user);
  rest = rest.substr(at + 1);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return tl::unexpected(std::string("missing project id"));
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);

  std::string_view host = authority;
  std::optional<std::string_view> port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:9000" gives host "[::1]" and port "9000".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(std::string("invalid host"));
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return tl::unexpected(std::string("invalid host"));
      port = after.substr(1);
    }
  } else {
    // Without brackets the last colon splits off the port. A bare "::1" becomes host ":" and port
    // "1", then fails because a colon is no host character.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) {
      return tl::unexpected(std::string("invalid host"));
    }
  }
  dsn.host = std::string(host);
  if (port) {
    unsigned value = 0;
    const char* first = port->data();
    const char* last = first + port->size();
    auto [end, ec] = std::from_chars(first, last, value);
    // A trailing colon leaves an empty port, "80x" stops before the end and 70000 exceeds 16 bits;
    // each is refused before the narrowing cast.
    if (port->empty() || ec != std::errc() || end != last || value == 0 || value > 65535) {
      return tl::unexpected(std::string("invalid port"));
    }
    dsn.port = static_cast<std::uint16_t>(value);
  }

  // Drop a query or fragment, then split off the project id.
  if (const auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The path still starts with its slash, so rfind() succeeds: "/a/b/42" gives project "42" and
  // path "/a/b", while "/42" leaves the path empty.
  const auto last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (!all_of(project, [](int c) { return std::isdigit(c); })) return tl::unexpected(std::string("invalid project id"));
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string authority = host;
  if (port) authority += fmt::format(":{}", *port);
  // With path "/a" and project 42 the URL ends in "/a/api/42/envelope/"; an empty path adds no
  // second slash.
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path, project_id);
}

std::string Dsn::auth_header(std::string_view client) const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client={}", public_key, client);
}

std::string Dsn::to_string() const {
  std::string authority = host;
  if (port) authority += fmt::format(":{}", *port);
  return fmt::format("{}://{}@{}{}/{}", scheme, public_key, authority, path, project_id);
}

}  // namespace palvren::sentry
