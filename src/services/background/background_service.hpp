#pragma once
// The periodic background services and the loop they all share.
//
//   spawn_background_process(runtime, "online_status_checker", 5, service, stop, power,
//                            [](auto service) { return service->refresh(); });
//
// The loop's first tick runs at once, then one per period; ticks missed
// while a tick runs are skipped (the next one falls on the period grid).
// Before each tick the stop flag is read (set: "Shutting down background
// service {}" and the loop ends), then the power state: ticks are skipped
// unless the machine is fully awake. A tick never overlaps the next, and a
// failing tick never ends the loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "services/background/power_state.hpp"

namespace palvren::services::background {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

class BackgroundService {
 public:
  virtual ~BackgroundService() = default;
  // Starts the service's task(s) and returns at once. `self` is the
  // service's own shared handle.
  virtual void start(std::shared_ptr<BackgroundService> self, StopFlag stop,
                     std::shared_ptr<PowerStateService> power) = 0;
  // true: runs only while a user is signed in; false: always.
  virtual bool requires_authenticated_user() const = 0;
};

// The loop without a state value: `tick` is called for every tick that runs.
// A period of 0 runs as 1 second (a zero period would spin). Returns the
// loop's handle; dropping it leaves the loop running.
rt::JoinHandle<void> spawn_background_loop(rt::Runtime& runtime, std::string name, std::uint64_t period_seconds,
                                           StopFlag stop, std::shared_ptr<PowerStateService> power,
                                           std::function<rt::Task<void>()> tick);

// Every tick receives a copy of `state` (usually a shared handle).
template <class State, class Tick>
rt::JoinHandle<void> spawn_background_process(rt::Runtime& runtime, std::string name, std::uint64_t period_seconds,
                                              State state, StopFlag stop, std::shared_ptr<PowerStateService> power,
                                              Tick tick) {
  return spawn_background_loop(runtime, std::move(name), period_seconds, std::move(stop), std::move(power),
                               [state = std::move(state), tick = std::move(tick)]() -> rt::Task<void> {
                                 State copy = state;
                                 return tick(std::move(copy));
                               });
}

}  // namespace palvren::services::background
