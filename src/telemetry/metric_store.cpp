/*
 * Gathers recordings per instrument and attribute set until the next collection takes them away.
 * Each recording call sorts its attributes, takes the mutex, finds or creates the instrument and
 * updates one point in its map. collect() moves those points out under the same mutex and starts
 * the next interval at its own clock reading.
 */
#include "telemetry/metric_store.hpp"

#include <algorithm>
#include <chrono>

namespace palvren::telemetry {
namespace {

// Gives equal attribute sets one map key whatever order the caller used: {b, a} and {a, b} both
// become {a, b}. Repeated keys keep their given order.
Attributes sorted(const Attributes& attributes) {
  Attributes copy = attributes;
  std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return copy;
}

}  // namespace

const std::vector<double>& default_histogram_bounds() {
  static const std::vector<double> bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return bounds;
}

std::uint64_t system_unix_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

MetricStore::MetricStore(NanoClock clock) : clock_(clock ? std::move(clock) : NanoClock(system_unix_nanos)) {
  interval_start_ = clock_();
}

// The index holds positions, not pointers, because instruments_ may move its elements as it grows;
// the returned reference lasts only until the next push_back. One name used with two kinds gives
// two instruments.
MetricStore::Instrument& MetricStore::instrument(const std::string& name, InstrumentKind kind) {
  auto key = std::make_pair(kind, name);
  auto found = index_.find(key);
  if (found != index_.end()) return instruments_[found->second];
  index_.emplace(std::move(key), instruments_.size());
  instruments_.push_back(Instrument{name, kind, {}, {}});
  return instruments_.back();
}

void MetricStore::gauge(const std::string& name, const Attributes& attributes, double value) {
  auto key = sorted(attributes);
  std::lock_guard lock(mutex_);
  auto& point = instrument(name, InstrumentKind::Gauge).numbers[key];
  point.attributes = std::move(key);
  point.as_double = value;
}

void MetricStore::counter(const std::string& name, const Attributes& attributes, std::uint64_t value) {
  auto key = sorted(attributes);
  std::lock_guard lock(mutex_);
  auto& point = instrument(name, InstrumentKind::Counter).numbers[key];
  point.attributes = std::move(key);
  point.is_int = true;
  point.as_int += static_cast<std::int64_t>(value);
}

void MetricStore::histogram(const std::string& name, const Attributes& attributes, double value) {
  auto key = sorted(attributes);
  const auto& bounds = default_histogram_bounds();
  std::lock_guard lock(mutex_);
  auto& point = instrument(name, InstrumentKind::Histogram).histograms[key];
  // A new point takes its first value as min and max; starting from zero would leave min at 0 for
  // positive values.
  if (point.count == 0) {
    point.attributes = std::move(key);
    point.bucket_counts.assign(bounds.size() + 1, 0);
    point.min = value;
    point.max = value;
  }
  ++point.count;
  point.sum += value;
  point.min = std::min(point.min, value);
  point.max = std::max(point.max, value);
  // Upper bounds are inclusive: a value equal to a bound counts in that bucket.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
  // A value of 7 goes to index 2 (above 5, up to 10); 10001 lies past the 15 bounds and goes to
  // index 15, the extra last bucket.
  ++point.bucket_counts[bucket];
}

MetricsCollection MetricStore::collect() {
  const std::uint64_t now = clock_();
  MetricsCollection collection;
  std::lock_guard lock(mutex_);
  for (auto& instrument : instruments_) {
    if (instrument.numbers.empty() && instrument.histograms.empty()) continue;
    MetricData data;
    data.name = instrument.name;
    data.kind = instrument.kind;
    data.start_time_unix_nano = interval_start_;
    data.time_unix_nano = now;
    // Points carry their own attributes, so the map keys can be dropped. The clearing below is
    // needed because the maps still hold the moved-from points.
    for (auto& [key, point] : instrument.numbers) data.numbers.push_back(std::move(point));
    for (auto& [key, point] : instrument.histograms) data.histograms.push_back(std::move(point));
    instrument.numbers.clear();
    instrument.histograms.clear();
    collection.metrics.push_back(std::move(data));
  }
  interval_start_ = now;
  return collection;
}

}  // namespace palvren::telemetry
