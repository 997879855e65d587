#pragma once
// Holds off automatic updates while something must not be interrupted (a
// report asset being saved, a page that asked for it): a counting semaphore
// whose permit count is the number of active holds. Updates wait while the
// count is above zero. Holds the pages take are counted apart from the
// application's own, so a page's release never ends a hold the application
// took (a report being saved).

#include <cstddef>
#include <memory>
#include <mutex>

namespace palvren::shared {

class ForcedUpdateBlocker {
 public:
  // One more hold of the application.
  void add_permit();
  // Takes one of the application's permits and discards it when one is
  // there; never waits. False when there was none (nothing changes).
  bool try_remove_permit();
  // Every active hold: the application's and the pages'.
  std::size_t available_permits() const;
  bool is_blocking() const { return available_permits() > 0; }
  // The holds the pages took.
  std::size_t page_holds() const;

  // The command of the pages: `blocking` true adds a page hold, false
  // removes one page hold if any.
  void set_blocking(bool blocking);

 private:
  mutable std::mutex mutex_;
  std::size_t permits_ = 0;
  std::size_t page_holds_ = 0;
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
