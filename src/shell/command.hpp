#pragma once
// Commands that pages invoke: "plugin:<id>|<command>" goes to a plugin,
// every other name to the application's command handler.

#include <concepts>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/task.hpp"
#include "shell/event.hpp"

namespace palvren::shell {

class App;

// The origin of the application's own pages.
inline constexpr const char* kLocalOrigin = "app://localhost";

struct InvokeRequest {
  std::string command;                              // "plugin:store|get", "cmd_foo"
  Json args = Json::object();                       // camelCase keys, in the page's order
  std::string window_label;
  std::string webview_label;
  std::string origin = kLocalOrigin;                // origin of the invoking page
  bool is_local() const { return origin == kLocalOrigin; }
};

// Why an invocation failed, as the page receives it: an error text, or
// for the few commands whose failure is a record, that record.
struct CommandError {
  Json value;

  CommandError(std::string text) : value(std::move(text)) {}  // NOLINT: an error text converts
  CommandError(const char* text) : value(text) {}              // NOLINT
  static CommandError record(Json value) {
    CommandError error("");
    error.value = std::move(value);
    return error;
  }
  bool is_text() const { return value.is_string(); }
  // The text, or the record's JSON text.
  std::string text() const;
  bool operator==(std::string_view text) const { return is_text() && value.get_ref<const std::string&>() == text; }
  // Deduced, so that a text on either side never converts to an error.
  template <class E>
    requires std::same_as<E, CommandError>
  friend bool operator==(const E& a, const E& b) {
    return a.value == b.value;
  }
};
std::ostream& operator<<(std::ostream& out, const CommandError& error);

// A reply for the page, or why the invocation failed.
using CommandResult = tl::expected<Json, CommandError>;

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
