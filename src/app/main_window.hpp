#pragma once
// Bringing the main window forward, as the second launch and Ready do.

#include "shell/app.hpp"

namespace palvren::app {

inline constexpr const char* kMainWindow = "main";

// Raises the window "main" above the others, shows it, focuses it and lets
// it go back to its normal level; nothing when there is no such window. The
// requests go to the event loop; one that cannot be delivered is ignored.
void show_and_focus_main_window(const shell::App& app);

}  // namespace palvren::app
