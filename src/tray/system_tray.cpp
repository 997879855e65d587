#include "tray/system_tray.hpp"

#include "logging/log.hpp"

namespace palvren::tray {
namespace {
constexpr const char* kTarget = "palvren_desktop::tray";
}

void SystemTrayManager::update_status(std::optional<std::int64_t> recording_started_ms) {
  {
    std::lock_guard lock(mutex_);
    recording_started_ms_ = recording_started_ms;
  }
  refresh_tray();
}

void SystemTrayManager::refresh_tray() {
  const auto started = recording_started_ms();
  if (started) {
    log::info(kTarget, "[tray] status: recording since {}", *started);
  } else {
    log::info(kTarget, "[tray] status: not recording");
  }
}

std::optional<std::int64_t> SystemTrayManager::recording_started_ms() const {
  std::lock_guard lock(mutex_);
  return recording_started_ms_;
}

}  // namespace palvren::tray
