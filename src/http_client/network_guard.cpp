/*
 * Keeps test builds from reaching outside hosts, and can send a host and port to a loopback
 * address instead. The rules come from environment variables, read anew at each call, so nothing
 * is cached between requests. Hosts are compared in one normalized form, as text, without any name
 * lookup. With PALVREN_TEST_SWITCHES off, nothing is refused and no connection is redirected.
 */
#include "http_client/network_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "http_client/url.hpp"
#include "logging/log.hpp"
#include "palvren/build_switches.hpp"

namespace palvren::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "[::1]" -> "::1", "localhost." -> "localhost".
std::string normalized(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lower(host);
}

#if PALVREN_TEST_SWITCHES
// `host` must already be normalized; the list items are normalized here, so " API.test." in the
// list matches "api.test".
bool allowed_test_name(const std::string& host) {
  const char* list = std::getenv("PALVREN_TEST_ALLOWED_HOSTS");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    // Without a further comma this is npos, and substr then takes all that remains.
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty() && normalized(item) == host) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}
#endif

#if PALVREN_TEST_SWITCHES
bool no_outside_names() {
  const char* value = std::getenv("PALVREN_TEST_NO_OUTSIDE_NAMES");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "on" || v == "true";
}

struct ConnectEntry {
  std::string host;
  std::uint16_t port = 0;
  ConnectTarget target;
};

// Five digits at most keep stoul from overflowing or throwing; 99999 still gets that far and is
// turned away by the range check, as is 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const unsigned long value = std::stoul(std::string(text));
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<ConnectEntry> connect_entries() {
  std::vector<ConnectEntry> out;
  const char* list = std::getenv("PALVREN_TEST_CONNECT_TO");
  if (list == nullptr) return out;
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Advanced before the checks, so that each `continue` below moves on to the next entry instead
    // of looping on this one.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view from = item.substr(0, equals);
    const std::string_view to = item.substr(equals + 1);
    // The last colon separates the port, since a bracketed IPv6 host such as "[::1]:443" has
    // others.
    const auto from_colon = from.rfind(':');
    const auto to_colon = to.rfind(':');
    if (from_colon == std::string_view::npos || to_colon == std::string_view::npos) continue;
    auto from_port = parse_port(from.substr(from_colon + 1));
    auto to_port = parse_port(to.substr(to_colon + 1));
    const std::string to_host(to.substr(0, to_colon));
    in_addr v4{};
    if (!from_port || !to_port || ::inet_pton(AF_INET, to_host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) {
      continue;
    }
    out.push_back(ConnectEntry{normalized(from.substr(0, from_colon)), *from_port, ConnectTarget{to_host, *to_port}});
  }
  return out;
}
#endif

}  // namespace

std::optional<ConnectTarget> test_connect_to(std::string_view host, std::uint16_t port) {
#if PALVREN_TEST_SWITCHES
  const std::string name = normalized(host);
  // The first entry matching both host and port wins. This works whether or not the guard is
  // active.
  for (const auto& entry : connect_entries()) {
    if (entry.host == name && entry.port == port) return entry.target;
  }
#else
  (void)host;
  (void)port;
#endif
  return std::nullopt;
}

bool network_guard_active() {
#if PALVREN_TEST_SWITCHES
  const char* value = std::getenv("PALVREN_TEST_NETWORK_GUARD");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || v == "on" || v == "true";
#else
  return false;
#endif
}

bool is_loopback_host(std::string_view raw) {
  const std::string host = normalized(raw);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Returns the reason for a refusal, or nullopt when the host may be contacted.
std::optional<std::string> network_guard_refusal(std::string_view host) {
#if PALVREN_TEST_SWITCHES
  if (!network_guard_active() || is_loopback_host(host)) return std::nullopt;
  for (const auto& entry : connect_entries()) {
    if (entry.host == normalized(host)) return std::nullopt;  // connected to loopback instead
  }
  // In this stricter mode the list of allowed names is not consulted, so this test has to come
  // before it. The refusal is logged as well as returned; the one at the end is only returned.
  if (no_outside_names()) {
    auto refusal = fmt::format("the test network guard refused host `{}`: it has no entry in PALVREN_TEST_CONNECT_TO", host);
    log::error("palvren_desktop::http_client::network_guard", "{}", refusal);
    return refusal;
  }
  if (allowed_test_name(normalized(host))) return std::nullopt;
  return fmt::format("the test network guard refused host `{}`: not loopback or an allowed test name", host);
#else
  (void)host;
  return std::nullopt;
#endif
}

std::optional<std::string> network_guard_refusal_for_location(std::string_view location) {
  if (!network_guard_active()) return std::nullopt;
  std::string absolute(location);
  // A location such as "//example.com/a" names a new host but inherits the scheme. The "http:"
  // only makes it parseable, as the check uses nothing but the host.
  if (location.starts_with("//")) {
    absolute = "http:" + absolute;
  } else if (location.find("://") == std::string_view::npos) {
    return std::nullopt;  // relative: same host
  }
  auto parts = parse_http_url(absolute);
  // Not an http(s) address: curl refuses to follow it on its own.
  if (!parts) return std::nullopt;
  return network_guard_refusal(parts->host);
}

}  // namespace palvren::http
