/*
 * Reduces a version text to its major number behind a fixed prefix, with the text handling kept
 * apart from the call that reads the version.
 */
#include "system_info/os_version.hpp"

#include "platform/os_version/os_version.hpp"

namespace palvren::system_info {

std::string os_version_string_from(const std::optional<std::string>& tool_output) {
  std::string text = tool_output.value_or(std::string());
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  // Without a dot the whole text is kept, so "15" and "15.0.1" both give "15".
  std::string major = text.substr(0, text.find('.'));
  if (major.empty()) major = "unknown";
  return "macOS " + major;
}

std::string get_os_version_string() {
  return os_version_string_from(platform::os_version::read_product_version());
}

}  // namespace palvren::system_info
