#pragma once
// The grant table: for every shell or plugin command that a page may invoke,
// the command key ("plugin:<provider>|<command>") and the grants that say
// from which windows and which kind of page it may be called.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "definition/glob.hpp"
#include "definition/scopes.hpp"

namespace palvren::definition {

// Local: the application's own pages. Remote: pages whose address the URL
// pattern accepts.
struct ExecutionContext {
  std::optional<Glob> remote_url;  // nullopt: local
  bool is_local() const { return !remote_url.has_value(); }
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<Glob> windows;   // label patterns of the window holding the webview
  std::vector<Glob> webviews;  // label patterns of the calling webview
  std::optional<std::uint64_t> scope;
};

// By command key, byte order; every list is non-empty.
using GrantTable = std::map<std::string, std::vector<CommandGrant>>;

// Everything the command authority decides with.
struct AccessControl {
  GrantTable allowed;
  GrantTable denied;  // empty in this definition
  CommandScopes command_scopes;
  GlobalScopes global_scopes;
  bool app_permissions = false;  // whether the application's own commands need grants
};

// The window labels a grant may name: every grant names "main"; a panel is
// named by the grants of the keys its page calls (definition/page_calls.hpp),
// except for the commands that change the application's stores, its login
// item, whether it runs, or grab keys system-wide, which name "main" only.
inline constexpr std::string_view kGrantedWindows[] = {"main", "notification", "toolbar"};

// The 180 granted keys with their grants. An error when a label pattern does
// not compile.
tl::expected<GrantTable, std::string> build_grant_table();
tl::expected<AccessControl, std::string> build_access_control();

// "plugin:" + provider + "|" + command.
std::string command_key(std::string_view provider, std::string_view command);

}  // namespace palvren::definition
