#pragma once
// The system's user-notification centre, as far as the application uses it:
// a default centre that may be absent, and its delegate, which decides
// whether a notification is presented while the application is frontmost.
//
// This machine has no such centre: default_center() answers none unless a
// test installs the simulated one.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palvren::platform::user_notifications {

struct UserNotification {
  std::string title;
  std::string body;
};

class UserNotificationCenterDelegate {
 public:
  virtual ~UserNotificationCenterDelegate() = default;
  // The name the delegate's class is registered under.
  virtual std::string class_name() const = 0;
  virtual bool should_present(const UserNotification& notification) = 0;
};

class UserNotificationCenter {
 public:
  virtual ~UserNotificationCenter() = default;
  // The centre does not own its delegate.
  virtual void set_delegate(UserNotificationCenterDelegate* delegate) = 0;
};

// Records its delegate; deliver() tells whether a notification would be
// presented.
class SimulatedUserNotificationCenter final : public UserNotificationCenter {
 public:
  void set_delegate(UserNotificationCenterDelegate* delegate) override;
  UserNotificationCenterDelegate* delegate() const;
  // Presented when the application is not frontmost, or when the delegate
  // asks for it.
  bool deliver(const UserNotification& notification, bool application_frontmost);
  std::vector<UserNotification> presented() const;

 private:
  mutable std::mutex mutex_;
  UserNotificationCenterDelegate* delegate_ = nullptr;
  std::vector<UserNotification> presented_;
};

// The default centre; null when the system has none.
std::shared_ptr<UserNotificationCenter> default_center();
// Tests: the centre default_center() answers (null: none).
void set_default_center(std::shared_ptr<UserNotificationCenter> center);

}  // namespace palvren::platform::user_notifications
