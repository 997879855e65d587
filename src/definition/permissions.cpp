/*
 * Builds the table of permission manifests and works out which commands a group allows. family
 * does the common work: it makes an allow and a deny entry per command and sets the default group.
 * dialog, opener and webdriver add to its result, while core_umbrella holds nothing but references
 * to the other core manifests. Group members are plain text that commands_allowed_by looks up in
 * the finished table, so a member may name an entry or manifest that is added later.
 */
#include "definition/permissions.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

namespace palvren::definition {
namespace {

using Names = std::initializer_list<std::string_view>;

// Command names that differ only in "_" against "-" would end up with the same identifier, and
// insert_entry would then keep just the first of them.
std::string hyphenated(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// Files the entry under its own identifier, so map key and field agree. emplace does not
// overwrite: a second entry with the same identifier is dropped without notice.
void insert_entry(PermissionManifest& manifest, PermissionEntry entry) {
  // Copied before the entry is moved, so the key does not depend on an object that is being
  // emptied.
  std::string id = entry.identifier;
  manifest.entries.emplace(std::move(id), std::move(entry));
}

// One family: two ordinary entries per command and a default group whose
// members are given as entry identifiers.
PermissionManifest family(Names commands, std::vector<std::string> default_members) {
  PermissionManifest manifest;
  for (std::string_view command : commands) {
    // The fields not named here keep their defaults, so an ordinary entry has no version,
    // description, scopes or platforms.
    insert_entry(manifest, PermissionEntry{.identifier = allow_identifier(command),
                                           .commands_allowed = {std::string(command)}});
    insert_entry(manifest, PermissionEntry{.identifier = deny_identifier(command),
                                           .commands_denied = {std::string(command)}});
  }
  // The default group is set even when it has no members, as for "global-shortcut"; webdriver
  // relies on this when it dereferences default_group. Members are not checked against the entries
  // made above.
  manifest.default_group = PermissionGroup{"default", "", std::move(default_members)};
  return manifest;
}

// Default members given as command names, in declared order.
std::vector<std::string> allows(Names commands) {
  // Keeps the order of the argument, which is also the order in which commands_allowed_by later
  // returns the commands. The entries, by contrast, are sorted by their map.
  std::vector<std::string> members;
  for (std::string_view command : commands) members.push_back(allow_identifier(command));
  return members;
}

// Both calls read the same list, which lives until the caller's full expression ends; the results
// hold their own strings. Use it where the default group takes every command in the order given.
PermissionManifest family_all_default(Names commands) { return family(commands, allows(commands)); }

// ---- core families ----------------------------------------------------------

PermissionManifest core_app() {
  // The first list decides which entries exist, the second which of them are in the default group.
  // app_hide or set_app_theme, for example, have entries but are no default members. A name in the
  // second list alone would produce a member that commands_allowed_by finds nowhere and skips. The
  // eight defaults are the same commands that the "app" row of the grant table lists.
  return family({"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                 "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                 "set_dock_visibility", "supports_multiple_windows", kToolkitVersionCommand, "version"},
                allows({"version", "name", kToolkitVersionCommand, "identifier", "bundle_type", "register_listener",
                        "remove_listener", "supports_multiple_windows"}));
}

PermissionManifest core_event() {
  // Both lists name the same four commands; they are written out twice because the default group
  // has an order of its own.
  return family({"emit", "emit_to", "listen", "unlisten"}, allows({"listen", "unlisten", "emit", "emit_to"}));
}

PermissionManifest core_image() {
  return family({"from_bytes", "from_path", "new", "rgba", "size"},
                allows({"new", "from_bytes", "from_path", "rgba", "size"}));
}

PermissionManifest core_menu() {
  // Both lists hold the same 22 commands. A command added only to the first gets its two entries
  // but stays out of the default group.
  return family({"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                 "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                 "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                 "set_text", "text"},
                allows({"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                        "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                        "is_checked", "set_checked", "set_icon"}));
}

PermissionManifest core_path() {
  return family({"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
                allows({"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                        "is_absolute"}));
}

PermissionManifest core_resources() { return family({"close"}, allows({"close"})); }

PermissionManifest core_tray() {
  return family({"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                 "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                 "set_visible"},
                allows({"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                        "set_show_menu_on_left_click"}));
}

PermissionManifest core_webview() {
  // Four of the 18 commands are defaults. webview_position and webview_size are among them, while
  // set_webview_position and set_webview_size exist as entries only.
  return family({"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                 "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                 "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                 "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                 "webview_size"},
                allows({"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
}

PermissionManifest core_window() {
  // The default group has 28 commands. The grant table grants these and three more, set_theme,
  // start_dragging and toggle_maximize, which here are entries outside the default group.
  return family(
      {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
       "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
       "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
       "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
       "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
       "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
       "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
       "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
       "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
       "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
       "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
       "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
       "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
       "toggle_maximize", "unmaximize", "unminimize"},
      allows({"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
              "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
              "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
              "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
              "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}));
}

// Has no entries of its own. Expanding its default group gives the default commands of the nine
// core families, in the order of these references, so a new core family must be named here to be
// part of it.
PermissionManifest core_umbrella() {
  PermissionManifest manifest;
  manifest.default_group = PermissionGroup{
      "default",
      "",
      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
       "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}};
  return manifest;
}

// ---- plugins -------------------------------------------------------------------

PermissionManifest dialog() {
  PermissionManifest manifest = family({"message", "open", "save"}, allows({"message", "save", "open"}));
  // Aliases: "ask" and "confirm" are message boxes.
  for (std::string_view alias : {"ask", "confirm"}) {
    // An alias entry is named after the alias but lists the real command, so expanding "allow-ask"
    // gives "dialog|message". The aliases are not added to the default group, which allows
    // "message" already.
    insert_entry(manifest, PermissionEntry{.identifier = "allow-" + std::string(alias), .commands_allowed = {"message"}});
    insert_entry(manifest, PermissionEntry{.identifier = "deny-" + std::string(alias), .commands_denied = {"message"}});
  }
  return manifest;
}

PermissionManifest opener() {
  // open_path has entries but is left out of the default group. "allow-default-urls" is not a
  // command, so family makes no entry for it; the one added below supplies it.
  PermissionManifest manifest =
      family({"open_path", "open_url", "reveal_item_in_dir"}, {"allow-open-url", "allow-reveal-item-in-dir",
                                                                "allow-default-urls"});
  std::vector<ScopeValue> urls;
  // The inner braces form a pair whose first element is a string, which the JSON library turns
  // into an object, here {"url": "mailto:*"}. build_global_scopes writes out the same four
  // patterns; neither list is derived from the other.
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(ScopeValue{{"url", pattern}});
  // This entry carries a scope and no commands, so it adds nothing to the result of
  // commands_allowed_by: the default group gives "opener|open_url" and
  // "opener|reveal_item_in_dir".
  insert_entry(manifest, PermissionEntry{.identifier = "allow-default-urls", .scope_allow = std::move(urls)});
  return manifest;
}

PermissionManifest webdriver() {
  PermissionManifest manifest = family(
      {"debug_plugin", "execute", "get_active_window_label", "get_window_states", "list_windows", "log_frontend"}, {});
  for (std::string_view command :
       {"execute", "log_frontend", "debug_plugin", "get_active_window_label", "get_window_states", "list_windows"}) {
    // These members carry the manifest's name, as in "webdriver:allow-get-window-states", unlike
    // the bare identifiers that allows makes. They match no entry key directly, so
    // commands_allowed_by resolves them through its "<manifest>:<entry>" branch.
    manifest.default_group->members.push_back(std::string(kWebDriverPlugin) + ":" + allow_identifier(command));
  }
  return manifest;
}

}  // namespace

std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

ManifestTable build_permission_manifests() {
  ManifestTable table;
  // The map sorts by name, so the order of the calls below has no effect on the table. A name
  // added twice would keep its first manifest.
  auto add = [&table](std::string name, PermissionManifest manifest) { table.emplace(std::move(name), std::move(manifest)); };

  add("autostart", family({"disable", "enable", "is_enabled"}, allows({"enable", "disable", "is_enabled"})));
  add("core", core_umbrella());
  add("core:app", core_app());
  add("core:event", core_event());
  add("core:image", core_image());
  add("core:menu", core_menu());
  add("core:path", core_path());
  add("core:resources", core_resources());
  add("core:tray", core_tray());
  add("core:webview", core_webview());
  add("core:window", core_window());
  // Only get_current is a default, and it is also the only deep-link key in the grant table.
  add("deep-link", family({"get_current", "is_registered", "register", "unregister"}, allows({"get_current"})));
  add("dialog", dialog());
  // The default group is empty, yet the grant table grants register and unregister: a default
  // group does not decide what is granted.
  add("global-shortcut", family({"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}));
  add("http", family_all_default({"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  add("log", family_all_default({"log"}));
  add("mcp-bridge", family_all_default({"capture_native_screenshot", "emit_event", "execute_command", "execute_js",
                                        "get_backend_state", "get_ipc_events", "get_window_info", "list_windows",
                                        "report_ipc_event", "request_script_injection", "script_result",
                                        "start_ipc_monitor", "stop_ipc_monitor"}));
  add("mixpanel", family({"add_group", "alias", "get_distinct_id", "get_property", "identify", "people_append",
                          "people_delete_user", "people_increment", "people_remove", "people_set", "people_set_once",
                          "people_union", "people_unset", "register", "register_once", "remove_group", "reset",
                          "set_group", "time_event", "track", "unregister"},
                         allows({"people_append", "people_delete_user", "people_increment", "people_remove",
                                 "people_set_once", "people_union", "people_unset", "add_group", "alias",
                                 "get_distinct_id", "get_property", "people_set", "remove_group", "reset", "set_group",
                                 "time_event", "track", "identify", "register", "register_once", "unregister"})));
  add("opener", opener());
  // hostname has entries but is neither a default member nor a key of the grant table.
  add("os", family({"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
                   allows({"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"})));
  add("process", family_all_default({"exit", "restart"}));
  add("sentry", family({"breadcrumb", "envelope", "event"}, allows({"envelope", "breadcrumb"})));
  // Only open is a default here, while the grant table lists both execute and open.
  add("shell", family({"execute", "kill", "open", "spawn", "stdin_write"}, allows({"open"})));
  add("store", family({"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
                       "reset", "save", "set", "values"},
                      allows({"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
                              "entries", "length", "reload", "save"})));
  // All four commands are defaults, but the grant table has no updater key, so these entries give
  // no page access to them.
  add("updater", family_all_default({"check", "download", "install", "download_and_install"}));
  add(kWebDriverPlugin, webdriver());
  // No commands and no members: the manifest exists with an empty default group, so a lookup by
  // name finds it.
  add(kWebDriverCompanionPlugin, family({}, {}));
  return table;
}

// Walks the members in declared order and goes into a referenced group at the point where it is
// named. Commands reached twice appear twice. An unknown manifest name gives an empty list, the
// same as a group that allows nothing.
std::vector<std::string> commands_allowed_by(const ManifestTable& table, std::string_view manifest_name,
                                             const PermissionGroup& group) {
  std::vector<std::string> commands;
  // The map compares std::string keys, so the view has to be copied into a string for the lookup.
  const auto manifest_it = table.find(std::string(manifest_name));
  if (manifest_it == table.end()) return commands;
  const PermissionManifest& manifest = manifest_it->second;
  for (const std::string& member : group.members) {
    // Entries of the group's own manifest are tried first, with the whole member text. Only
    // commands_allowed is read, so a deny entry adds nothing and takes nothing away.
    if (const auto entry = manifest.entries.find(member); entry != manifest.entries.end()) {
      for (const std::string& c : entry->second.commands_allowed) commands.push_back(std::string(manifest_name) + "|" + c);
      continue;
    }
    // "<manifest>:<group or entry>": the manifest name may itself hold colons.
    const std::size_t colon = member.rfind(':');
    // A bare name that is no entry is skipped, even if it names a group of this manifest: groups
    // are reached only with the manifest name in front.
    if (colon == std::string::npos) continue;
    // For "core:path:default" this gives "core:path" and "default". Splitting at the first colon
    // would look for a manifest "core" with a member "path:default".
    const std::string other_name = member.substr(0, colon);
    const std::string inner = member.substr(colon + 1);
    const auto other = table.find(other_name);
    if (other == table.end()) continue;
    const PermissionGroup* target = nullptr;
    // "default" means the default_group field; the groups map is asked when the name is another
    // one or the field is not set.
    if (inner == "default" && other->second.default_group) {
      target = &*other->second.default_group;
    } else if (const auto g = other->second.groups.find(inner); g != other->second.groups.end()) {
      target = &g->second;
    }
    // A group that names itself is not expanded again. The test compares addresses, so it works at
    // once when the caller passes the group stored in the table and not a copy.
    if (target != nullptr && target != &group) {
      // The other manifest's name goes along, because bare members are looked up there and it
      // becomes the prefix: the first command from "core" is "core:path|resolve_directory". In the
      // built table the nesting ends here, as the core families' members are all entries.
      auto nested = commands_allowed_by(table, other_name, *target);
      commands.insert(commands.end(), nested.begin(), nested.end());
    } else if (const auto e = other->second.entries.find(inner); e != other->second.entries.end()) {
      // Reached by webdriver's members: "webdriver:allow-execute" names no group, so its entry
      // supplies "webdriver|execute".
      for (const std::string& c : e->second.commands_allowed) commands.push_back(other_name + "|" + c);
    }
  }
  return commands;
}

}  // namespace palvren::definition
