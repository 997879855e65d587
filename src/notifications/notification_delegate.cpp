#include "notifications/notification_delegate.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace palvren::macos::notification {
namespace {

// The registered class name, fixed by the first registration of the process.
const std::string& registered_class(const std::string& version) {
  static const std::string name = delegate_class_name(version);
  return name;
}

}  // namespace

std::string delegate_class_name(const std::string& version) {
  return "palvren_desktop::macos::notification::NotificationDelegate" + version;
}

bool NotificationDelegate::should_present(const platform::user_notifications::UserNotification&) { return true; }

void install_notification_delegate(const std::string& version) {
  auto delegate = std::make_unique<NotificationDelegate>(registered_class(version));
  auto center = platform::user_notifications::default_center();
  if (!center) return;  // the delegate is released here
  // The centre does not own its delegate: it lives for the process, kept
  // here (every installed one, since a centre may still point at an older).
  static std::mutex kept_mutex;
  static std::vector<std::unique_ptr<NotificationDelegate>> kept;
  std::lock_guard lock(kept_mutex);
  center->set_delegate(delegate.get());
  kept.push_back(std::move(delegate));
}

}  // namespace palvren::macos::notification
