#pragma once
// Keeps a PowerStateService current from the platform's power events, and
// relays the machine's will-sleep and did-wake to handlers installed later.
//
// Capability changes are taken in on the power-state-iopm thread (named
// kThreadName: Linux keeps 15 bytes of a thread's name): each
// sets the state (display on: FullyAwake; CPU only: Unattended; neither:
// Sleeping) and is acknowledged to the platform after the store. A
// will-sleep without a handler is let go at once.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/power/power.hpp"
#include "services/background/power_state.hpp"

namespace palvren::services::background {

class PowerMonitor {
 public:
  static constexpr const char* kThreadName = "power-state-mon";

  using WillSleep = std::function<void(std::function<void()> done)>;
  using DidWake = std::function<void()>;

  explicit PowerMonitor(std::shared_ptr<PowerStateService> service);
  ~PowerMonitor();
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

  // Replaces the sleep and wake handlers.
  void set_sleep_wake_handlers(WillSleep will_sleep, DidWake did_wake);

  // What the platform calls.
  void on_capability_change(std::uint32_t bits, std::function<void()> acknowledge);
  void on_will_sleep(std::function<void()> done);
  void on_did_wake();

  // Whether the monitor thread runs (false: the state stays FullyAwake).
  bool running() const { return thread_.joinable(); }

 private:
  void run();

  std::shared_ptr<PowerStateService> service_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::uint32_t, std::function<void()>>> pending_;
  bool stopping_ = false;
  WillSleep will_sleep_;
  DidWake did_wake_;
  std::thread thread_;
};

// Starts the monitor over `power` and returns at once; keep the result for
// as long as the state is to follow the machine. Never fails: without a
// power source (or a thread) the state stays FullyAwake.
std::shared_ptr<PowerMonitor> start_monitoring(std::shared_ptr<PowerStateService> service,
                                               const std::shared_ptr<platform::power::PowerManagement>& power);

}  // namespace palvren::services::background
