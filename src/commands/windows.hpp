#pragma once
// The windows a command row may name. A row names the windows whose pages
// may invoke it; native callers (no window) always pass, any other window
// gets "Command {} not allowed by ACL".
//
//   table.add_async("cmd_get_audio_spectrum", kCallingPages, body, ...);
//   table.add_async("cmd_install_update", kMainWindowOnly, body, ...);
//
// Rows that sign in or out, change settings, user metadata or the
// usage-event switch, quit, install or hold updates, delete or save files,
// or send logs and reports name kMainWindowOnly. The other rows name
// kCallingPages: the main window, and the toolbar or the notification panel
// only when its page calls the command (definition/page_calls.hpp).

#include <string>
#include <vector>

namespace palvren::commands {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kToolbarWindow = "toolbar";
inline constexpr const char* kNotificationWindow = "notification";

// Only the main window.
inline const std::vector<std::string> kMainWindowOnly = {kMainWindow};
// The main window and the panels whose pages call the command; the table
// puts the labels in when the row is added.
inline const std::vector<std::string> kCallingPages = {"(the main window and the panels whose pages call it)"};

}  // namespace palvren::commands
