// The permission manifests, the grant table and the scopes as data.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "definition/grants.hpp"
#include "definition/permissions.hpp"
#include "definition/scopes.hpp"

namespace palvren::definition {
namespace {

// Built on first use and kept for the whole run, so the tests share one table and can hold
// references into it.
const ManifestTable& manifests() {
  static const ManifestTable table = build_permission_manifests();
  return table;
}

const GrantTable& grants() {
  static const GrantTable table = *build_grant_table();
  return table;
}

// One expected row. The entry count covers allow and deny entries together, so a manifest made
// only of command pairs has twice as many entries as commands.
struct ManifestCounts {
  const char* name;
  std::size_t entries;
  std::size_t default_members;
};

TEST(PermissionManifests, EntryAndDefaultGroupCounts) {
  // The rows are in the table's own key order because the loop walks both side by side. "core" has
  // no entries of its own; its nine default members lead to commands of the "core:" manifests.
  // "opener" has an odd count because allow-default-urls has no deny partner.
  const ManifestCounts expected[] = {
      {"autostart", 6, 3},     {"core", 0, 9},          {"core:app", 30, 8},        {"core:event", 8, 4},
      {"core:image", 10, 5},   {"core:menu", 44, 22},   {"core:path", 16, 8},       {"core:resources", 2, 1},
      {"core:tray", 24, 12},   {"core:webview", 36, 4}, {"core:window", 156, 28},   {"deep-link", 8, 1},
      {"dialog", 10, 3},       {"global-shortcut", 10, 0}, {"http", 10, 5},         {"log", 2, 1},
      {"mcp-bridge", 26, 13},  {"mixpanel", 42, 21},    {"opener", 7, 3},           {"os", 16, 7},
      {"process", 4, 2},       {"sentry", 6, 2},        {"shell", 10, 1},           {"store", 28, 14},
      {"updater", 8, 4},       {kWebDriverPlugin, 12, 6}, {kWebDriverCompanionPlugin, 0, 0},
  };
  // The list has 27 rows too, so equal sizes mean the walk below reaches every manifest.
  ASSERT_EQ(manifests().size(), 27u);
  auto it = manifests().begin();
  for (const ManifestCounts& m : expected) {
    ASSERT_NE(it, manifests().end());
    EXPECT_EQ(it->first, m.name) << "manifest order";
    const PermissionManifest& manifest = it->second;
    EXPECT_EQ(manifest.entries.size(), m.entries) << m.name;
    ASSERT_TRUE(manifest.default_group) << m.name;
    EXPECT_EQ(manifest.default_group->identifier, "default");
    EXPECT_EQ(manifest.default_group->description, "");
    EXPECT_EQ(manifest.default_group->members.size(), m.default_members) << m.name;
    EXPECT_TRUE(manifest.groups.empty()) << m.name;
    EXPECT_FALSE(manifest.global_scope_schema) << m.name;
    ++it;
  }
}

// Every entry follows the allow/deny rule unless it is one of the five
// irregular entries; nothing carries a version, description or platforms.
TEST(PermissionManifests, EntryRule) {
  // The four dialog entries are named after ask and confirm but act on the command "message", so
  // their names cannot be derived from it. The opener entry names no command and carries only a
  // scope.
  const std::set<std::pair<std::string, std::string>> irregular = {
      {"dialog", "allow-ask"}, {"dialog", "deny-ask"}, {"dialog", "allow-confirm"},
      {"dialog", "deny-confirm"}, {"opener", "allow-default-urls"}};
  std::size_t core_entries = 0;
  std::size_t plugin_entries = 0;
  for (const auto& [name, manifest] : manifests()) {
    for (const auto& [id, entry] : manifest.entries) {
      EXPECT_EQ(id, entry.identifier);
      EXPECT_FALSE(entry.version || entry.description || entry.platforms || entry.scope_deny) << name << " " << id;
      (name.starts_with("core") ? core_entries : plugin_entries)++;
      // The skip comes after the counting, so the five irregular entries are still part of the
      // totals checked at the end.
      if (irregular.contains({name, id})) continue;
      EXPECT_FALSE(entry.scope_allow) << id;
      if (id.starts_with("allow-")) {
        ASSERT_EQ(entry.commands_allowed.size(), 1u) << id;
        EXPECT_TRUE(entry.commands_denied.empty());
        // The identifier must be derivable from the command: set_visible_on_all_workspaces gives
        // allow-set-visible-on-all-workspaces.
        EXPECT_EQ(allow_identifier(entry.commands_allowed[0]), id);
        // Every allow entry needs a deny entry for the same command.
        EXPECT_TRUE(manifest.entries.contains(deny_identifier(entry.commands_allowed[0]))) << id;
      } else {
        ASSERT_TRUE(id.starts_with("deny-")) << id;
        ASSERT_EQ(entry.commands_denied.size(), 1u) << id;
        EXPECT_TRUE(entry.commands_allowed.empty());
        EXPECT_EQ(deny_identifier(entry.commands_denied[0]), id);
      }
    }
  }
  // 156 entries belong to core:window and 170 to the other core manifests: 30 + 8 + 10 + 44 + 16 +
  // 2 + 24 + 36.
  EXPECT_EQ(core_entries, 170u + 156u);
  EXPECT_EQ(plugin_entries, 205u);
}

TEST(PermissionManifests, IrregularEntriesAndOrders) {
  const auto& dialog = manifests().at("dialog").entries;
  // The ask dialog has no command of its own; allowing it allows "message", so denying confirm,
  // which denies "message", hits the same command.
  EXPECT_EQ(dialog.at("allow-ask").commands_allowed, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").commands_denied, std::vector<std::string>{"message"});
  EXPECT_TRUE(dialog.at("deny-confirm").commands_allowed.empty());

  const PermissionEntry& urls = manifests().at("opener").entries.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty() && urls.commands_denied.empty());
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(nlohmann::json(*urls.scope_allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls.scope_deny);

  const auto& store = manifests().at("store");
  // Entries iterate in identifier order, so the allow entries come before the deny entries.
  EXPECT_EQ(store.entries.begin()->first, "allow-clear");
  EXPECT_EQ(store.entries.rbegin()->first, "deny-values");
  // Group members keep their listed order instead: allow-load comes first here, although the
  // entries start at allow-clear.
  EXPECT_EQ(store.default_group->members.front(), "allow-load");

  const auto& window = manifests().at("core:window");
  EXPECT_EQ(window.entries.begin()->first, "allow-activity-name");
  // The 78 window commands fill positions 0 to 77 with their allow entries, and the deny entries
  // begin at 78.
  EXPECT_EQ(std::next(window.entries.begin(), 77)->first, "allow-unminimize");
  EXPECT_EQ(std::next(window.entries.begin(), 78)->first, "deny-activity-name");
  EXPECT_EQ(window.entries.at("allow-set-visible-on-all-workspaces").commands_allowed[0],
            "set_visible_on_all_workspaces");

  EXPECT_EQ(manifests().at("core:app").default_group->members[0], "allow-version");
  EXPECT_EQ(manifests().at("core:app").default_group->members[2], allow_identifier(kToolkitVersionCommand));
  EXPECT_EQ(manifests().at("core:path").default_group->members[0], "allow-resolve-directory");
  EXPECT_EQ(manifests().at("core:app").entries.count("allow-fetch-data-store-identifiers"), 1u);
  EXPECT_EQ(manifests().at("core:menu").entries.count("allow-set-as-help-menu-for-nsapp"), 1u);
  // The hostname command stays out of the default group, and the grant table test checks that no
  // window is granted it either.
  EXPECT_FALSE(std::count(manifests().at("os").default_group->members.begin(),
                          manifests().at("os").default_group->members.end(), "allow-hostname"));

  // The test-automation plugin's group uses qualified members that resolve
  // inside its own manifest.
  const auto& webdriver = manifests().at(kWebDriverPlugin);
  for (const std::string& member : webdriver.default_group->members) {
    ASSERT_TRUE(member.starts_with(std::string(kWebDriverPlugin) + ":")) << member;
    // Cuts the member at its first colon, so "name:allow-x" is looked up as "allow-x". This relies
    // on the plugin's name having no colon itself.
    EXPECT_TRUE(webdriver.entries.contains(member.substr(member.find(':') + 1))) << member;
  }
  // Every other default member is an allow entry of its own manifest.
  for (const auto& [name, manifest] : manifests()) {
    // "core" is skipped because its manifest has no entries; its members point to other manifests.
    if (name == "core" || name == kWebDriverPlugin) continue;
    for (const std::string& member : manifest.default_group->members) {
      EXPECT_TRUE(member.starts_with("allow-") && manifest.entries.contains(member)) << name << " " << member;
    }
  }
}

// The commands the core default groups allow are the granted core keys,
// plus three window commands granted beyond the window default group.
TEST(PermissionManifests, CoreDefaultGroupsEqualGrantedCoreKeys) {
  std::set<std::string> from_groups;
  // Expands the group down to single commands, following its members into the other core
  // manifests.
  for (const std::string& command :
       commands_allowed_by(manifests(), "core", *manifests().at("core").default_group)) {
    // "core:window|title" -> "plugin:window|title"
    from_groups.insert("plugin:" + command.substr(std::string("core:").size()));
  }
  for (const char* extra : {"set_theme", "start_dragging", "toggle_maximize"}) {
    // Checked before inserting, because a set would silently swallow a duplicate and hide that the
    // default group had come to include the command.
    EXPECT_FALSE(from_groups.contains(command_key("window", extra)));
    from_groups.insert(command_key("window", extra));
  }
  std::set<std::string> core_keys;
  for (const auto& [key, list] : grants()) {
    // 7 is the length of "plugin:". For "plugin:window|title" the bar is at index 13, so six
    // characters are taken, giving "window".
    const std::string provider = key.substr(7, key.find('|') - 7);
    // A key is a core key when its provider has a "core:" manifest, so "window" counts and "http"
    // does not.
    if (manifests().contains("core:" + provider)) core_keys.insert(key);
  }
  // The default groups of the nine "core:" manifests add up to 92 members, and the three extra
  // window commands make 95.
  EXPECT_EQ(core_keys.size(), 95u);
  EXPECT_EQ(from_groups, core_keys);
}

TEST(PermissionManifests, GrantedPluginCommandsHaveAllowEntries) {
  for (const auto& [key, list] : grants()) {
    const std::string provider = key.substr(7, key.find('|') - 7);
    const std::string command = key.substr(key.find('|') + 1);
    // A grant key does not say whether its provider is a plugin or a core part, so the bare name
    // is tried first and the "core:" form is the fallback.
    const std::string manifest = manifests().contains(provider) ? provider : "core:" + provider;
    // Stops the test here, because at() on the next line would throw for a missing manifest.
    ASSERT_TRUE(manifests().contains(manifest)) << key;
    EXPECT_TRUE(manifests().at(manifest).entries.contains(allow_identifier(command))) << key;
  }
}

TEST(GrantTable, KeysAndGrants) {
  ASSERT_EQ(grants().size(), 180u);
  EXPECT_EQ(grants().begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(grants().rbegin()->first, "plugin:window|toggle_maximize");
  EXPECT_TRUE(std::is_sorted(grants().begin(), grants().end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

  std::size_t grant_count = 0;
  std::size_t two_grant_keys = 0;
  // Holds, for each key with at least one scoped grant, the scopes of all its grants in order. An
  // empty value stands for a grant without a scope.
  std::map<std::string, std::vector<std::optional<std::uint64_t>>> scoped;
  // Every key names the main window; a panel only where its page calls the
  // key (the toolbar: the log, dragging; the notification panel: the log
  // and the meeting link it opens).
  const std::map<std::string, std::vector<std::string>> panel_keys = {
      {"plugin:log|log", {"main", "notification", "toolbar"}},
      {"plugin:opener|open_url", {"main", "notification"}},
      {"plugin:window|start_dragging", {"main", "toolbar"}}};
  for (const auto& [key, list] : grants()) {
    grant_count += list.size();
    if (list.size() == 2) ++two_grant_keys;
    for (const CommandGrant& grant : list) {
      EXPECT_TRUE(grant.context.is_local()) << key;
      std::vector<std::string> windows;
      for (const Glob& window : grant.windows) windows.push_back(window.source());
      const auto panels = panel_keys.find(key);
      // The comparison is exact, order included, so a new panel or a changed window order in a
      // grant must be matched in panel_keys.
      EXPECT_EQ(windows, panels == panel_keys.end() ? std::vector<std::string>{"main"} : panels->second) << key;
      EXPECT_TRUE(grant.webviews.empty());
    }
    // One scoped grant is enough to record the whole list, which is how the unscoped grant beside
    // it becomes visible below.
    if (std::any_of(list.begin(), list.end(), [](const CommandGrant& g) { return g.scope.has_value(); })) {
      for (const CommandGrant& grant : list) scoped[key].push_back(grant.scope);
    }
  }
  // 192 grants over 180 keys, which fits 168 keys with one grant and 12 with two: 168 + 24.
  EXPECT_EQ(grant_count, 95u + 97u);
  EXPECT_EQ(two_grant_keys, 12u);
  using Scopes = std::vector<std::optional<std::uint64_t>>;
  // The numbers are keys into the command scopes checked in the Scopes test. For fetch, the first
  // grant has no scope and the second uses scope 3.
  const std::map<std::string, Scopes> expected_scoped = {
      {"plugin:http|fetch", {std::nullopt, 3}},          {"plugin:http|fetch_cancel", {std::nullopt, 4}},
      {"plugin:http|fetch_cancel_body", {std::nullopt, 7}}, {"plugin:http|fetch_read_body", {std::nullopt, 6}},
      {"plugin:http|fetch_send", {std::nullopt, 5}},     {"plugin:opener|open_path", {1}},
      {"plugin:opener|open_url", {std::nullopt, 2}},
  };
  EXPECT_EQ(scoped, expected_scoped);

  // Granted by the manifests but not granted to any window.
  for (const char* key : {"plugin:os|hostname", "plugin:sentry|event", "plugin:shell|spawn", "plugin:updater|check",
                          "plugin:deep-link|register", "plugin:window|set_size", "plugin:app|app_hide",
                          "plugin:webview|webview_close"}) {
    EXPECT_FALSE(grants().contains(key)) << key;
  }
}

TEST(Scopes, CommandAndGlobalScopes) {
  const CommandScopes command = build_command_scopes();
  // Scopes 1 to 7 are the numbers the grant table refers to; renumbering on one side alone would
  // break the link between the two.
  ASSERT_EQ(command.size(), 7u);
  EXPECT_EQ(nlohmann::json(command.at(1).allow), nlohmann::json::parse(R"([{"path":"/**"}])"));
  const auto& open_url = command.at(2).allow;
  ASSERT_EQ(open_url.size(), 6u);
  // The table holds the variable name as written; replacing $VITE_APP_HOST is not part of building
  // the scopes.
  EXPECT_EQ(open_url[0], nlohmann::json({{"path", "$VITE_APP_HOST/analytics/signin"}}));
  EXPECT_EQ(open_url[1]["path"], "$VITE_APP_HOST/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback");
  EXPECT_EQ(open_url[2]["url"], "ms-settings:privacy-microphone");
  EXPECT_EQ(open_url[5], nlohmann::json({{"path", "$VITE_APP_HOST/analytics/desktop/*"}, {"queryParams", true}}));
  // These five belong to the http fetch commands in the grant table, and each admits https
  // addresses only.
  for (std::uint64_t n = 3; n <= 7; ++n) {
    EXPECT_EQ(nlohmann::json(command.at(n).allow), nlohmann::json::parse(R"([{"url":"https://*"}])")) << n;
  }
  const GlobalScopes global = build_global_scopes();
  ASSERT_EQ(global.size(), 1u);
  // The same four address patterns as in the opener manifest's allow-default-urls entry, here as a
  // scope for the whole plugin.
  EXPECT_EQ(nlohmann::json(global.at("opener").allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  for (const auto& [n, scope] : command) EXPECT_TRUE(scope.deny.empty()) << n;
  EXPECT_TRUE(global.at("opener").deny.empty());
}

}  // namespace
}  // namespace palvren::definition
