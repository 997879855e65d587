// Protocol-buffer encoding of one collection as an OTLP metrics export
// request.
#include "telemetry/otel.hpp"

#include "metrics_service.pb.h"

namespace palvren::telemetry {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

// Only the exact lower-case words become booleans; "True" or "1" stays text. Entries are written
// in the order given, which for points is the sorted order made by the store.
void put_attributes(const Attributes& attributes, google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  for (const auto& [key, value] : attributes) {
    auto* pair = out->Add();
    pair->set_key(key);
    if (value == "true" || value == "false") {
      pair->mutable_value()->set_bool_value(value == "true");
    } else {
      pair->mutable_value()->set_string_value(value);
    }
  }
}

// Start and end times come from the metric, not the point, because all points of one collection
// cover the same interval.
void put_number_point(const MetricData& data, const NumberPoint& point, metrics::NumberDataPoint* out) {
  put_attributes(point.attributes, out->mutable_attributes());
  out->set_start_time_unix_nano(data.start_time_unix_nano);
  out->set_time_unix_nano(data.time_unix_nano);
  // The store sets is_int for counters only, so a count of 3 is sent as an integer and a gauge of
  // 3 as a double. The two fields share a oneof, so just one may be set.
  if (point.is_int) {
    out->set_as_int(point.as_int);
  } else {
    out->set_as_double(point.as_double);
  }
}

}  // namespace

// Builds one resource with one scope and adds the metrics in collection order. An empty collection
// still gives a valid request, with no metrics in it.
tl::expected<std::string, std::string> encode_export_request(const ResourceMetrics& collected) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  put_attributes(collected.resource, resource_metrics->mutable_resource()->mutable_attributes());
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  scope_metrics->mutable_scope()->set_name(collected.scope_name);
  for (const auto& data : collected.scope_metrics.metrics) {
    auto* metric = scope_metrics->add_metrics();
    metric->set_name(data.name);
    switch (data.kind) {
      case InstrumentKind::Gauge: {
        auto* gauge = metric->mutable_gauge();
        for (const auto& point : data.numbers) put_number_point(data, point, gauge->add_data_points());
        break;
      }
      case InstrumentKind::Counter: {
        auto* sum = metric->mutable_sum();
        // Delta fits a store that is emptied by each collection: 3 in one interval and 4 in the
        // next are sent as 3 and 4, not as 3 and 7.
        sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
        sum->set_is_monotonic(true);
        for (const auto& point : data.numbers) put_number_point(data, point, sum->add_data_points());
        break;
      }
      case InstrumentKind::Histogram: {
        auto* histogram = metric->mutable_histogram();
        histogram->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
        for (const auto& point : data.histograms) {
          auto* out = histogram->add_data_points();
          put_attributes(point.attributes, out->mutable_attributes());
          out->set_start_time_unix_nano(data.start_time_unix_nano);
          out->set_time_unix_nano(data.time_unix_nano);
          out->set_count(point.count);
          out->set_sum(point.sum);
          // OTLP expects one more count than bounds, here 16 and 15. The store sorts values by the
          // same bounds list, so both change together. A single recording of 7 gives a 1 at index
          // 2 and zeros elsewhere.
          for (auto count : point.bucket_counts) out->add_bucket_counts(count);
          for (double bound : default_histogram_bounds()) out->add_explicit_bounds(bound);
          // A histogram point exists only after a recording, so min and max are real values here,
          // not the zero defaults.
          out->set_min(point.min);
          out->set_max(point.max);
        }
        break;
      }
    }
  }
  std::string bytes;
  if (!request.SerializeToString(&bytes)) return tl::unexpected(std::string("failed to serialize the export request"));
  return bytes;
}

}  // namespace palvren::telemetry
