#pragma once
// The toolbar's commands: set_toolbar_size ("size", "layout"),
// dismiss_toolbar, hide_toolbar and show_toolbar, over the toolbar service.

#include <string>

#include <tl/expected.hpp>

#include "commands/frame.hpp"

namespace palvren::commands {

tl::expected<void, std::string> register_toolbar_commands(CommandTable& table);

}  // namespace palvren::commands
