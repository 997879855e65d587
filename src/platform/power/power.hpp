#pragma once
// Power management: assertions that keep the machine from idling into
// sleep, and the machine's sleep and wake events.
//
// Backends:
//   SimulatedPowerManagement  counts assertions; tests raise the events
//   LogindPowerManagement     systemd-logind over D-Bus (power_logind.hpp)
//
// Events: `capabilities` reports the capability bits of the new state (CPU
// 0x1, display 0x2; 0 while going to sleep, 0x3 after waking). `will_sleep`
// gets a done call: the machine sleeps once every handler has called it
// (or the backend's limit passed). `did_wake` follows a wake.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::platform::power {

enum class AssertionType {
  PreventUserIdleSystemSleep,
  PreventUserIdleDisplaySleep,
};

using AssertionId = std::uint32_t;

struct SleepWakeHandlers {
  std::function<void(std::uint32_t capability_bits)> capabilities;
  // In place of `capabilities` when set: the change is acknowledged through
  // `acknowledge` once it has been taken in (simulated: counted; logind has
  // nothing to acknowledge).
  std::function<void(std::uint32_t capability_bits, std::function<void()> acknowledge)> capability_change;
  // `done` may be called from any thread, at most once counts.
  std::function<void(std::function<void()> done)> will_sleep;
  std::function<void()> did_wake;
};

class PowerManagement {
 public:
  virtual ~PowerManagement() = default;
  // `name` says why (shown by the system's inhibitor list).
  virtual tl::expected<AssertionId, std::string> create_assertion(AssertionType type, std::string name) = 0;
  // false when the id is not held.
  virtual bool release_assertion(AssertionId id) = 0;
  // Installs the handlers (replacing earlier ones) and starts delivering
  // events; returns at once.
  virtual void subscribe(SleepWakeHandlers handlers) = 0;
  // False when this system has no power manager to hold assertions (no login
  // manager on the bus: containers, some minimal desktops); assertions fail
  // there, which is how such a system is, not a fault.
  virtual bool has_manager() const { return true; }
};

class SimulatedPowerManagement final : public PowerManagement {
 public:
  tl::expected<AssertionId, std::string> create_assertion(AssertionType type, std::string name) override;
  bool release_assertion(AssertionId id) override;
  void subscribe(SleepWakeHandlers handlers) override;
  bool has_manager() const override;
  // Without a manager every assertion fails with "no power manager".
  void set_has_manager(bool present);

  struct Assertion {
    AssertionType type;
    std::string name;
  };
  std::map<AssertionId, Assertion> active() const;
  std::size_t created() const;
  std::size_t released() const;

  // Raise events as the system would. will_sleep returns the number of
  // handlers' done calls seen so far after the handler returned (0 or 1).
  void raise_capabilities(std::uint32_t bits);
  bool raise_will_sleep();
  void raise_did_wake();
  // Whether the last will-sleep's done has been called by now.
  bool sleep_acknowledged() const;
  // Capability changes raised, and acknowledged through capability_change.
  std::size_t capability_events() const;
  std::size_t capability_acknowledgements() const;

 private:
  mutable std::mutex mutex_;
  std::map<AssertionId, Assertion> active_;
  AssertionId next_ = 1;
  std::size_t created_ = 0;
  std::size_t released_ = 0;
  SleepWakeHandlers handlers_;
  std::shared_ptr<std::atomic<bool>> last_done_;
  std::size_t capability_events_ = 0;
  bool has_manager_ = true;
  std::shared_ptr<std::atomic<std::size_t>> acks_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace palvren::platform::power
