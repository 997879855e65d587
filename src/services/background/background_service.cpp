/*
 * Runs a caller's coroutine periodically until a shared stop flag is set. Each round waits for the
 * interval, checks the flag and the power state, then awaits the tick to its end before waiting
 * again. A cancelled operation leaves the loop as an exception.
 */
#include "services/background/background_service.hpp"

#include <chrono>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "runtime/time.hpp"

namespace palvren::services::background {
namespace {

constexpr const char* kTarget = "palvren_desktop::services::background_manager";

// Parameters are taken by value: the coroutine outlives the call that spawns it.
rt::Task<void> run_loop(std::string name, std::uint64_t period_seconds, StopFlag stop,
                        std::shared_ptr<PowerStateService> power, std::function<rt::Task<void>()> tick) {
  // Interval throws on a zero period, which would end the task before its first tick.
  rt::Interval interval{std::chrono::seconds(period_seconds == 0 ? 1 : period_seconds)};
  for (;;) {
    (void)co_await interval.tick();
    // The flag is read only after a wait: with a period of 5, setting it 1 second after a tick
    // ends the loop about 4 seconds later.
    if (stop && stop->load()) {
      log::info(kTarget, "Shutting down background service {}", name);
      co_return;
    }
    // Without a power service, no tick is skipped.
    if (power && power->current() != PowerState::FullyAwake) continue;
    std::string failure;
    try {
      co_await tick();
    } catch (const boost::system::system_error& e) {
      // Cancellation of the runtime ends the loop.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) log::error(kTarget, "background service {} tick failed: {}", name, failure);
  }
}

}  // namespace

rt::JoinHandle<void> spawn_background_loop(rt::Runtime& runtime, std::string name, std::uint64_t period_seconds,
                                           StopFlag stop, std::shared_ptr<PowerStateService> power,
                                           std::function<rt::Task<void>()> tick) {
  log::info(kTarget, "Starting background service {}", name);
  return runtime.spawn(run_loop(std::move(name), period_seconds, std::move(stop), std::move(power), std::move(tick)));
}

}  // namespace palvren::services::background
