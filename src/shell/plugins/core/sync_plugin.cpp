/*
 * Dispatches by name, trying the handler table before the unsupported set, so a handler wins when
 * a name is in both.
 */
#include "shell/plugins/core/sync_plugin.hpp"

#include "shell/plugins/core/args.hpp"

namespace palvren::shell {

// Parameters are taken by value so that the coroutine frame owns what the handlers receive by
// reference.
rt::Task<CommandResult> SyncPlugin::invoke(App app, std::string command, InvokeRequest request, Access access) {
  if (const auto it = handlers_.find(command); it != handlers_.end()) co_return it->second(app, request, access);
  if (unsupported_.contains(command)) co_return tl::unexpected(args::not_supported(name_, command));
  co_return tl::unexpected(args::not_found(command));
}

std::set<std::string> SyncPlugin::handled_commands() const {
  std::set<std::string> names;
  for (const auto& [name, handler] : handlers_) names.insert(name);
  return names;
}

}  // namespace palvren::shell
