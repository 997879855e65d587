#pragma once
// The scopes of the application definition: lists of entries that a granted
// command checks its argument against. Command scopes are referred to by
// number from a grant; global scopes apply to every command of a plugin.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/command.hpp"

namespace palvren::definition {

// A JSON-like value; maps keep their members in key order.
using ScopeValue = nlohmann::json;
using CommandScope = shell::CommandScope;
using CommandScopes = std::map<std::uint64_t, CommandScope>;
using GlobalScopes = std::map<std::string, CommandScope>;

// The web host placeholder at the start of three opener entries. It is part
// of the stored text and never replaced, so those entries match no address.
inline constexpr const char* kWebHostPlaceholder = "$VITE_APP_HOST";

// Scope numbers referred to by the grants.
inline constexpr std::uint64_t kScopeOpenerOpenPath = 1;
inline constexpr std::uint64_t kScopeOpenerOpenUrl = 2;
inline constexpr std::uint64_t kScopeHttpFetch = 3;
inline constexpr std::uint64_t kScopeHttpFetchCancel = 4;
inline constexpr std::uint64_t kScopeHttpFetchSend = 5;
inline constexpr std::uint64_t kScopeHttpFetchReadBody = 6;
inline constexpr std::uint64_t kScopeHttpFetchCancelBody = 7;

// Scopes 1 to 7.
CommandScopes build_command_scopes();
// The one global scope, "opener": mail, telephone, HTTP and HTTPS links.
GlobalScopes build_global_scopes();

}  // namespace palvren::definition
