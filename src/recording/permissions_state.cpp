/*
 * Reads and writes the two flags through the application's store, opening it anew for each call,
 * so no state is cached between get() and set().
 */
#include "recording/permissions_state.hpp"

#include <fmt/format.h>

#include "shell/plugins/store/plugin.hpp"

namespace palvren::permissions {
namespace {

bool flag(const shell::plugins::store::Store& store, std::string_view key) {
  auto value = store.get(key);
  // The type test comes first because get<bool>() throws on a JSON value of another type; a stored
  // 1 or "true" therefore reads false.
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

nlohmann::ordered_json PermissionsState::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["microphone"] = microphone;
  out["system"] = system;
  return out;
}

PermissionsState ManagedPermissionsState::get() {
  auto store = shell::plugins::store::open_store(app_, kPermissionsStateStore);
  if (!store) return {};
  // The initialisers are positional: microphone, then system, as declared. Swapping two bools
  // would still compile.
  return PermissionsState{flag(**store, "microphone"), flag(**store, "system")};
}

tl::expected<void, std::string> ManagedPermissionsState::set(PermissionsState state) {
  auto store = shell::plugins::store::open_store(app_, kPermissionsStateStore);
  if (!store) return tl::unexpected(fmt::format("failed to open permissions store: {}", store.error()));
  (*store)->set("microphone", state.microphone);
  (*store)->set("system", state.system);
  if (auto saved = (*store)->save(); !saved) {
    return tl::unexpected(fmt::format("failed to save permissions state: {}", saved.error()));
  }
  return {};
}

}  // namespace palvren::permissions
