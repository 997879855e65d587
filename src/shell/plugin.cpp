/*
 * Gives plugins default behaviour, so that one overrides only what it needs: setup succeeds, each
 * command is answered as not found and run events are ignored.
 */
#include "shell/plugin.hpp"

#include <fmt/format.h>

#include "shell/app.hpp"

namespace palvren::shell {

tl::expected<void, std::string> Plugin::setup(App& /*app*/) { return {}; }

rt::Task<CommandResult> Plugin::invoke(App /*app*/, std::string command, InvokeRequest /*request*/,
                                       Access /*access*/) {
  co_return tl::unexpected(fmt::format("Command {} not found", command));
}

void Plugin::on_run_event(App& /*app*/, const RunEvent& /*event*/) {}

}  // namespace palvren::shell
