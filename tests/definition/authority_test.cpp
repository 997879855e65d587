// The invocation check of the command authority over the definition's tables.
#include "definition/authority.hpp"

#include <gtest/gtest.h>

namespace palvren::definition {
namespace {

// One checker over the real permission tables, made on first use and shared by the table-driven
// tests. It is const, so tests that need other rules copy or build an AccessControl and make their
// own checker instead of changing this one.
const CommandAccessChecker& authority() {
  static const CommandAccessChecker checker(build_permission_manifests(), *build_access_control());
  return checker;
}

// Builds a request whose window and webview carry the same label, the plain case of one webview
// filling its window. The origin defaults to the local page, so tests name it only when it
// matters.
shell::InvokeRequest request(std::string command, std::string window, std::string origin = shell::kLocalOrigin) {
  shell::InvokeRequest r;
  r.command = std::move(command);
  // Copied here and moved on the next line. The order must stay, since moving first would leave
  // this field with an emptied string.
  r.window_label = window;
  r.webview_label = std::move(window);
  r.origin = std::move(origin);
  return r;
}

constexpr const char* kRemote = "https://example.com";
constexpr const char* kAllowed = "";

// One row is one call: the command key, the label of the calling window, the page's origin, and
// the outcome. Refusals are compared as full text, so the wording of the message is part of what
// is fixed here.
struct InvokeCase {
  const char* command;
  const char* window;
  const char* origin;
  const char* refusal;  // kAllowed, or the expected error text
};

TEST(CommandAuthority, InvocationTable) {
  const InvokeCase cases[] = {
      // Granted core commands: every one from the main window, from a panel
      // only what its page calls.
      {"plugin:window|title", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:window|title", "toolbar", shell::kLocalOrigin, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "notification", shell::kLocalOrigin, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|start_dragging", "toolbar", shell::kLocalOrigin, kAllowed},
      {"plugin:window|start_dragging", "notification", shell::kLocalOrigin,
       "Command plugin:window|start_dragging not allowed by ACL"},
      {"plugin:window|toggle_maximize", "notification", shell::kLocalOrigin,
       "Command plugin:window|toggle_maximize not allowed by ACL"},
      {"plugin:window|set_theme", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:app|version", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:app|toolkit_version", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:event|listen", "toolbar", shell::kLocalOrigin, "Command plugin:event|listen not allowed by ACL"},
      {"plugin:app|version", "toolbar", shell::kLocalOrigin, "Command plugin:app|version not allowed by ACL"},
      {"plugin:opener|open_url", "notification", shell::kLocalOrigin, kAllowed},
      {"plugin:opener|open_url", "toolbar", shell::kLocalOrigin, "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:http|fetch", "toolbar", shell::kLocalOrigin, "Command plugin:http|fetch not allowed by ACL"},
      {"plugin:http|fetch", "notification", shell::kLocalOrigin, "Command plugin:http|fetch not allowed by ACL"},
      // Store writes, the login item, the process and the system-wide key
      // grabs: the main window only.
      {"plugin:store|get", "toolbar", shell::kLocalOrigin, "Command plugin:store|get not allowed by ACL"},
      {"plugin:global-shortcut|register", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:global-shortcut|register", "toolbar", shell::kLocalOrigin,
       "Command plugin:global-shortcut|register not allowed by ACL"},
      {"plugin:global-shortcut|unregister", "notification", shell::kLocalOrigin,
       "Command plugin:global-shortcut|unregister not allowed by ACL"},
      {"plugin:store|set", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:store|set", "toolbar", shell::kLocalOrigin, "Command plugin:store|set not allowed by ACL"},
      {"plugin:store|clear", "notification", shell::kLocalOrigin, "Command plugin:store|clear not allowed by ACL"},
      {"plugin:autostart|disable", "toolbar", shell::kLocalOrigin, "Command plugin:autostart|disable not allowed by ACL"},
      {"plugin:process|exit", "notification", shell::kLocalOrigin, "Command plugin:process|exit not allowed by ACL"},
      // Other windows, other case, remote pages.
      {"plugin:window|title", "settings", shell::kLocalOrigin, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "Main", shell::kLocalOrigin, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "main", kRemote, "Command plugin:window|title not allowed by ACL"},
      {"plugin:window|title", "main", "app://localhost.evil", "Command plugin:window|title not allowed by ACL"},
      // Core commands that exist but are granted to no window.
      {"plugin:window|set_size", "main", shell::kLocalOrigin, "Command plugin:window|set_size not allowed by ACL"},
      {"plugin:window|show", "main", shell::kLocalOrigin, "Command plugin:window|show not allowed by ACL"},
      {"plugin:app|app_hide", "main", shell::kLocalOrigin, "Command plugin:app|app_hide not allowed by ACL"},
      {"plugin:app|set_dock_visibility", "toolbar", shell::kLocalOrigin,
       "Command plugin:app|set_dock_visibility not allowed by ACL"},
      {"plugin:webview|create_webview_window", "main", shell::kLocalOrigin,
       "Command plugin:webview|create_webview_window not allowed by ACL"},
      {"plugin:webview|webview_close", "main", shell::kLocalOrigin,
       "Command plugin:webview|webview_close not allowed by ACL"},
      // Unknown provider commands never reach "not found".
      {"plugin:window|no_such_command", "main", shell::kLocalOrigin,
       "Command plugin:window|no_such_command not allowed by ACL"},
      {"plugin:window", "main", shell::kLocalOrigin, "Command plugin:window not allowed by ACL"},
      {"plugin:Store|get", "main", shell::kLocalOrigin, "Command plugin:Store|get not allowed by ACL"},
      // Plugin keys.
      {"plugin:store|get", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:store|get", "notification", shell::kLocalOrigin, "Command plugin:store|get not allowed by ACL"},
      {"plugin:store|get", "other", shell::kLocalOrigin, "Command plugin:store|get not allowed by ACL"},
      {"plugin:store|get", "main", kRemote, "Command plugin:store|get not allowed by ACL"},
      {"plugin:os|hostname", "main", shell::kLocalOrigin, "Command plugin:os|hostname not allowed by ACL"},
      {"plugin:sentry|event", "main", shell::kLocalOrigin, "Command plugin:sentry|event not allowed by ACL"},
      {"plugin:shell|spawn", "main", shell::kLocalOrigin, "Command plugin:shell|spawn not allowed by ACL"},
      {"plugin:updater|check", "main", shell::kLocalOrigin, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:shell|execute", "main", shell::kLocalOrigin, kAllowed},
      {"plugin:mcp-bridge|execute_js", "main", shell::kLocalOrigin, kAllowed},  // refused later: no such plugin
      // The application's own commands: any window of a local page, never remote.
      {"cmd_get_app_settings", "main", shell::kLocalOrigin, kAllowed},
      {"cmd_get_app_settings", "any-window", shell::kLocalOrigin, kAllowed},
      {"cmd_unknown", "main", shell::kLocalOrigin, kAllowed},  // the handler answers "not found"
      {"cmd_get_app_settings", "main", kRemote, "Command cmd_get_app_settings not allowed by ACL"},
      {"cmd_get_app_settings", "main", "null", "Command cmd_get_app_settings not allowed by ACL"},
      {"cmd_get_app_settings", "main", "", "Command cmd_get_app_settings not allowed by ACL"},
      // The channel-data command passes from anywhere.
      {kChannelDataCommand, "elsewhere", kRemote, kAllowed},
  };
  for (const InvokeCase& c : cases) {
    // Only the verdict is tested: check() does not run the command, so a row may be allowed even
    // though no handler for it exists.
    const auto result = authority().check(request(c.command, c.window, c.origin));
    if (std::string_view(c.refusal).empty()) {
      // The streamed text is evaluated only if the expectation fails, which is just when the
      // result holds an error to read.
      EXPECT_TRUE(result) << c.command << " from " << c.window << " @ " << c.origin << ": " << result.error();
    } else {
      // Must be an ASSERT, as the next line reads the error, which a granted result does not have.
      // A failure here ends the whole test, so later rows are not tried.
      ASSERT_FALSE(result) << c.command << " from " << c.window << " @ " << c.origin;
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
}

TEST(CommandAuthority, WebviewLabelAloneCanMatch) {
  // request() sets both labels alike, and the next line then splits them. The table above shows
  // this command granted to the window "main", so a refusal here proves that window patterns are
  // held against the window label and not against the webview's.
  shell::InvokeRequest r = request("plugin:window|title", "some-window");
  r.webview_label = "main";  // no grant names webview patterns
  EXPECT_FALSE(authority().check(r));
}

// The scope entries a granted command should come back with: those tied to the command itself, and
// those shared by its whole plugin. Both are vectors, so order counts in the comparison.
struct ScopeCase {
  const char* command;
  std::vector<nlohmann::json> command_allow;
  std::vector<nlohmann::json> global_allow;
};

TEST(CommandAuthority, GathersScopesOfFittingGrants) {
  // The nested braces make a JSON object with one "url" member, because the inner list is a pair
  // that starts with a string.
  const nlohmann::json https = {{"url", "https://*"}};
  const auto build = build_command_scopes();
  // const auto takes a copy of the list, so it does not depend on how long the returned table
  // lives.
  const auto global = build_global_scopes().at("opener").allow;
  // The five fetch commands share one scope, so cancelling or reading a body is bound by the same
  // addresses as starting the request. The opener's global scope reaches all three of its
  // commands, even reveal_item_in_dir, which has no entries of its own. A command with no scope is
  // still granted, with empty lists; the same goes for the application's own commands.
  const ScopeCase cases[] = {
      {"plugin:http|fetch", {https}, {}},
      {"plugin:http|fetch_cancel", {https}, {}},
      {"plugin:http|fetch_send", {https}, {}},
      {"plugin:http|fetch_read_body", {https}, {}},
      {"plugin:http|fetch_cancel_body", {https}, {}},
      {"plugin:opener|open_url", build.at(2).allow, global},
      {"plugin:opener|open_path", build.at(1).allow, global},
      {"plugin:opener|reveal_item_in_dir", {}, global},
      {"plugin:shell|execute", {}, {}},
      {"plugin:store|set", {}, {}},
      {"cmd_anything", {}, {}},
  };
  for (const ScopeCase& c : cases) {
    const auto access = authority().check(request(c.command, "main"));
    // The lines below look inside the result, so a refusal has to end the test here.
    ASSERT_TRUE(access) << c.command;
    EXPECT_EQ(access->command.allow, c.command_allow) << c.command;
    EXPECT_TRUE(access->command.deny.empty());
    EXPECT_EQ(access->global.allow, c.global_allow) << c.command;
  }
}

TEST(CommandAuthority, DeniedTableAndAppPermissionsFlag) {
  EXPECT_TRUE(authority().access_control().denied.empty());
  // With this flag off, the application's own commands need no grant, which is what lets
  // "cmd_unknown" through in the table above.
  EXPECT_FALSE(authority().access_control().app_permissions);

  // A denied grant wins over an allowed one; app permissions make app
  // commands need grants.
  AccessControl access = *build_access_control();
  // The same grants now stand in both tables, so window and origin fit equally well and only the
  // precedence decides. at() throws if the key is missing, whereas operator[] would quietly add an
  // empty entry.
  access.denied["plugin:store|get"] = access.allowed.at("plugin:store|get");
  access.app_permissions = true;
  // The manifest table is empty, yet "plugin:store|set" is still granted below, so the verdict
  // comes from the access control data alone.
  const CommandAccessChecker strict(ManifestTable{}, std::move(access));
  EXPECT_EQ(strict.check(request("plugin:store|get", "main")).error(), "Command plugin:store|get not allowed by ACL");
  // Denial works by full command key: refusing "get" leaves "set" of the same plugin as it was.
  EXPECT_TRUE(strict.check(request("plugin:store|set", "main")));
  // No grant exists for this key. With the flag on that is enough to refuse it, even from a local
  // page in the main window.
  EXPECT_EQ(strict.check(request("cmd_x", "main")).error(), "Command cmd_x not allowed by ACL");
}

TEST(CommandAuthority, RemoteGrantFitsOnlyItsAddresses) {
  AccessControl access;
  CommandGrant grant;
  // Sets an address pattern, which makes this a grant for remote pages. It replaces local access
  // instead of adding to it, as the last expectation shows.
  grant.context.remote_url = *Glob::compile("https://*.palvren.example");
  // The window pattern still has to match as well; a fitting address alone is not enough for a
  // grant that lists windows.
  grant.windows.push_back(*Glob::compile("main"));
  access.allowed["plugin:app|version"] = {grant};
  // The tables are moved into the checker, so access must not be used after this line.
  const CommandAccessChecker checker(ManifestTable{}, std::move(access));
  EXPECT_TRUE(checker.check(request("plugin:app|version", "main", "https://app.palvren.example")));
  EXPECT_FALSE(checker.check(request("plugin:app|version", "main", "https://evil.example")));
  EXPECT_FALSE(checker.check(request("plugin:app|version", "main")));  // a local page needs a local grant
}

}  // namespace
}  // namespace palvren::definition
