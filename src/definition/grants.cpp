/*
 * Turns the tables of command names below into the grants that say which windows may invoke which
 * command. build_grant_table gathers the tables into one map from command key to a list of scopes,
 * then has local_grant make one CommandGrant per scope. The windows come from page_windows, except
 * that keys in kMainWindowOnly get the main window alone. build_access_control joins the finished
 * table with the scopes whose numbers the grants carry. A label pattern that fails to compile is
 * passed up as an error, and no partial table is returned.
 */
#include "definition/grants.hpp"

#include <initializer_list>
#include <vector>

#include "definition/page_calls.hpp"
#include "definition/permissions.hpp"

namespace palvren::definition {
namespace {

using Names = std::initializer_list<std::string_view>;

// Owns neither the names nor the list: an initializer_list only points at its array. The tables
// here are brace-initialized at namespace scope, which keeps those arrays alive; a PluginKeys
// assigned from a temporary list would dangle.
struct PluginKeys {
  std::string_view provider;
  Names commands;
};

// Core providers: one grant per key.
const PluginKeys kCoreKeys[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      kToolkitVersionCommand, "version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "scale_factor", "scene_identifier", "set_theme", "start_dragging", "theme", "title", "toggle_maximize"}},
};

// Plugin keys with one plain grant each (keys with two grants or a scope
// are listed in kSpecialKeys).
const PluginKeys kPluginKeys[] = {
    {"deep-link", {"get_current"}},
    {"dialog", {"message", "save"}},
    {"global-shortcut", {"register", "unregister"}},
    {"log", {"log"}},
    {"mcp-bridge",
     {"capture_native_screenshot", "emit_event", "execute_command", "execute_js", "get_backend_state",
      "get_ipc_events", "get_window_info", "list_windows", "report_ipc_event", "request_script_injection",
      "script_result", "start_ipc_monitor", "stop_ipc_monitor"}},
    {"mixpanel",
     {"add_group", "alias", "get_distinct_id", "get_property", "identify", "people_append", "people_delete_user",
      "people_increment", "people_remove", "people_set", "people_set_once", "people_union", "people_unset",
      "register_once", "remove_group", "reset", "set_group", "time_event", "track", "unregister"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"process", {"exit", "restart"}},
    {"sentry", {"breadcrumb", "envelope"}},
    {"shell", {"execute", "open"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
    {kWebDriverPlugin,
     {"debug_plugin", "execute", "get_active_window_label", "get_window_states", "list_windows", "log_frontend"}},
};

// The scope of each grant of a key; nullopt for a grant without one.
struct SpecialKey {
  std::string_view provider;
  std::string_view command;
  // Each element becomes one CommandGrant, in this order. {std::nullopt, kScopeHttpFetch} gives
  // two grants with the same windows, one without a scope and one with scope 3;
  // {kScopeOpenerOpenPath} gives a single grant, with scope 1.
  std::initializer_list<std::optional<std::uint64_t>> grants;
};

// The numbers refer to the scopes that build_command_scopes fills, 1 to 7, so a new number has to
// be added in both places.
const SpecialKey kSpecialKeys[] = {
    {"autostart", "disable", {std::nullopt, std::nullopt}},
    {"autostart", "enable", {std::nullopt, std::nullopt}},
    {"autostart", "is_enabled", {std::nullopt, std::nullopt}},
    {"dialog", "open", {std::nullopt, std::nullopt}},
    {"http", "fetch", {std::nullopt, kScopeHttpFetch}},
    {"http", "fetch_cancel", {std::nullopt, kScopeHttpFetchCancel}},
    {"http", "fetch_cancel_body", {std::nullopt, kScopeHttpFetchCancelBody}},
    {"http", "fetch_read_body", {std::nullopt, kScopeHttpFetchReadBody}},
    {"http", "fetch_send", {std::nullopt, kScopeHttpFetchSend}},
    {"mixpanel", "register", {std::nullopt, std::nullopt}},
    {"opener", "open_path", {kScopeOpenerOpenPath}},
    {"opener", "open_url", {std::nullopt, kScopeOpenerOpenUrl}},
    {"opener", "reveal_item_in_dir", {std::nullopt, std::nullopt}},
};

// Commands that change what the application keeps, starts with or whether it
// runs, and the system-wide key grabs: only the main window's page may call
// them, whatever a panel's page lists.
const PluginKeys kMainWindowOnly[] = {
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"global-shortcut", {"register", "unregister"}},
    {"process", {"exit", "restart"}},
    {"store", {"clear", "delete", "reset", "save", "set"}},
};

// Compares whole keys, so the provider counts: "plugin:global-shortcut|unregister" matches, while
// "plugin:mixpanel|unregister" does not. A key renamed in the grant tables must be renamed in
// kMainWindowOnly too, or its windows would come from page_windows.
bool main_window_only(std::string_view key) {
  for (const PluginKeys& group : kMainWindowOnly) {
    for (std::string_view command : group.commands) {
      if (command_key(group.provider, command) == key) return true;
    }
  }
  return false;
}

// Leaves context at its default, a local page, and webviews empty. For "plugin:log|log" the
// windows are main, notification and toolbar, for "plugin:opener|open_url" main and notification,
// and for "plugin:store|set" main alone, without a look at the panels' lists.
tl::expected<CommandGrant, std::string> local_grant(std::string_view key, std::optional<std::uint64_t> scope) {
  CommandGrant grant;
  grant.scope = scope;
  // The main window, and the panels whose pages call the key.
  const std::vector<std::string> windows =
      main_window_only(key) ? std::vector<std::string>{std::string(kMainWindowLabel)} : page_windows(key);
  for (const std::string& label : windows) {
    auto pattern = Glob::compile(label);
    if (!pattern) return tl::unexpected("window label pattern: " + pattern.error());
    grant.windows.push_back(std::move(*pattern));
  }
  return grant;
}

}  // namespace

// The panels' lists in page_calls.hpp spell their plugin keys in exactly this form, and
// page_windows compares them as plain text. With another separator here no plugin key would match,
// and the panels would drop out of the grants.
std::string command_key(std::string_view provider, std::string_view command) {
  std::string key = "plugin:";
  key.append(provider).append("|").append(command);
  return key;
}

tl::expected<GrantTable, std::string> build_grant_table() {
  // Gathered first, then inserted in ascending key order.
  std::map<std::string, std::vector<std::optional<std::uint64_t>>> keys;
  auto plain = [&keys](const PluginKeys& group) {
    for (std::string_view command : group.commands) keys[command_key(group.provider, command)] = {std::nullopt};
  };
  for (const PluginKeys& group : kCoreKeys) plain(group);
  for (const PluginKeys& group : kPluginKeys) plain(group);
  // Runs last and assigns, so a key that also stands in a plain table would take its grants from
  // here instead of adding to them.
  for (const SpecialKey& special : kSpecialKeys) keys[command_key(special.provider, special.command)] = special.grants;

  GrantTable table;
  for (const auto& [key, scopes] : keys) {
    std::vector<CommandGrant> grants;
    for (const auto& scope : scopes) {
      auto grant = local_grant(key, scope);
      if (!grant) return tl::unexpected(grant.error());
      grants.push_back(std::move(*grant));
    }
    // keys is walked in ascending order, so each new key belongs at the end and the hint spares a
    // search.
    table.emplace_hint(table.end(), key, std::move(grants));
  }
  return table;
}

// The grant table comes first because it is the only part that can fail. denied and
// app_permissions keep their defaults: nothing is denied, and the application's own commands need
// no grants.
tl::expected<AccessControl, std::string> build_access_control() {
  auto grants = build_grant_table();
  if (!grants) return tl::unexpected(grants.error());
  AccessControl access;
  access.allowed = std::move(*grants);
  access.command_scopes = build_command_scopes();
  access.global_scopes = build_global_scopes();
  return access;
}

}  // namespace palvren::definition
