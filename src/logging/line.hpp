#pragma once
// The layout of one log line:
//   [2025-03-02][09:05:03][recording::manager][INFO] [RecordingManager] started
// UTC date, UTC time, target, level, then the message. The target comes
// before the level.

#include <chrono>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace palvren::log {

using WallTime = std::chrono::system_clock::time_point;

// The target without its leading "palvren_desktop::"; the bare
// "palvren_desktop" and every other target stay as they are.
std::string_view strip_app_prefix(std::string_view target);

// The layout above with the target as given.
std::string layout_line(std::string_view target, Level level, std::string_view message, WallTime utc);

// The application's line: layout_line with strip_app_prefix(target).
std::string format_line(std::string_view target, Level level, std::string_view message, WallTime utc);

}  // namespace palvren::log
