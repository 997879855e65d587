#pragma once
// The network guard of test builds. In a build that carries the test suite,
// the environment variable PALVREN_TEST_NETWORK_GUARD=1 makes the HTTP
// client (and every other client that asks here before it connects) refuse
// any host that is not loopback or a configured test name, before any name
// look-up and also when a redirect points elsewhere:
//   loopback   127.0.0.0/8, ::1 (also as ::ffff:127.x.y.z), "localhost",
//              "<name>.localhost"
//   test names PALVREN_TEST_ALLOWED_HOSTS, comma-separated ("a.test,b.test")
// A release build has no such switch: nothing is ever refused here.
//
//   if (auto refusal = http::network_guard_refusal(parts.host)) return error(*refusal);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palvren::http {

// Whether the guard is compiled in and switched on for this process.
bool network_guard_active();

// Whether `host` (lowercase or not; IPv6 with or without brackets) is a
// loopback address or a loopback name.
bool is_loopback_host(std::string_view host);

// nullopt when `host` may be reached; otherwise the refusal text:
// "the test network guard refused host `<host>`: not loopback or an allowed test name".
std::optional<std::string> network_guard_refusal(std::string_view host);

// The same for the target of a "Location" header: an absolute or
// scheme-relative address is checked by its host; a relative one stays on
// the host already allowed and is never refused.
std::optional<std::string> network_guard_refusal_for_location(std::string_view location);

// Test builds only: PALVREN_TEST_CONNECT_TO="host:port=127.0.0.1:port2,..."
// sends connections for host:port to the loopback port instead (names and
// certificates are still checked against `host`), so an end-to-end test
// reaches its loopback backend under the real deployment names. Targets
// other than 127.0.0.0/8 are ignored; a mapped host passes the guard. Only
// while the guard is on.
// PALVREN_TEST_NO_OUTSIDE_NAMES=1 narrows the guard to loopback and the
// mapped names: PALVREN_TEST_ALLOWED_HOSTS no longer counts, and every
// refused name is logged as an error, so that a host missing from the map
// shows at once instead of as a quiet offline state.
struct ConnectTarget {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ConnectTarget> test_connect_to(std::string_view host, std::uint16_t port);

}  // namespace palvren::http
