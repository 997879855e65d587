#pragma once
// A runtime without workers on a manual clock: every test step is explicit.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

namespace palvren::rt::test {

using namespace std::chrono_literals;

class ManualRuntime : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime runtime{RuntimeOptions{.worker_threads = 0, .max_blocking_threads = 2, .clock = clock, .name = "rt-test"}};

  void advance(Duration d) { testing::advance_and_poll(runtime, *clock, d); }
  void poll() { runtime.poll(); }
};

}  // namespace palvren::rt::test
