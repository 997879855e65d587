#pragma once
// Drives a task that does real network I/O on a TestRuntime: runs ready
// work, moves the manual clock to the next timer only while nothing else can
// happen (no work is ready and a timer is pending), and otherwise waits a
// little real time for the transfer thread. Records the clock moves.

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_runtime.hpp"

namespace palvren::testing {

struct DriveLog {
  std::vector<std::chrono::milliseconds> clock_moves;
};

template <class T>
rt::JoinResult<T> drive_join(TestRuntime& runtime, rt::JoinHandle<T> handle, DriveLog* log = nullptr,
                             std::chrono::seconds real_limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + real_limit;
  while (!handle.is_finished()) {
    if (runtime.poll() > 0) continue;
    if (runtime.clock().pending_timers() > 0) {
      const auto before = runtime.now();
      runtime.clock().advance_to_next();
      if (log) log->clock_moves.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(runtime.now() - before));
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("drive: task still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return handle.wait();
}

template <class T>
T drive(TestRuntime& runtime, rt::Task<T> task, DriveLog* log = nullptr) {
  auto result = drive_join(runtime, runtime.spawn(std::move(task)), log);
  if (!result) {
    if (result.error().exception) std::rethrow_exception(result.error().exception);
    throw std::runtime_error("drive: task ended without a result: " + result.error().message);
  }
  return std::move(*result);
}

}  // namespace palvren::testing
