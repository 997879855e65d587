// One connectivity probe against a loopback TLS server: a new client, a new
// connection and a TLS handshake each time; from the second probe on the
// handshake resumes the session of an earlier one ("resumed" is the share of
// probes whose handshake did). The process's CPU time counts the server's
// side of the handshake too.
//
// The run of a fixed number of probes ("iterations:20") is the one to count
// instructions on, e.g. under callgrind with --separate-threads=yes: the
// thread "palvren-http" is the client's side of the probes.

#include <benchmark/benchmark.h>

#include <algorithm>

#include "http_client/client.hpp"
#include "runtime/runtime.hpp"
#include "services/online_status/online_status.hpp"
#include "support/loopback_server.hpp"
#include "support/test_certificates.hpp"

namespace {

void BM_ConnectivityProbe(benchmark::State& state) {
  using namespace palvren;
  http::trust_extra_ca_for_testing(testing::TestCertificates::shared()->ca_pem());
  testing::LoopbackServer server;
  server.start();
  rt::Runtime runtime;
  const std::string url = server.url("/generate_204");
  for (auto _ : state) {
    const bool online = runtime.block_on(services::online_status::check_connectivity(url, std::chrono::seconds(5)));
    if (!online) state.SkipWithError("probe failed");
  }
  state.counters["resumed"] = static_cast<double>(server.resumed_handshake_count()) /
                              static_cast<double>(std::max<std::size_t>(server.connection_count(), 1));
}
BENCHMARK(BM_ConnectivityProbe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ConnectivityProbe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
