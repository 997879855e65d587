#pragma once
// The application's log set-up: the shell's log plugin configured with the
// application's line layout, outputs, file limits and level rows.

#include <memory>

#include "shell/plugin.hpp"
#include "shell/plugins/log/plugin.hpp"

namespace palvren::logging {

// Targets of the WebSocket client code and of the Windows audio library.
inline constexpr const char* kWebSocketTarget = "tungstenite";
inline constexpr const char* kWebSocketAsyncTarget = "tokio_tungstenite";
inline constexpr const char* kWindowsAudioTarget = "wasapi";

inline constexpr std::uint64_t kMaxLogFileBytes = 50'000'000;
inline constexpr std::size_t kRotatedLogFilesKept = 2;

// The environment variable that sets how much the terminal shows ("error",
// "warn", "info", "debug", "trace" or "off"); without it, or with another
// value, the terminal shows INFO and above.
inline constexpr const char* kTerminalLogVariable = "PALVREN_TERMINAL_LOG";

// The configured builder (exposed so its settings can be inspected).
shell::plugins::log::Builder log_plugin_builder();

std::unique_ptr<shell::Plugin> build_log_plugin();

}  // namespace palvren::logging
