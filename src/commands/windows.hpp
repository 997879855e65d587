#pragma once
// The windows a command row may name. A row names the windows whose pages
// may invoke it; native callers (no window) always pass, any other window
// gets "Command {} not allowed by ACL".
//
//   table.add_async("cmd_get_audio_spectrum", kReadingWindows, body, ...);
//   table.add_async("cmd_install_update", kMainWindowOnly, body, ...);
//
// Rows that sign in or out, change settings, user metadata or the
// usage-event switch, quit, install or hold updates, delete or save files,
// or send logs and reports name kMainWindowOnly. The toolbar and the
// notification panel get the reads and the commands their pages use.

#include <string>
#include <vector>

namespace palvren::commands {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kToolbarWindow = "toolbar";
inline constexpr const char* kNotificationWindow = "notification";

// Only the main window.
inline const std::vector<std::string> kMainWindowOnly = {kMainWindow};
// The main window and the toolbar.
inline const std::vector<std::string> kToolbarWindows = {kMainWindow, kToolbarWindow};
// The main window and the notification panel.
inline const std::vector<std::string> kNotificationWindows = {kMainWindow, kNotificationWindow};
// Every window of the application: reads and the recording controls.
inline const std::vector<std::string> kReadingWindows = {kMainWindow, kToolbarWindow, kNotificationWindow};

}  // namespace palvren::commands
