#pragma once
// Permission manifests: for every command family that pages may invoke, one
// allow and one deny entry per command and a default group. They are the
// record of the permission vocabulary; invocations are decided by the grant
// table alone (definition/grants.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "definition/scopes.hpp"

namespace palvren::definition {

struct PermissionEntry {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionGroup {
  std::string identifier;
  std::string description;  // present, possibly empty
  // Entry identifiers of the same manifest, or "<manifest>:<group>"
  // references to another manifest's group, in declared order.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> entries;  // by identifier, byte order
  std::map<std::string, PermissionGroup> groups;
  std::optional<nlohmann::json> global_scope_schema;
};

// By manifest name, byte order.
using ManifestTable = std::map<std::string, PermissionManifest>;

// Identifiers of the test-automation plugins, which exist only as data.
inline constexpr const char* kWebDriverPlugin = "webdriver";
inline constexpr const char* kWebDriverCompanionPlugin = "webdriver-companion";
// The "core:app" command that reports the shell's own version.
inline constexpr const char* kToolkitVersionCommand = "toolkit_version";

// "allow-" / "deny-" followed by `command` with every "_" made "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The 27 manifests.
ManifestTable build_permission_manifests();

// The commands that `group` of `manifest_name` allows, following entry
// members of the same manifest and "<manifest>:<group>" references (and the
// qualified "<manifest>:<entry>" form), each command as "<manifest>|<cmd>".
// Unknown members are skipped.
std::vector<std::string> commands_allowed_by(const ManifestTable& table, std::string_view manifest_name,
                                             const PermissionGroup& group);

}  // namespace palvren::definition
