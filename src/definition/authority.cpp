/*
 * Decides whether a page may invoke a command and gathers the scopes the command then runs with.
 * check() classifies the page's origin once, puts the denied table and then the allowed table
 * through the same fitting() test, and turns the grants that remain into a shell::Access. A
 * refusal travels back as the error text of the expected. The queries only read the tables taken
 * over at construction, and the grant pointers they pass around refer into those tables, so they
 * must not outlive the checker.
 */
#include "definition/authority.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace palvren::definition {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool any_matches(const std::vector<Glob>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [label](const Glob& p) { return p.matches(label); });
}

// The provider of "plugin:<provider>|<command>"; empty for other names.
std::string_view provider_of(std::string_view name) {
  // "plugin:fs|read" yields "fs"; "plugin:fs" has no bar and yields an empty view, as does
  // "plugin:|read".
  if (!name.starts_with(kPluginPrefix)) return {};
  name.remove_prefix(kPluginPrefix.size());
  const std::size_t bar = name.find('|');
  return bar == std::string_view::npos ? std::string_view{} : name.substr(0, bar);
}

void append(shell::CommandScope& into, const CommandScope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

std::string not_allowed_by_acl(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

CommandAccessChecker::CommandAccessChecker(ManifestTable manifests, AccessControl access,
                                           std::vector<std::string> local_origins)
    : manifests_(std::move(manifests)), access_(std::move(access)), local_origins_(std::move(local_origins)) {}

bool CommandAccessChecker::is_local_origin(std::string_view origin) const {
  return std::find(local_origins_.begin(), local_origins_.end(), origin) != local_origins_.end();
}

std::vector<const CommandGrant*> CommandAccessChecker::fitting(const GrantTable& table,
                                                               const shell::InvokeRequest& request,
                                                               bool local) const {
  std::vector<const CommandGrant*> result;
  const auto it = table.find(request.command);
  if (it == table.end()) return result;
  for (const CommandGrant& grant : it->second) {
    // remote_url is dereferenced only for grants that are not local. A remote pattern that happens
    // to accept a local origin still does not fit a local page.
    const bool context_fits =
        grant.context.is_local() ? local : (!local && grant.context.remote_url->matches(request.origin));
    if (!context_fits) continue;
    // One matching label of either kind is enough. A grant with both lists empty fits no page.
    if (any_matches(grant.webviews, request.webview_label) || any_matches(grant.windows, request.window_label)) {
      result.push_back(&grant);
    }
  }
  return result;
}

std::vector<const CommandGrant*> CommandAccessChecker::fitting_grants(const shell::InvokeRequest& request) const {
  return fitting(access_.allowed, request, is_local_origin(request.origin));
}

tl::expected<shell::Access, std::string> CommandAccessChecker::check(const shell::InvokeRequest& request) const {
  // Answered before either table is read, so a denied entry for this name has no effect.
  if (request.command == kChannelDataCommand) return shell::Access{};
  const bool local = is_local_origin(request.origin);
  // Denials come first: a single fitting one outweighs any number of allowed grants.
  if (!fitting(access_.denied, request, local).empty()) return tl::unexpected(not_allowed_by_acl(request.command));

  const auto grants = fitting(access_.allowed, request, local);
  if (grants.empty()) {
    if (request.command.starts_with(kPluginPrefix) || !local || access_.app_permissions) {
      return tl::unexpected(not_allowed_by_acl(request.command));
    }
    return shell::Access{};  // the application's own command from its own page
  }

  shell::Access access;
  for (const CommandGrant* grant : grants) {
    // A grant without a scope, or with one missing from command_scopes, still admits the command
    // and merely adds no entries.
    if (!grant->scope) continue;
    if (const auto scope = access_.command_scopes.find(*grant->scope); scope != access_.command_scopes.end()) {
      append(access.command, scope->second);
    }
  }
  const std::string_view provider = provider_of(request.command);
  // Names without a provider, such as the application's own commands, leave access.global as
  // default-constructed.
  if (!provider.empty()) {
    if (const auto global = access_.global_scopes.find(std::string(provider)); global != access_.global_scopes.end()) {
      access.global = global->second;
    }
  }
  return access;
}

}  // namespace palvren::definition
