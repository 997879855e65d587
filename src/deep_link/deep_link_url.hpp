#pragma once
// Addresses opened with the application's URL schemes, parsed the way a
// browser's URL parser treats non-special schemes: the scheme is lower-cased,
// the host keeps its case, dot segments of the path are resolved. Query
// strings are read as form data ("+" is a space, percent escapes decoded,
// invalid UTF-8 replaced by U+FFFD).
//
// Callback addresses carry tokens in their query; `redacted()` is the only
// form of an address that may reach a log line or an error report.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace palvren::deep_link {

class DeepLinkUrl {
 public:
  // An absolute address ("scheme:..."); the error text says why not.
  static tl::expected<DeepLinkUrl, std::string> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }       // lower case
  const std::optional<std::string>& host() const { return host_; }  // nullopt: no authority
  const std::string& path() const { return path_; }           // percent-encoded, dots resolved
  const std::optional<std::string>& query() const { return query_; }       // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; } // without '#'

  // The decoded query pairs, in order (empty without a query).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;
  // The normalised written form, tokens included. Never log it.
  std::string serialized() const;
  // The written form with the value of every query or fragment parameter
  // whose name contains "token" or "secret" (any case) replaced by
  // "[REDACTED]".
  std::string redacted() const;

 private:
  std::string scheme_;
  std::optional<std::string> userinfo_;
  std::optional<std::string> host_;
  std::optional<std::string> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded parsing of `text` (no leading '?').
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);
// The form pairs collected into a map by name; a later pair wins.
std::vector<std::pair<std::string, std::string>> last_value_per_name(
    const std::vector<std::pair<std::string, std::string>>& pairs);
// The last value of `name` among `pairs`, or nullopt.
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                      std::string_view name);
// Whether a parameter of this name holds a secret that must not be logged.
bool is_secret_parameter(std::string_view name);

}  // namespace palvren::deep_link
