/*
 * Two abstract services stand between the transcription code and the outside: one tells whether
 * the machine is online, the other takes metrics. A metric is named by an enumerator rather than
 * by free text, and optional name and value pairs go along with it, so callers depend only on
 * these base types.
 */
#pragma once
// The connectivity and metrics services as the live-transcription stream
// uses them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace palvren::services::online_status {
// refresh() is a task to be awaited and yields its own bool, while is_online() is const and
// answers at once, without suspending the caller.
class ManageOnlineStatus {
 public:
  virtual ~ManageOnlineStatus() = default;
  virtual rt::Task<bool> refresh() = 0;
  virtual bool is_online() const = 0;
};
}  // namespace palvren::services::online_status

namespace palvren::telemetry {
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
using Attributes = std::vector<std::pair<std::string, std::string>>;
// The counter takes an unsigned amount, so it cannot be lowered through this interface; gauges and
// histograms take a double.
class OtelService {
 public:
  virtual ~OtelService() = default;
  virtual void gauge(MetricName metric, double value) = 0;
  virtual void gauge_with_attributes(MetricName metric, double value, Attributes attributes) = 0;
  virtual void counter_with_attributes(MetricName metric, std::uint64_t value, Attributes attributes) = 0;
  virtual void histogram(MetricName metric, double value) = 0;
  virtual void histogram_with_attributes(MetricName metric, double value, Attributes attributes) = 0;
};
class LiveOtelService final : public OtelService {
 public:
  void gauge(MetricName, double) override {}
  void gauge_with_attributes(MetricName, double, Attributes) override {}
  void counter_with_attributes(MetricName, std::uint64_t, Attributes) override {}
  void histogram(MetricName, double) override {}
  void histogram_with_attributes(MetricName, double, Attributes) override {}
};
}  // namespace palvren::telemetry
