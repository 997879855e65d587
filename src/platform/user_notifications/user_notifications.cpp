/*
 * Keeps the process-wide default centre behind one lock, and a simulated centre that remembers
 * what it would have shown. deliver() consults the delegate and appends to the list that
 * presented() copies out. Each simulated centre guards its delegate pointer and that list with its
 * own mutex.
 */
#include "platform/user_notifications/user_notifications.hpp"

namespace palvren::platform::user_notifications {
namespace {

std::mutex g_mutex;
std::shared_ptr<UserNotificationCenter> g_center;

}  // namespace

void SimulatedUserNotificationCenter::set_delegate(UserNotificationCenterDelegate* delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

UserNotificationCenterDelegate* SimulatedUserNotificationCenter::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

bool SimulatedUserNotificationCenter::deliver(const UserNotification& notification, bool application_frontmost) {
  // The getter releases mutex_ before should_present() runs, so a delegate may call back into this
  // centre without deadlocking.
  UserNotificationCenterDelegate* delegate = this->delegate();
  const bool present = !application_frontmost || (delegate != nullptr && delegate->should_present(notification));
  if (present) {
    std::lock_guard lock(mutex_);
    presented_.push_back(notification);
  }
  return present;
}

std::vector<UserNotification> SimulatedUserNotificationCenter::presented() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

std::shared_ptr<UserNotificationCenter> default_center() {
  std::lock_guard lock(g_mutex);
  return g_center;
}

void set_default_center(std::shared_ptr<UserNotificationCenter> center) {
  std::lock_guard lock(g_mutex);
  g_center = std::move(center);
}

}  // namespace palvren::platform::user_notifications
