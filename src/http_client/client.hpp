#pragma once
// The TLS HTTP client.
//
// Requests run on one transfer thread per process (libcurl's multi
// interface, shared by every client); the awaiting task is suspended, never a
// worker thread blocked. The result completes on the awaiting task's
// executor. Cancelling the awaiting task (JoinHandle::abort, rt::timeout,
// rt::select) stops the transfer at once and gives HttpError::Cancelled.
//
//   auto client = palvren_http_client();
//   auto response = co_await client.send(HttpRequest::get(url));
//   if (!response) log::warn(target, "request failed: {}", response.error());
//
// Trusted roots: the system's CA store when it loads, plus a bundle compiled
// in at build time; only the compiled-in bundle when the system store is
// unusable (decided once per process, native_roots_usable()).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "http_client/error.hpp"
#include "http_client/request.hpp"
#include "http_client/response.hpp"
#include "runtime/task.hpp"

namespace palvren::http {

using HttpResult = tl::expected<HttpResponse, HttpError>;

struct TlsOptions {
  // Further trusted CA certificates (PEM), e.g. a test server's own CA.
  std::optional<std::filesystem::path> extra_ca_file;
  std::string extra_ca_pem;
};

struct LowSpeedLimit {
  // A transfer slower than `bytes_per_second` for `period` is aborted
  // (Timeout): a half-open connection never blocks forever, while a long
  // upload that keeps moving goes on.
  std::uint64_t bytes_per_second = 1;
  std::chrono::seconds period{60};
};

// A redirect from an https address to any other scheme is never followed:
// the request fails with HttpError::Kind::Redirect.
struct RedirectPolicy {
  bool follow = true;
  std::size_t max_redirects = 10;
};

// The largest reply body a client keeps in memory unless told otherwise
// (backend replies are far smaller; a download to a file has its own sink).
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 16ull * 1024 * 1024;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::optional<LowSpeedLimit> low_speed = LowSpeedLimit{};
  // Overall limit of each request (a request may set its own).
  std::optional<std::chrono::milliseconds> timeout;
  RedirectPolicy redirects;
  std::string user_agent;  // empty: none sent
  TlsOptions tls;
  // A reply whose body grows past this many bytes (as received, after any
  // content decoding) is abandoned with HttpError::Kind::TooLarge; nothing
  // beyond the limit is kept.
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
  // Every request opens a connection of its own and closes it after the
  // response: none is taken from a pool or left in one, so a request shows
  // whether a connection can be made now. What is not a connection is kept
  // between requests and between such clients with the same trusted roots:
  // TLS sessions (a later handshake resumes one, skipping the certificate
  // exchange) and resolved host names.
  bool fresh_connections = false;
};

class HttpClient {
 public:
  // Fails only when the trusted roots cannot be set up (an unreadable
  // extra CA file).
  static tl::expected<HttpClient, HttpError> create(HttpClientOptions options = {});

  // Sends `request` and waits for the whole response. Every failure is a
  // value: bad address, connection, TLS, time-outs, broken transfers and
  // cancellation. A response of any status is a success here.
  rt::Task<HttpResult> send(HttpRequest request) const;

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Chainable settings, finished with build().
class HttpClientBuilder {
 public:
  HttpClientBuilder() = default;
  explicit HttpClientBuilder(HttpClientOptions options) : options_(std::move(options)) {}

  HttpClientBuilder& connect_timeout(std::chrono::milliseconds d) { options_.connect_timeout = d; return *this; }
  HttpClientBuilder& timeout(std::chrono::milliseconds d) { options_.timeout = d; return *this; }
  HttpClientBuilder& low_speed_limit(std::optional<LowSpeedLimit> l) { options_.low_speed = l; return *this; }
  HttpClientBuilder& redirects(RedirectPolicy p) { options_.redirects = p; return *this; }
  HttpClientBuilder& user_agent(std::string ua) { options_.user_agent = std::move(ua); return *this; }
  HttpClientBuilder& max_response_bytes(std::uint64_t n) { options_.max_response_bytes = n; return *this; }
  HttpClientBuilder& fresh_connections(bool on = true) { options_.fresh_connections = on; return *this; }
  HttpClientBuilder& extra_ca_file(std::filesystem::path p) { options_.tls.extra_ca_file = std::move(p); return *this; }
  HttpClientBuilder& extra_ca_pem(std::string pem) { options_.tls.extra_ca_pem = std::move(pem); return *this; }

  const HttpClientOptions& options() const { return options_; }
  tl::expected<HttpClient, HttpError> build() const { return HttpClient::create(options_); }

 private:
  HttpClientOptions options_;
};

// The client factory of the backend client and the other callers: the
// defaults above (connect time-out and low-speed abort, no overall limit,
// no user agent). Ends the process when the TLS client cannot be built.
HttpClient palvren_http_client();
// The same settings, not yet built (callers add their own, e.g. a time-out).
HttpClientBuilder palvren_http_client_builder();

// Whether the system's CA store loads (at least one valid certificate);
// probed once per process.
bool native_roots_usable();

// Test-only: every client made after this call also trusts `pem` (the
// loopback test server's CA). Process-wide; never used by the product.
void trust_extra_ca_for_testing(std::string pem);

// How often the transfer thread has come back from waiting, since the process
// started: its wake-ups, for tests of an idle process.
std::uint64_t network_thread_wakeups();

}  // namespace palvren::http
