#pragma once
// Whether the application finished its start (set once, on Ready). Its lock
// is "broken" when a holder ended by an exception while holding it, as a
// poisoned lock: readers then get false and the flag stays as it was.

#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace palvren::shell {
class App;
}

namespace palvren::shared {

class InitializationState {
 public:
  // Runs `fn` on the flag under the lock. An exception escaping `fn` breaks
  // the lock for good and is passed on.
  void with_lock(const std::function<void(bool& initialized)>& fn);
  // The flag, or nullopt when the lock is broken.
  std::optional<bool> initialized() const;
  // Sets the flag; false when the lock is broken (nothing changes then).
  bool mark_initialized();
  bool is_broken() const;

 private:
  mutable std::mutex mutex_;
  bool initialized_ = false;
  bool broken_ = false;
};

// The flag of the registered InitializationState; false when none is
// registered or its lock is broken.
bool get_app_initialization_state(const shell::App& app);

}  // namespace palvren::shared
