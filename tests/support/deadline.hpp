#pragma once
// Limits for waits on other processes, scaled to the machine. A wait
// returns as soon as its condition holds, so a generous limit costs a
// passing test nothing; it only bounds a failing one. The base limit is for
// an idle machine; it grows three-fold under the sanitizers, with the load
// per core when the machine runs more than it has cores (a parallel CI run),
// and by PALVREN_TEST_DEADLINE_SCALE when that is set.
//
//   ASSERT_TRUE(run.wait_for_output("macos setup", scaled_deadline(20s)));

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace palvren::testing {

inline double deadline_scale() {
  double scale = 1.0;
#if defined(PALVREN_SANITIZED)
  scale *= 3.0;
#endif
  double load[1] = {0.0};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (::getloadavg(load, 1) == 1 && load[0] > cores) scale *= load[0] / cores;
  if (const char* extra = std::getenv("PALVREN_TEST_DEADLINE_SCALE")) {
    const double factor = std::strtod(extra, nullptr);
    if (factor >= 1.0) scale *= factor;
  }
  return scale;
}

inline std::chrono::milliseconds scaled_deadline(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(base.count()) * deadline_scale()));
}

}  // namespace palvren::testing
