/*
 * Keeps two counters under one mutex, one moved by add_permit and try_remove_permit, the other by
 * set_blocking, and reports their sum as the holds in force. The guard pairs a permit taken at
 * construction with one given back at destruction.
 */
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
  return permits_ + page_holds_;
}

std::size_t ForcedUpdateBlocker::page_holds() const {
  std::lock_guard lock(mutex_);
  return page_holds_;
}

void ForcedUpdateBlocker::set_blocking(bool blocking) {
  std::lock_guard lock(mutex_);
  if (blocking) {
    ++page_holds_;
  } else if (page_holds_ > 0) {
    // Testing for zero first keeps the unsigned count from wrapping on an unmatched release.
    --page_holds_;
  }
}

ForcedUpdateBlockerGuard::ForcedUpdateBlockerGuard(std::shared_ptr<ForcedUpdateBlocker> blocker)
    : blocker_(std::move(blocker)) {
  if (blocker_) blocker_->add_permit();
}

ForcedUpdateBlockerGuard::~ForcedUpdateBlockerGuard() {
  // A guard that was moved from holds null, so the permit goes back once, through the guard it
  // moved to.
  if (blocker_) blocker_->try_remove_permit();
}

}  // namespace palvren::shared
