// One connectivity probe against a loopback TLS server: a new client, a new
// connection and a TLS handshake each time. The process's CPU time counts
// the server's side of the handshake too.

#include <benchmark/benchmark.h>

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
}
BENCHMARK(BM_ConnectivityProbe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
