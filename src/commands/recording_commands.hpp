#pragma once
// The recording manager's commands: quit while recording, the recording
// title, the level spectrum and the microphone list, choice and presence.

#include <string>

#include <tl/expected.hpp>

#include "commands/frame.hpp"

namespace palvren::commands {

// Registers the six commands; fails naming a command registered twice.
tl::expected<void, std::string> register_recording_commands(CommandTable& table);

}  // namespace palvren::commands
