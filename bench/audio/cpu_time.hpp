#pragma once
// CPU time for the benchmarks' realtime_factor: seconds of audio per second
// of CPU, a plain ratio (a benchmark::Counter rate would print it as "/s").
//
//   const bench::CpuClock cpu(CLOCK_PROCESS_CPUTIME_ID);
//   for (auto _ : state) { ... kSeconds of audio ... }
//   state.counters["realtime_factor"] = cpu.realtime_factor(kSeconds * state.iterations());

#include <ctime>

namespace bench {

inline double seconds_of(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds of audio per CPU second of `clock` since the clock was made (0
// when no CPU time has passed).
class CpuClock {
 public:
  explicit CpuClock(clockid_t clock) : clock_(clock), start_(seconds_of(clock)) {}
  double seconds() const { return seconds_of(clock_) - start_; }
  double realtime_factor(double audio_seconds) const {
    const double cpu = seconds();
    return cpu > 0 ? audio_seconds / cpu : 0.0;
  }

 private:
  clockid_t clock_;
  double start_;
};

}  // namespace bench
