#pragma once
// The connectivity probe's transport: one HEAD request on a connection of
// its own, answered by the response head alone (no body is read), after
// which the connection is closed. What probes share is not a connection:
// one TLS context per set of trusted roots, kept for the process, with the
// sessions that a later handshake to the same host resumes, and resolved
// names for a minute. A TLS context is costly to build (more than a
// resumed handshake), and a probe runs every few seconds.
//
//   auto options = http::palvren_http_client_builder().timeout(5s).options();
//   auto status = co_await http::head_probe(url, options);   // any status: an answer
//
// As for the client: only http(s) addresses, the test network guard and
// PALVREN_TEST_CONNECT_TO apply, certificates are verified against the
// address's host. Where the environment names a proxy for the address's
// scheme the probe is sent by the ordinary client, which goes through it.
// The options' overall time-out bounds the probe (Timeout), and so does a
// caller's own (cancelling the probe closes its connection).

#include <string>

#include <tl/expected.hpp>

#include "http_client/client.hpp"
#include "http_client/error.hpp"
#include "runtime/task.hpp"

namespace palvren::http {

// The response's status code, or why there is none. `options` gives the
// trusted roots and the user agent.
rt::Task<tl::expected<int, HttpError>> head_probe(std::string url, HttpClientOptions options);

// Test-only: how many TLS contexts the probes have built in this process.
std::size_t probe_tls_contexts_built();

}  // namespace palvren::http
