#pragma once
// The notification commands: show_notification (argument "payload"),
// dismiss_notification (optional "source") and resize_notification ("id",
// "width", "height"), each a call of the registered NotificationService.

#include <tl/expected.hpp>

#include "commands/frame.hpp"
#include "commands/windows.hpp"

namespace palvren::commands {

tl::expected<void, std::string> register_notification_commands(CommandTable& table);

}  // namespace palvren::commands
