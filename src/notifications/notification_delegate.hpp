#pragma once
// The delegate of the system's user-notification centre that presents every
// notification, also while the application is frontmost.

#include <string>

#include "platform/user_notifications/user_notifications.hpp"

namespace palvren::macos::notification {

// "palvren_desktop::macos::notification::NotificationDelegate" followed by
// the application version.
std::string delegate_class_name(const std::string& version);

class NotificationDelegate final : public platform::user_notifications::UserNotificationCenterDelegate {
 public:
  explicit NotificationDelegate(std::string class_name) : class_name_(std::move(class_name)) {}
  std::string class_name() const override { return class_name_; }
  bool should_present(const platform::user_notifications::UserNotification& notification) override;

 private:
  std::string class_name_;
};

// Once, on the main thread, during set-up: gives the default centre a
// delegate that lives for the rest of the process. Without a centre it
// returns.
void install_notification_delegate(const std::string& version);

}  // namespace palvren::macos::notification
