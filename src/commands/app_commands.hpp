#pragma once
// The commands over the application's services: app state, updates and
// crash detection, support, identity and usage events, onboarding, the
// account and connectivity, and the force quit.

#include <string>

#include <tl/expected.hpp>

#include "commands/frame.hpp"

namespace palvren::commands {

// Registers the commands; fails naming a command registered twice.
tl::expected<void, std::string> register_app_commands(CommandTable& table);

}  // namespace palvren::commands
