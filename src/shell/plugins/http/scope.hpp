#pragma once
// The address scope of the "http" plugin's fetch: which URLs a page may
// reach, from the scope entries the command authority gathered.
//
// An entry is {"url": "<pattern>"} (or the pattern as a plain string). A
// pattern is "<scheme>://<authority>[/<path>]" where "*" stands for any run
// of characters inside that one part: "https://*" is every https address,
// "https://*.palvren.example/*" every path on a subdomain (but not
// "https://evil.test/.palvren.example/"). A pattern without a port matches
// only addresses without one ("*" as the whole authority takes any host and
// port); a pattern without a path, or with "/", takes every path; the query
// never counts. Scheme and host compare case-insensitively.
//
// A URL is allowed when an allow entry (command or global scope) matches it
// and no deny entry does; with no allow entry at all nothing is allowed.

#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"

namespace palvren::shell::plugins::http {

class UrlScope {
 public:
  static UrlScope from_access(const Access& access);
  UrlScope(std::vector<std::string> allow, std::vector<std::string> deny);

  bool is_allowed(std::string_view url) const;

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

// '*' matches any run of characters (also none); everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);
// Whether the URL pattern (see above) matches `url`.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace palvren::shell::plugins::http
