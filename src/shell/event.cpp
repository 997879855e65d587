/*
 * Checks event names against explicit ASCII ranges, so the answer does not depend on the locale;
 * one bad character refuses the name.
 */
#include "shell/event.hpp"

#include <algorithm>

namespace palvren::shell {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || c == '-' || c == '/' || c == ':' || c == '_' || c == ' ';
  });
}

}  // namespace palvren::shell
