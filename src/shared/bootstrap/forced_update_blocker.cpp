#include "shared/bootstrap/forced_update_blocker.hpp"

namespace palvren::shared {

void ForcedUpdateBlocker::add_permit() {
  std::lock_guard lock(mutex_);
  ++permits_;
}

bool ForcedUpdateBlocker::try_remove_permit() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

std::size_t ForcedUpdateBlocker::available_permits() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void ForcedUpdateBlocker::set_blocking(bool blocking) {
  if (blocking) {
    add_permit();
  } else {
    try_remove_permit();
  }
}

ForcedUpdateBlockerGuard::ForcedUpdateBlockerGuard(std::shared_ptr<ForcedUpdateBlocker> blocker)
    : blocker_(std::move(blocker)) {
  if (blocker_) blocker_->add_permit();
}

ForcedUpdateBlockerGuard::~ForcedUpdateBlockerGuard() {
  if (blocker_) blocker_->try_remove_permit();
}

}  // namespace palvren::shared
