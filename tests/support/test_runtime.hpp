#pragma once
// A deterministic task runtime for one test: a ManualClock and a Runtime
// without worker threads on it, installed as the process default for the
// lifetime of the bundle (the previous default comes back afterwards).
//
//   palvren::testing::TestRuntime rt;
//   auto handle = rt.spawn(service.run());
//   rt.advance(std::chrono::seconds(5));             // fires due timers, runs the work
//   auto result = rt.run(fetch_user(api));            // drives one task to its end
//   ASSERT_TRUE(result && *result);
//   shell::ShellOptions options; options.external_runtime = &rt.runtime();
//
// Header-only on purpose: only tests that use it link the runtime.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing.hpp"

namespace palvren::testing {

class TestRuntime {
 public:
  explicit TestRuntime(std::string name = "test-rt")
      : clock_(std::make_shared<rt::ManualClock>()),
        runtime_(make_options(clock_, std::move(name))),
        previous_default_(rt::Runtime::try_current()) {
    rt::Runtime::set_default(&runtime_);
  }
  ~TestRuntime() {
    runtime_.shutdown();
    if (rt::Runtime::try_current() == &runtime_) rt::Runtime::set_default(previous_default_);
  }
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  rt::Runtime& runtime() { return runtime_; }
  rt::ManualClock& clock() { return *clock_; }
  std::shared_ptr<rt::ManualClock> clock_ptr() const { return clock_; }
  rt::TimePoint now() const { return clock_->now(); }

  template <class T>
  rt::JoinHandle<T> spawn(rt::Task<T> task) {
    return runtime_.spawn(std::move(task));
  }
  // Runs the ready work on this thread; returns the handlers run.
  std::size_t poll() { return runtime_.poll(); }
  // Moves the clock by `d`, running the work each due timer releases.
  void advance(rt::Duration d) { rt::testing::advance_and_poll(runtime_, *clock_, d); }
  // Spawns `task` and drives it (moving the clock from timer to timer, by at
  // most `limit`) until it ends; nullopt when it is still running then.
  template <class T>
  std::optional<rt::JoinResult<T>> run(rt::Task<T> task, rt::Duration limit = std::chrono::hours(24)) {
    return rt::testing::run_until_finished(runtime_, *clock_, std::move(task), limit);
  }
  // Like run(), for tasks expected to succeed: their value; throws
  // std::runtime_error when the task is still running or was cancelled,
  // and rethrows what escaped it.
  template <class T>
  T run_value(rt::Task<T> task, rt::Duration limit = std::chrono::hours(24)) {
    auto result = run(std::move(task), limit);
    if (!result) throw std::runtime_error("TestRuntime: task still running after the time limit");
    if (!*result) {
      if (result->error().exception) std::rethrow_exception(result->error().exception);
      throw std::runtime_error("TestRuntime: task ended without a result: " + result->error().message);
    }
    if constexpr (!std::is_void_v<T>) return std::move(**result);
  }

 private:
  static rt::RuntimeOptions make_options(std::shared_ptr<rt::ManualClock> clock, std::string name) {
    rt::RuntimeOptions options;
    options.worker_threads = 0;
    options.clock = std::move(clock);
    options.name = std::move(name);
    return options;
  }

  std::shared_ptr<rt::ManualClock> clock_;
  rt::Runtime runtime_;
  rt::Runtime* previous_default_;
};

}  // namespace palvren::testing
