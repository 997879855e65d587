/*
 * Judges a URL against allow and deny patterns taken from JSON scope entries. from_access flattens
 * the command's and the global entries into two plain lists, and is_allowed runs
 * url_pattern_matches over them. That function parses the URL, splits the pattern into scheme,
 * authority and path, and leaves the wildcard comparisons to glob_match. The lists are not changed
 * after construction, so an answer depends on them and the URL alone.
 */
#include "shell/plugins/http/scope.hpp"

#include <algorithm>
#include <optional>

#include "http_client/headers.hpp"
#include "http_client/url.hpp"

namespace palvren::shell::plugins::http {
namespace {

std::optional<std::string> pattern_of(const nlohmann::json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

void collect(const std::vector<nlohmann::json>& entries, std::vector<std::string>& out) {
  for (const auto& e : entries) {
    if (auto p = pattern_of(e)) out.push_back(std::move(*p));
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one back-tracking point (the last '*').
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a '*' lets that star take one more character and retries from there. With
      // "a*bc" on "abbc", 'c' fails at index 2, mark moves from 1 to 2, and "bc" then matches the
      // rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  const auto parts = palvren::http::parse_http_url(url);
  if (!parts) return false;
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = palvren::http::to_lower_ascii(pattern.substr(0, sep));
  const auto rest = pattern.substr(sep + 3);
  const auto slash = rest.find('/');
  const std::string authority = palvren::http::to_lower_ascii(rest.substr(0, slash));
  const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty()) return false;

  if (!glob_match(scheme, parts->scheme)) return false;
  // A host with a colon is an IPv6 address and needs brackets to compare with a pattern's
  // authority: host "::1" with port 8080 becomes "[::1]:8080".
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  if (parts->port) host += ":" + std::to_string(*parts->port);
  if (!glob_match(authority, host)) return false;
  if (path == "/") return true;
  return glob_match(path, parts->path);
}

UrlScope::UrlScope(std::vector<std::string> allow, std::vector<std::string> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {}

UrlScope UrlScope::from_access(const Access& access) {
  std::vector<std::string> allow, deny;
  collect(access.command.allow, allow);
  collect(access.global.allow, allow);
  collect(access.command.deny, deny);
  collect(access.global.deny, deny);
  return UrlScope(std::move(allow), std::move(deny));
}

bool UrlScope::is_allowed(std::string_view url) const {
  const auto matches = [&](const std::string& p) { return url_pattern_matches(p, url); };
  // A deny match returns before the allow list is read, so the order of entries within either list
  // does not matter.
  if (std::any_of(deny_.begin(), deny_.end(), matches)) return false;
  return std::any_of(allow_.begin(), allow_.end(), matches);
}

}  // namespace palvren::shell::plugins::http
