#pragma once
// Power management through systemd-logind (org.freedesktop.login1) over
// D-Bus:
//   - an assertion is an "idle" inhibitor in block mode, held until it is
//     released;
//   - while subscribed, a "sleep" inhibitor in delay mode is held; on
//     PrepareForSleep(true) the handlers hear capabilities 0 and will-sleep,
//     and the delay lock is released once every will-sleep handler is done
//     (at most 4 seconds later); on PrepareForSleep(false) they hear
//     capabilities 0x3 and did-wake, and a new delay lock is taken.
// Without a bus or without login1 the source is silent: no events, and
// assertions fail with the bus's error.
//
// One thread owns the bus connection; the calls of other threads are handed
// to it and wait for its answer.

#include <chrono>
#include <memory>
#include <string>

#include "platform/power/power.hpp"

namespace palvren::platform::power {

struct LogindOptions {
  // A D-Bus address ("unix:path=/run/dbus/system_bus_socket"); empty: the
  // system bus.
  std::string bus_address;
  // What the inhibitors name as their holder.
  std::string who = "Palvren";
  // How long sleep may wait for the will-sleep handlers.
  std::chrono::milliseconds sleep_delay_limit{4000};
  // Limit of one call to login1.
  std::chrono::milliseconds call_timeout{5000};
};

class LogindPowerManagement final : public PowerManagement {
 public:
  explicit LogindPowerManagement(LogindOptions options = {});
  ~LogindPowerManagement() override;

  tl::expected<AssertionId, std::string> create_assertion(AssertionType type, std::string name) override;
  bool release_assertion(AssertionId id) override;
  void subscribe(SleepWakeHandlers handlers) override;
  // False without a bus connection, and once login1 turned out not to be on
  // the bus (no owner of its name).
  bool has_manager() const override;

  // Whether the connection to the bus is up (false: silent).
  bool connected() const;
  // Whether the sleep delay lock is held now.
  bool holds_delay_lock() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace palvren::platform::power
