#pragma once
// The in-process metrics store behind the metrics service: gauges (last
// value per attribute set), monotonic counters (sums) and histograms with
// the default explicit buckets, all with delta temporality: collect() hands
// out what was recorded since the previous collection and starts afresh.
// Thread-safe; recording takes one short lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace palvren::telemetry {

// Key and value. The values "true" and "false" are sent as booleans, every
// other value as text.
using Attributes = std::vector<std::pair<std::string, std::string>>;

enum class InstrumentKind { Gauge, Counter, Histogram };

// 0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000.
const std::vector<double>& default_histogram_bounds();

struct NumberPoint {
  Attributes attributes;  // sorted by key
  bool is_int = false;
  double as_double = 0;
  std::int64_t as_int = 0;
};

struct HistogramPoint {
  Attributes attributes;  // sorted by key
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<std::uint64_t> bucket_counts;  // bounds().size() + 1
};

struct MetricData {
  std::string name;
  InstrumentKind kind = InstrumentKind::Gauge;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t time_unix_nano = 0;
  std::vector<NumberPoint> numbers;        // gauges and counters
  std::vector<HistogramPoint> histograms;  // histograms
};

struct MetricsCollection {
  std::vector<MetricData> metrics;  // in the order the instruments were first used
  bool empty() const { return metrics.empty(); }
};

class MetricStore {
 public:
  using NanoClock = std::function<std::uint64_t()>;
  // Null clock: the system clock.
  explicit MetricStore(NanoClock clock = nullptr);

  void gauge(const std::string& name, const Attributes& attributes, double value);
  void counter(const std::string& name, const Attributes& attributes, std::uint64_t value);
  void histogram(const std::string& name, const Attributes& attributes, double value);

  // Everything recorded since the previous collection (instruments without
  // a recording are left out), then resets.
  MetricsCollection collect();

 private:
  struct Instrument {
    std::string name;
    InstrumentKind kind;
    std::map<Attributes, NumberPoint> numbers;
    std::map<Attributes, HistogramPoint> histograms;
  };
  Instrument& instrument(const std::string& name, InstrumentKind kind);  // mutex_ held

  NanoClock clock_;
  std::mutex mutex_;
  std::vector<Instrument> instruments_;                              // guarded by mutex_
  std::map<std::pair<InstrumentKind, std::string>, std::size_t> index_;  // guarded by mutex_
  std::uint64_t interval_start_ = 0;                                  // guarded by mutex_
};

std::uint64_t system_unix_nanos();

}  // namespace palvren::telemetry
