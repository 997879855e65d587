#pragma once
// The short operating-system label of the metrics resource: "macOS "
// followed by the major version of the system version tool's output, or
// "macOS unknown" when the tool gives nothing.

#include <optional>
#include <string>

namespace palvren::system_info {

// Reads the version anew (the tool runs on every call).
std::string get_os_version_string();
// The label for a tool output ("15.0.1\n" gives "macOS 15"); nullopt or a
// text without a major version gives "macOS unknown".
std::string os_version_string_from(const std::optional<std::string>& tool_output);

}  // namespace palvren::system_info
