/*
 * Declares free functions that create a status item and later change its menu, image or title,
 * finding it by its string id; each result is either empty or carries the reason for failure as
 * text.
 */
#pragma once
// The application's status items, reached through the application handle.
// Main thread.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "shell/app.hpp"
#include "shell/desktop_chrome.hpp"

namespace palvren::shell::status_item {

tl::expected<void, std::string> create(const App& app, StatusItemDescription description, MenuActivated on_choose);
tl::expected<void, std::string> set_menu(const App& app, const std::string& id, const std::vector<MenuEntry>& menu);
tl::expected<void, std::string> set_image(const App& app, const std::string& id, const StatusItemImage& image,
                                          bool as_template);
tl::expected<void, std::string> set_title(const App& app, const std::string& id, const std::string& title);

}  // namespace palvren::shell::status_item
