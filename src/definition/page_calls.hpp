#pragma once
// What the panels' pages invoke. The main window's page may invoke every
// granted plugin key and every command of the application; the toolbar's
// and the notification panel's pages may invoke what they call and nothing
// else. The lists are the calls of the web interface's toolbar page
// (web/main.js toolbarPage, web/toolbar_controls.js) and notification page
// (web/main.js notificationPage): a page that starts calling something new
// needs it added here.

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace palvren::definition {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kNotificationWindowLabel = "notification";
inline constexpr std::string_view kToolbarWindowLabel = "toolbar";

// Plugin keys ("plugin:<plugin>|<command>") and application commands, in
// byte order.
inline constexpr std::string_view kToolbarPageCalls[] = {
    "cmd_get_audio_spectrum",
    "cmd_get_orchestrator_recording_state",
    "cmd_list_audio_inputs",
    "cmd_signal_recording_abort",
    "cmd_signal_recording_stop",
    "dismiss_toolbar",
    "get_auth_state",
    "plugin:log|log",
    "plugin:window|start_dragging",
    "set_toolbar_size",
};
inline constexpr std::string_view kNotificationPageCalls[] = {
    "cmd_orchestrate_start_recording",
    "plugin:log|log",
    "plugin:opener|open_url",
};

struct PanelPage {
  std::string_view window;
  const std::string_view* calls_begin;
  const std::string_view* calls_end;
  bool calls(std::string_view name) const { return std::find(calls_begin, calls_end, name) != calls_end; }
};

inline constexpr PanelPage kPanelPages[] = {
    {kNotificationWindowLabel, std::begin(kNotificationPageCalls), std::end(kNotificationPageCalls)},
    {kToolbarWindowLabel, std::begin(kToolbarPageCalls), std::end(kToolbarPageCalls)},
};

// The windows whose pages may invoke `name`: "main", then each panel whose
// page calls it ("notification" before "toolbar").
inline std::vector<std::string> page_windows(std::string_view name) {
  std::vector<std::string> windows = {std::string(kMainWindowLabel)};
  for (const PanelPage& page : kPanelPages) {
    if (page.calls(name)) windows.emplace_back(page.window);
  }
  return windows;
}

}  // namespace palvren::definition
