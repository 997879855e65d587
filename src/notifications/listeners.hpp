#pragma once
// The notification page's events: "notification_ui_ready",
// "notification_resize", "dismiss_notification" and
// "notification_router_ready", turned into calls of the registered
// NotificationService. Only the notification panel's page (or native code)
// may send them; others are refused with a warning naming the sender.

#include "shell/app.hpp"

namespace palvren::notifications {

// Fallback size of a ready page that does not say its size.
inline constexpr double kUiReadyFallbackWidth = 384;
inline constexpr double kUiReadyFallbackHeight = 160;

void install_global_listeners(const shell::App& app);

}  // namespace palvren::notifications
