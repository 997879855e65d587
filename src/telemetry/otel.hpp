#pragma once
// Metrics as producers record them. Until the metrics provider exists the
// registered service drops every value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvren::telemetry {

// The fixed table of metric names.
enum class MetricName {
  CpuUsage,
  DiskStorage,
  MemoryUsage,
  NetworkIo,
  TranscriptLatency,
  TranscriptTtft,
  DiarizationScanReading,
  DiarizationScanDuration,
  DiarizationScanNodes,
};
inline constexpr std::size_t kMetricNameCount = 9;

// "desktop.cpu_usage", ...
std::string_view metric_name(MetricName metric);

using Attributes = std::vector<std::pair<std::string, std::string>>;

class OtelService {
 public:
  virtual ~OtelService() = default;
  virtual void gauge(MetricName metric, double value) = 0;
  virtual void gauge_with_attributes(MetricName metric, double value, Attributes attributes) = 0;
  virtual void counter_with_attributes(MetricName metric, std::uint64_t value, Attributes attributes) = 0;
  virtual void histogram(MetricName metric, double value) = 0;
  virtual void histogram_with_attributes(MetricName metric, double value, Attributes attributes) = 0;
};

// The registered metrics service; no metrics provider yet: every value is
// dropped.
class LiveOtelService final : public OtelService {
 public:
  void gauge(MetricName, double) override {}
  void gauge_with_attributes(MetricName, double, Attributes) override {}
  void counter_with_attributes(MetricName, std::uint64_t, Attributes) override {}
  void histogram(MetricName, double) override {}
  void histogram_with_attributes(MetricName, double, Attributes) override {}
};

}  // namespace palvren::telemetry
