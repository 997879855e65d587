/*
 * Guards a start flag with a mutex and a second flag, broken_, which with_lock sets when its
 * callback throws and nothing clears afterwards.
 */
#include "shared/bootstrap/initialization_state.hpp"

#include "shell/app.hpp"

namespace palvren::shared {

void InitializationState::with_lock(const std::function<void(bool& initialized)>& fn) {
  std::lock_guard lock(mutex_);
  // Once broken, fn is skipped without a sign to the caller; is_broken tells the difference.
  if (broken_) return;
  try {
    // fn runs with the mutex held and must not call back into this object, as std::mutex can't be
    // locked twice by one thread.
    fn(initialized_);
  } catch (...) {
    broken_ = true;
    throw;
  }
}

std::optional<bool> InitializationState::initialized() const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  return initialized_;
}

bool InitializationState::mark_initialized() {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  initialized_ = true;
  return true;
}

bool InitializationState::is_broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

bool get_app_initialization_state(const shell::App& app) {
  auto state = app.try_state<InitializationState>();
  return state && state->initialized().value_or(false);
}

}  // namespace palvren::shared
