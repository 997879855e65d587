#pragma once
// The commands whose bodies live with the command handler: accessibility
// trust, the initialisation flag and the settings.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "commands/frame.hpp"
#include "commands/windows.hpp"

namespace palvren::commands {

// Registers the six commands; fails naming a command registered twice.
tl::expected<void, std::string> register_frame_commands(CommandTable& table);

// Every command of the application, registered once. A name given twice is
// a programming error: the start is abandoned with its text.
tl::expected<std::shared_ptr<CommandTable>, std::string> build_command_table();

}  // namespace palvren::commands
