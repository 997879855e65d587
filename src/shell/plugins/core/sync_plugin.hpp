#pragma once
// A plugin whose commands answer at once: a table from command name to
// handler. A command of the plugin's family that has no handler answers
// "plugin:<id>|<command> is not supported on this platform"; any other name
// "Command <name> not found".

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace palvren::shell {

class SyncPlugin : public Plugin {
 public:
  using Handler = std::function<CommandResult(App& app, const InvokeRequest& request, const Access& access)>;

  explicit SyncPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest request, Access access) override;

  // The commands this plugin answers, and the family's other commands.
  std::set<std::string> handled_commands() const;
  const std::set<std::string>& unsupported_commands() const { return unsupported_; }

 protected:
  void on(std::string command, Handler handler) { handlers_[std::move(command)] = std::move(handler); }
  void unsupported(std::initializer_list<std::string_view> commands) {
    for (std::string_view c : commands) unsupported_.emplace(c);
  }

 private:
  std::string name_;
  std::map<std::string, Handler> handlers_;
  std::set<std::string> unsupported_;
};

}  // namespace palvren::shell
