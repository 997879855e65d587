#pragma once

#include <string>

#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "shell/command.hpp"
#include "shell/run_event.hpp"

namespace palvren::shell {

class App;

// A shell plugin. Plugins are set up in the order they were added to the
// Builder, before any window exists; they see every run event before the
// application's run-event handler does.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // The identifier in "plugin:<id>|<command>".
  virtual std::string name() const = 0;
  // Registers the plugin's state. An error fails Builder::build().
  virtual tl::expected<void, std::string> setup(App& app);
  // Runs one command of this plugin. Default: "Command <cmd> not found".
  virtual rt::Task<CommandResult> invoke(App app, std::string command, InvokeRequest request, Access access);
  virtual void on_run_event(App& app, const RunEvent& event);
};

}  // namespace palvren::shell
