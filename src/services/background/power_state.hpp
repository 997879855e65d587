#pragma once
// The machine's power state as background work sees it. Work that needs
// the user (ticks of background services, shared token refreshes) runs
// only while the machine is fully awake.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace palvren::services::background {

enum class PowerState : std::uint8_t {
  FullyAwake = 0,  // the display capability is on
  Unattended = 1,  // the CPU is on, the display off (a dark or maintenance wake)
  Sleeping = 2,    // neither
};

// "FullyAwake", "Unattended", "Sleeping".
std::string_view power_state_name(PowerState state);

// Capability bits of a power event: CPU 0x1, display 0x2.
inline constexpr std::uint32_t kCpuCapability = 0x1;
inline constexpr std::uint32_t kVideoCapability = 0x2;
PowerState power_state_from_capabilities(std::uint32_t bits);

// One power state behind a short-held lock; starts FullyAwake.
class PowerStateService {
 public:
  // Logs "[power_state] transition {old} -> {new}" when the state changes.
  void set(PowerState state);
  PowerState current() const;

 private:
  mutable std::mutex mutex_;
  PowerState state_ = PowerState::FullyAwake;
};

}  // namespace palvren::services::background
