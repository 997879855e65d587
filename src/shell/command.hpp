#pragma once
// Commands that pages invoke: "plugin:<id>|<command>" goes to a plugin,
// every other name to the application's command handler.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"

namespace palvren::shell {

class App;

// The origin of the application's own pages.
inline constexpr const char* kLocalOrigin = "app://localhost";

struct InvokeRequest {
  std::string command;                              // "plugin:store|get", "cmd_foo"
  nlohmann::json args = nlohmann::json::object();   // camelCase keys
  std::string window_label;
  std::string webview_label;
  std::string origin = kLocalOrigin;                // origin of the invoking page
  bool is_local() const { return origin == kLocalOrigin; }
};

// A reply for the page, or the plain error text it receives.
using CommandResult = tl::expected<nlohmann::json, std::string>;

// Scope entries a plugin command may consult (allowed and denied values).
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};
// What the command authority found for one invocation.
struct Access {
  CommandScope command;  // gathered from the matching grants
  CommandScope global;   // the plugin's global scope
};

// Decides whether an invocation may run (the application definition provides
// the real one; without it every invocation of a plugin is allowed with empty
// scopes). Returns the refusal text otherwise.
class CommandAuthority {
 public:
  virtual ~CommandAuthority() = default;
  virtual tl::expected<Access, std::string> check(const InvokeRequest& request) const = 0;
};

// Splits "plugin:<id>|<command>"; nullopt for application commands.
struct PluginCommand {
  std::string plugin;
  std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view key);

// The application's own commands. Arguments by value: the handler may suspend.
using CommandHandler = std::function<rt::Task<CommandResult>(App app, InvokeRequest request)>;

}  // namespace palvren::shell
