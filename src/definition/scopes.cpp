/*
 * Builds the scope entries as small JSON objects, each with a "url" or a "path" pattern.
 * build_command_scopes files them under the numbers that the grants in grants.cpp carry, and
 * build_global_scopes under a plugin name.
 */
#include "definition/scopes.hpp"

#include <string_view>

namespace palvren::definition {
namespace {

ScopeValue entry(std::string_view member, std::string_view text) {
  ScopeValue value = ScopeValue::object();
  value[std::string(member)] = std::string(text);
  return value;
}

CommandScope https_only() { return CommandScope{{entry("url", "https://*")}, {}}; }

}  // namespace

CommandScopes build_command_scopes() {
  const std::string host = kWebHostPlaceholder;
  CommandScopes scopes;
  scopes.emplace(kScopeOpenerOpenPath, CommandScope{{entry("path", "/**")}, {}});

  // Built apart from the others because it has a second member, the boolean queryParams, which
  // entry cannot set: it makes objects with one text member.
  ScopeValue desktop_pages = entry("path", host + "/analytics/desktop/*");
  desktop_pages["queryParams"] = true;
  scopes.emplace(kScopeOpenerOpenUrl,
                 CommandScope{{
                                  entry("path", host + "/analytics/signin"),
                                  entry("path", host + "/analytics/signin?redirectTo=palvren%3A%2F%2Fauth%2Fcallback"),
                                  entry("url", "ms-settings:privacy-microphone"),
                                  entry("url", "x-apple.systempreferences:com.apple.preference.notifications?id=*"),
                                  entry("url", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"),
                                  std::move(desktop_pages),
                              },
                              {}});
  // The five numbers get equal but separate scopes, so one HTTP command's list can change without
  // the others. A new HTTP scope number must be added to this list.
  for (std::uint64_t number : {kScopeHttpFetch, kScopeHttpFetchCancel, kScopeHttpFetchSend, kScopeHttpFetchReadBody,
                               kScopeHttpFetchCancelBody}) {
    scopes.emplace(number, https_only());
  }
  return scopes;
}

GlobalScopes build_global_scopes() {
  GlobalScopes scopes;
  scopes.emplace("opener", CommandScope{{entry("url", "mailto:*"), entry("url", "tel:*"), entry("url", "http://*"),
                                         entry("url", "https://*")},
                                        {}});
  return scopes;
}

}  // namespace palvren::definition
