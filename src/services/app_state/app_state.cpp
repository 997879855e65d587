/*
 * Keeps small JSON values in a store file through the shell's store plugin. Every operation opens
 * the store by name again rather than holding a handle, so a failed open in create() does not rule
 * out later calls. Writes change the store first and then save it.
 */
#include "services/app_state/app_state.hpp"

#include "logging/log.hpp"
#include "shell/plugins/store/plugin.hpp"

namespace palvren::services::app_state {

namespace {
constexpr const char* kTarget = "palvren_desktop::services::app_state";
}

std::shared_ptr<PersistedDesktopAppState> PersistedDesktopAppState::create(shell::App app) {
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<PersistedDesktopAppState> state(new PersistedDesktopAppState(std::move(app)));
  auto store = state->get_store();
  if (!store) {
    log::warn(kTarget, "app_state store init: {}", store.error());
  } else if ((*store)->length() == 0) {
    (void)(*store)->save();
  }
  return state;
}

tl::expected<std::shared_ptr<shell::plugins::store::Store>, std::string> PersistedDesktopAppState::get_store() const {
  return shell::plugins::store::open_store(app_, kStoreFile);
}

std::optional<Value> PersistedDesktopAppState::get(std::string_view key) const {
  auto store = get_store();
  if (!store) return std::nullopt;
  return (*store)->get(key);
}

tl::expected<void, std::string> PersistedDesktopAppState::set(std::string_view key, Value value) {
  auto store = get_store();
  if (!store) return tl::unexpected(store.error());
  (*store)->set(std::string(key), std::move(value));
  // The value is already set when the save runs: an error here does not mean the old value is
  // back.
  return (*store)->save();
}

tl::expected<void, std::string> PersistedDesktopAppState::remove(std::string_view key) {
  auto store = get_store();
  if (!store) return tl::unexpected(store.error());
  (*store)->remove(key);
  return (*store)->save();
}

}  // namespace palvren::services::app_state
