#pragma once
// The status item. Until it is built the manager only logs what it would
// show.

#include <cstdint>
#include <mutex>
#include <optional>

#include "shell/app.hpp"

namespace palvren::tray {

class SystemTrayManager {
 public:
  explicit SystemTrayManager(shell::App app) : app_(std::move(app)) {}

  // Present: a recording runs since that time (Unix milliseconds).
  void update_status(std::optional<std::int64_t> recording_started_ms);
  // Builds (here: logs) the status item from the current status.
  void refresh_tray();

  std::optional<std::int64_t> recording_started_ms() const;

 private:
  shell::App app_;
  mutable std::mutex mutex_;
  std::optional<std::int64_t> recording_started_ms_;
};

}  // namespace palvren::tray
