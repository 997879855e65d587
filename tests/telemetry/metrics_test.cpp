// Metrics: the delta store, the protocol-buffer encoding (checked byte for
// byte against the protocol's field numbers), the endpoint derivation and
// the export to a loopback ingest service.
#include <atomic>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "metrics_service.pb.h"
#include "runtime/runtime.hpp"
#include "support/loopback_server.hpp"
#include "telemetry/otel.hpp"
#include "telemetry/test_helpers.hpp"

namespace palvren {
namespace {

using namespace telemetry;
using telemetry_testing::FakeOnline;
using telemetry_testing::ScopedLogCapture;
namespace otlp = opentelemetry::proto;

// Walks one store through three collections on a hand-set clock: a full one, one with a single new
// count, and an empty one.
TEST(MetricStore, CollectsDeltasPerAttributeSet) {
  std::atomic<std::uint64_t> now{100};
  // The store reads time through this function, so the test decides the start and end stamp of
  // each window.
  MetricStore store([&] { return now.load(); });
  // Points are told apart by their attributes: the two "found" counts add up to 2 in one point,
  // and "none" gets a point of its own.
  store.counter("c", {{"reading", "found"}}, 1);
  store.counter("c", {{"reading", "found"}}, 1);
  store.counter("c", {{"reading", "none"}}, 1);
  store.gauge("g", {{"view", "main"}}, 1);
  store.gauge("g", {{"view", "main"}}, 7);  // last value wins
  store.gauge("g", {{"view", "toolbar"}}, 3);
  // One value below, on, just above and far beyond the bounds. Their sum is 20010.5, and each
  // lands in a different bucket.
  for (double v : {0.0, 5.0, 5.5, 20000.0}) store.histogram("h", {}, v);
  now = 200;
  auto first = store.collect();
  // One entry per instrument name, in the order of first use: c, g, h.
  ASSERT_EQ(first.metrics.size(), 3u);
  EXPECT_EQ(first.metrics[0].name, "c");
  EXPECT_EQ(first.metrics[0].start_time_unix_nano, 100u);
  EXPECT_EQ(first.metrics[0].time_unix_nano, 200u);
  ASSERT_EQ(first.metrics[0].numbers.size(), 2u);
  EXPECT_EQ(first.metrics[0].numbers[0].as_int, 2);
  EXPECT_EQ(first.metrics[0].numbers[1].as_int, 1);
  ASSERT_EQ(first.metrics[1].numbers.size(), 2u);
  EXPECT_EQ(first.metrics[1].numbers[0].as_double, 7);
  const auto& h = first.metrics[2].histograms.at(0);
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.sum, 20010.5);
  EXPECT_EQ(h.min, 0);
  EXPECT_EQ(h.max, 20000);
  // Bounds are inclusive upper bounds: 0 in the first bucket, 5 in the
  // second, 5.5 in the third, 20000 in the overflow bucket.
  std::vector<std::uint64_t> buckets(16, 0);
  // Sixteen buckets belong to fifteen bounds, the last bucket taking what exceeds the highest
  // bound.
  buckets[0] = buckets[1] = buckets[2] = buckets[15] = 1;
  EXPECT_EQ(h.bucket_counts, buckets);

  store.counter("c", {{"reading", "found"}}, 4);
  now = 300;
  auto second = store.collect();
  ASSERT_EQ(second.metrics.size(), 1u);  // only what was recorded since
  // The second window begins at 200, where the first one ended, so consecutive deltas neither
  // overlap nor leave a gap.
  EXPECT_EQ(second.metrics[0].start_time_unix_nano, 200u);
  // The count is 4, not 6: collecting took the earlier 2 out of the store.
  EXPECT_EQ(second.metrics[0].numbers.at(0).as_int, 4);
  EXPECT_TRUE(store.collect().empty());
}

// One gauge, encoded by hand from the protocol's field numbers: a wrong
// number or wire type in our .proto files changes these bytes.
TEST(OtlpEncoding, OneGaugeMatchesTheHandEncodedBytes) {
  ResourceMetrics metrics;
  metrics.scope_name = "desktop";
  MetricData gauge;
  gauge.name = "desktop.cpu_usage";
  gauge.kind = InstrumentKind::Gauge;
  gauge.start_time_unix_nano = 1;
  gauge.time_unix_nano = 2;
  // The false selects the floating-point value, so 1.5 is written as field 4 and the trailing
  // integer 0 does not appear in the bytes.
  gauge.numbers.push_back(NumberPoint{{{"view", "main"}}, false, 1.5, 0});
  metrics.scope_metrics.metrics.push_back(gauge);
  auto bytes = encode_export_request(metrics);
  ASSERT_TRUE(bytes);
  // Each length covers all that is nested inside it, so one more byte in an attribute changes
  // every length around it: 43 + 2 = 45, 45 + 2 + 19 = 66, 66 + 2 + 11 = 79, 79 + 2 + 2 = 83, and
  // 85 with the outer tag. The explicit 85 is needed because the bytes contain zeros, at which a
  // plain C string would end. "desktop" is a separate literal because its "de" would otherwise be
  // read as part of the hex escape before it.
  const std::string expected = std::string(
      "\x0A\x53"                  // ExportMetricsServiceRequest.resource_metrics (1), 83 bytes
      "\x0A\x00"                  //  ResourceMetrics.resource (1), empty
      "\x12\x4F"                  //  ResourceMetrics.scope_metrics (2), 79 bytes
      "\x0A\x09\x0A\x07"          //   ScopeMetrics.scope (1) { name (1), 7 bytes
      "desktop"                   //   }
      "\x12\x42"                  //   ScopeMetrics.metrics (2), 66 bytes
      "\x0A\x11"                  //    Metric.name (1), 17 bytes
      "desktop.cpu_usage"
      "\x2A\x2D"                  //    Metric.gauge (5), 45 bytes
      "\x0A\x2B"                  //     Gauge.data_points (1), 43 bytes
      "\x11\x01\x00\x00\x00\x00\x00\x00\x00"  // start_time_unix_nano (2), fixed64
      "\x19\x02\x00\x00\x00\x00\x00\x00\x00"  // time_unix_nano (3), fixed64
      "\x21\x00\x00\x00\x00\x00\x00\xF8\x3F"  // as_double (4), 1.5
      "\x3A\x0E"                  //      attributes (7), 14 bytes
      "\x0A\x04view"              //       KeyValue.key (1)
      "\x12\x06\x0A\x04main",     //       KeyValue.value (2) { string_value (1) }
      85);
  EXPECT_EQ(*bytes, expected);
}

// Derives the telemetry address from the stored API host, or falls back to the configured endpoint
// when that host does not fit.
TEST(MetricsEndpoint, DerivedOnlyFromAStoredHostTheApiClientAccepts) {
  const auto& config = *config::CONFIG;
  const std::string domain = config.api_base_url.substr(std::string("https://api.").size());
  const std::string label = config.telemetry_host_label;
  struct Row {
    std::optional<std::string> stored;
    std::optional<std::string> endpoint;
  };
  // The scheme may be missing, and a prefix such as "prod-eu-" is carried over to the telemetry
  // host. The refused rows show that the whole host must match: the right text at the end of a
  // query is not enough, and an added port is refused too.
  const std::vector<Row> rows = {
      {std::nullopt, config.telemetry_endpoint},
      {"https://api." + domain, "https://" + label + "." + domain},
      {"api." + domain, "https://" + label + "." + domain},
      {"https://prod-eu-api." + domain, "https://prod-eu-" + label + "." + domain},
      // Not the API host: the token never goes there.
      {"https://api.attacker.test", config.telemetry_endpoint},
      {"https://evil.test/?https://api." + domain, config.telemetry_endpoint},
      {"https://api." + domain + ":8443", config.telemetry_endpoint},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(endpoint_from_host(row.stored), row.endpoint) << row.stored.value_or("(none)");
  }
  EXPECT_EQ(build_otel_auth_headers("tok"), (std::map<std::string, std::string>{{"Authorization", "Bearer tok"}}));
}

// Runs the real service and flusher against a local server. A test registers the server's answer,
// calls initialise, records values, then calls tick and reads back what arrived through exports.
class MetricsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry_testing::trust_loopback_ca();
    server_.start();
  }
  // Registers the answers of the ingest service, then initialises.
  void initialise() {
    LiveOtelService::Parts parts;
    parts.endpoint = server_.url("");
    parts.token = "t0k3n";
    parts.app_version = "1.44.0";
    parts.os_version = "macOS 14";
    // Both functions read fixture members at the time of the call, so a test can change allowed_
    // or now_ after initialisation and the next tick sees it.
    parts.export_predicate = [this] { return allowed_.load(); };
    parts.clock = [this] { return now_.load(); };
    // A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_TRUE(otel_->initialize_with(std::move(parts)));
  }
  // Waits for one flusher pass to finish, so the server's request list can be read right after it.
  void tick() { runtime_.block_on(flusher_.tick()); }
  // Decodes the metric posts received since the server started, so the result grows over a test: a
  // second export shows up as element 1. The headers are checked here for each of them.
  std::vector<otlp::collector::metrics::v1::ExportMetricsServiceRequest> exports() {
    std::vector<otlp::collector::metrics::v1::ExportMetricsServiceRequest> out;
    for (const auto& request : server_.requests()) {
      if (request.path != "/v1/metrics") continue;
      EXPECT_EQ(request.header("Content-Type"), "application/x-protobuf");
      EXPECT_EQ(request.header("Authorization"), "Bearer t0k3n");
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(request.body));
    }
    return out;
  }
  // Looks in the first resource and scope alone. The pointer refers into the given request, so the
  // caller must keep that request alive, and it is null when the name is absent.
  static const otlp::metrics::v1::Metric* find(const otlp::collector::metrics::v1::ExportMetricsServiceRequest& r,
                                               std::string_view name) {
    for (const auto& metric : r.resource_metrics(0).scope_metrics(0).metrics()) {
      if (metric.name() == name) return &metric;
    }
    return nullptr;
  }

  palvren::testing::LoopbackServer server_;
  rt::Runtime runtime_{rt::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<LiveOtelService> otel_ = LiveOtelService::create();
  std::shared_ptr<FakeOnline> online_ = std::make_shared<FakeOnline>(true);
  // Built from the three members above it, which therefore have to be declared first.
  OtelFlusher flusher_{runtime_, otel_, online_};
  std::atomic<bool> allowed_{true};
  std::atomic<std::uint64_t> now_{1'000};
};

TEST_F(MetricsExport, CounterGaugesAndHistogramReachTheIngestService) {
  server_.on("POST", "/v1/metrics", palvren::testing::Response::status_only(200));
  otel_->counter(MetricName::DiarizationScanReading, 1);  // before initialisation: dropped
  tick();
  // The tick before initialisation sends nothing, not even an empty request.
  EXPECT_TRUE(server_.requests().empty());
  initialise();
  // The same attributes twice must arrive as one point with the value 2.
  otel_->counter_with_attributes(MetricName::DiarizationScanReading, 1, {{"meeting_client", "zoom"}, {"reading", "found"}});
  otel_->counter_with_attributes(MetricName::DiarizationScanReading, 1, {{"meeting_client", "zoom"}, {"reading", "found"}});
  otel_->gauge_with_attributes(MetricName::CpuUsage, 12.5, {{"is_recording", "false"}, {"view", "main"}});
  otel_->gauge_with_attributes(MetricName::CpuUsage, 3.0, {{"is_recording", "false"}, {"view", "toolbar"}});
  otel_->histogram(MetricName::TranscriptLatency, 120);
  now_ = 2'000;
  tick();
  auto sent = exports();
  ASSERT_EQ(sent.size(), 1u);
  const auto& resource = sent[0].resource_metrics(0).resource();
  std::map<std::string, std::string> attributes;
  for (const auto& kv : resource.attributes()) attributes[kv.key()] = kv.value().string_value();
  EXPECT_EQ(attributes["AppVersion"], "1.44.0");
  EXPECT_EQ(attributes["OsVersion"], "macOS 14");
  EXPECT_EQ(sent[0].resource_metrics(0).scope_metrics(0).scope().name(), "desktop");

  const auto* counter = find(sent[0], "desktop.diarization_scan_reading");
  // The null test comes first because find may return null; the assertion then stops the test
  // before the pointer is used.
  ASSERT_TRUE(counter && counter->has_sum());
  EXPECT_EQ(counter->sum().aggregation_temporality(), otlp::metrics::v1::AGGREGATION_TEMPORALITY_DELTA);
  EXPECT_TRUE(counter->sum().is_monotonic());
  ASSERT_EQ(counter->sum().data_points_size(), 1);
  EXPECT_EQ(counter->sum().data_points(0).as_int(), 2);
  // The window runs from the clock at initialisation, 1'000, to the clock at the tick, 2'000.
  EXPECT_EQ(counter->sum().data_points(0).start_time_unix_nano(), 1'000u);
  EXPECT_EQ(counter->sum().data_points(0).time_unix_nano(), 2'000u);

  const auto* cpu = find(sent[0], "desktop.cpu_usage");
  ASSERT_TRUE(cpu && cpu->has_gauge());
  ASSERT_EQ(cpu->gauge().data_points_size(), 2);  // one per "view"
  EXPECT_EQ(cpu->gauge().data_points(0).as_double(), 12.5);
  // The recorded text "false" travels as a real boolean, whereas "toolbar" in the second point
  // stays a string.
  EXPECT_TRUE(cpu->gauge().data_points(0).attributes(0).value().has_bool_value());
  EXPECT_EQ(cpu->gauge().data_points(1).attributes(1).value().string_value(), "toolbar");

  const auto* latency = find(sent[0], "desktop.transcript_latency");
  ASSERT_TRUE(latency && latency->has_histogram());
  const auto& point = latency->histogram().data_points(0);
  EXPECT_EQ(point.count(), 1u);
  EXPECT_EQ(point.sum(), 120);
  EXPECT_EQ(point.explicit_bounds_size(), 15);
  EXPECT_EQ(point.bucket_counts_size(), 16);
  // The single value of 120 falls into bucket 7, counted from zero.
  EXPECT_EQ(point.bucket_counts(7), 1u);  // (100, 250]
}

// Tells two reasons for not sending apart: being offline keeps the data, being switched off
// discards it.
TEST_F(MetricsExport, OfflineTicksKeepTheDeltaForTheNextOnlineExport) {
  server_.on("POST", "/v1/metrics", palvren::testing::Response::status_only(200));
  initialise();
  otel_->counter(MetricName::DiarizationScanReading, 1);
  online_->set(false);
  // The flusher must leave the store alone while offline, otherwise the 1 recorded above would be
  // lost.
  tick();
  otel_->counter(MetricName::DiarizationScanReading, 2);
  online_->set(true);
  tick();
  auto sent = exports();
  ASSERT_EQ(sent.size(), 1u);
  // 1 from before the offline tick plus 2 from after it.
  EXPECT_EQ(find(sent[0], "desktop.diarization_scan_reading")->sum().data_points(0).as_int(), 3);
  // Switched off: collections go on and are dropped unsent.
  allowed_ = false;
  otel_->counter(MetricName::DiarizationScanReading, 5);
  // This tick collects the 5 and drops it, so turning the export back on does not send values from
  // the time it was off.
  tick();
  allowed_ = true;
  otel_->counter(MetricName::DiarizationScanReading, 1);
  tick();
  sent = exports();
  // The server still holds the first export, so the total of two means that the tick in between
  // sent nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(find(sent[1], "desktop.diarization_scan_reading")->sum().data_points(0).as_int(), 1);
}

// A delta that could not be delivered is given up, so a failing service cannot make the data pile
// up.
TEST_F(MetricsExport, AFailedExportLogsOnceAndIsNotResent) {
  // The first post is answered with 500 and the second with 200.
  server_.on_sequence("POST", "/v1/metrics",
                      {palvren::testing::Response::status_only(500), palvren::testing::Response::status_only(200)});
  initialise();
  // Capture starts after initialisation, so its messages do not enter the counts.
  ScopedLogCapture logs;
  otel_->counter(MetricName::DiarizationScanReading, 5);
  tick();
  EXPECT_EQ(logs->count("DEBUG telemetry::otel_service: [otel] export failed: "), 1u);
  otel_->counter(MetricName::DiarizationScanReading, 1);
  tick();
  auto sent = exports();
  ASSERT_EQ(sent.size(), 2u);
  // 1 and not 6: the 5 went with the failed request and was not put back.
  EXPECT_EQ(find(sent[1], "desktop.diarization_scan_reading")->sum().data_points(0).as_int(), 1);
  // Still one line after the successful export; this search leaves out the level, so a repeat at
  // another level would be found as well.
  EXPECT_EQ(logs->count("[otel] export failed: "), 1u);
}

}  // namespace
}  // namespace palvren
