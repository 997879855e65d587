/*
 * Renders command errors as text and splits plugin command keys.
 */
#include "shell/command.hpp"

#include <ostream>

namespace palvren::shell {

std::string CommandError::text() const {
  if (is_text()) return value.get<std::string>();
  // Invalid UTF-8 is replaced; the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::ostream& operator<<(std::ostream& out, const CommandError& error) { return out << error.text(); }

std::optional<PluginCommand> parse_plugin_command(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  const auto bar = key.find('|');
  // The first bar splits: "plugin:store|a|b" gives "store" and "a|b". An empty half gives nullopt.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return PluginCommand{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

}  // namespace palvren::shell
