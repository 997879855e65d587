#pragma once
// Holds off automatic updates while something must not be interrupted (a
// report asset being saved, a page that asked for it): a counting semaphore
// whose permit count is the number of active holds. Updates wait while the
// count is above zero.

#include <cstddef>
#include <memory>
#include <mutex>

namespace palvren::shared {

class ForcedUpdateBlocker {
 public:
  // One more hold.
  void add_permit();
  // Takes one permit and discards it when one is there; never waits. False
  // when there was none (nothing changes).
  bool try_remove_permit();
  std::size_t available_permits() const;
  bool is_blocking() const { return available_permits() > 0; }

  // `blocking` true adds a hold, false removes one if any (the command of
  // the pages).
  void set_blocking(bool blocking);

 private:
  mutable std::mutex mutex_;
  std::size_t permits_ = 0;
};

// A hold for the length of a scope.
class ForcedUpdateBlockerGuard {
 public:
  explicit ForcedUpdateBlockerGuard(std::shared_ptr<ForcedUpdateBlocker> blocker);
  ~ForcedUpdateBlockerGuard();
  ForcedUpdateBlockerGuard(ForcedUpdateBlockerGuard&& other) noexcept : blocker_(std::move(other.blocker_)) {}
  ForcedUpdateBlockerGuard& operator=(ForcedUpdateBlockerGuard&&) = delete;
  ForcedUpdateBlockerGuard(const ForcedUpdateBlockerGuard&) = delete;

 private:
  std::shared_ptr<ForcedUpdateBlocker> blocker_;
};

}  // namespace palvren::shared
