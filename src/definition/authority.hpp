#pragma once
// The command authority built from the definition's access tables: decides
// every invocation from a page before it runs and hands the command the
// scopes of the grants that admitted it.
//
// Rules, for an invoked name N from a page (origin, window label, webview
// label):
//  - a grant fits when its execution context fits the page (local grants
//    only local pages, remote grants only remote pages whose address their
//    pattern accepts) and a window pattern matches the window label or a
//    webview pattern matches the webview label;
//  - N is refused ("Command N not allowed by ACL") when a denied-table grant
//    fits, or when no grant fits and N begins with "plugin:", the page is
//    remote, or the application declares permissions for its own commands;
//  - the shell's internal channel-data command is never refused;
//  - otherwise the command receives the command scopes of the fitting grants
//    (in table order) and its plugin's global scope.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "definition/grants.hpp"
#include "definition/permissions.hpp"
#include "shell/command.hpp"

namespace palvren::definition {

// The shell's internal command that fetches the data of an IPC channel.
inline constexpr const char* kChannelDataCommand = "plugin:__channel__|fetch";

// "Command {} not allowed by ACL" with `command` in place of the braces.
std::string not_allowed_by_acl(std::string_view command);

class CommandAccessChecker final : public shell::CommandAuthority {
 public:
  // `local_origins`: origins of the application's own pages (its asset
  // origin and registered schemes).
  CommandAccessChecker(ManifestTable manifests, AccessControl access,
                       std::vector<std::string> local_origins = {shell::kLocalOrigin});

  tl::expected<shell::Access, std::string> check(const shell::InvokeRequest& request) const override;

  bool is_local_origin(std::string_view origin) const;
  // The grants under `command` that fit the page, in table order.
  std::vector<const CommandGrant*> fitting_grants(const shell::InvokeRequest& request) const;

  const ManifestTable& manifests() const { return manifests_; }
  const AccessControl& access_control() const { return access_; }

 private:
  std::vector<const CommandGrant*> fitting(const GrantTable& table, const shell::InvokeRequest& request,
                                           bool local) const;

  ManifestTable manifests_;
  AccessControl access_;
  std::vector<std::string> local_origins_;
};

}  // namespace palvren::definition
