#pragma once
// The application menu: the platform's standard entries and the program's
// own items (check for updates, settings, close window, quit, developer
// console). Ctrl+Q quits (through the exit routine, which asks first while a
// recording runs) and Ctrl+W closes the main window; neither changes a
// setting.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/desktop_chrome.hpp"

namespace palvren::macos::menu {

tl::expected<std::vector<shell::MenuEntry>, std::string> build_menu(shell::App& app);
// Main thread; ids it does not know are ignored.
void handle_menu_events(shell::App& app, const std::string& id);
// The main window when it has focus.
std::shared_ptr<shell::WebviewWindow> maybe_get_main_window(const shell::App& app);

}  // namespace palvren::macos::menu
