/*
 * Registers two commands that act on the application directly: one ends it with a checked exit
 * code, the other restarts it. Both reply null.
 */
#include "shell/plugins/process/plugin.hpp"

#include <limits>

#include "shell/plugins/core/args.hpp"
#include "shell/plugins/core/sync_plugin.hpp"

namespace palvren::shell::plugins::process {
namespace {

class ProcessPlugin final : public SyncPlugin {
 public:
  ProcessPlugin() : SyncPlugin(kPluginName) {
    on("exit", [](App& app, const InvokeRequest& request, const Access&) -> CommandResult {
      std::int64_t code = 0;
      // A missing code and an explicit null both keep the default 0.
      if (request.args.contains("code") && !request.args["code"].is_null()) {
        auto given = args::integer(request.args, "code", "exit");
        if (!given) return tl::unexpected(given.error());
        // Checked while still 64 bits wide: with a 32-bit int, 2147483648 gets an error reply
        // instead of becoming a different number in the cast below.
        if (*given < std::numeric_limits<int>::min() || *given > std::numeric_limits<int>::max()) {
          return tl::unexpected(args::invalid("code", "exit", "out of range"));
        }
        code = *given;
      }
      app.exit(static_cast<int>(code));
      return nullptr;
    });
    on("restart", [](App& app, const InvokeRequest&, const Access&) -> CommandResult {
      app.restart();
      return nullptr;
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> make_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace palvren::shell::plugins::process
