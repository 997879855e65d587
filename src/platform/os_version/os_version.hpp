#pragma once
// The operating-system version as the product reports it.
//
// Where the system version tool exists at its absolute path it is run
// directly (an argument vector, no shell, no PATH search) under a time and
// output limit. Without it (every Linux machine) the version is the
// simulated 14.5, so the code paths for 14.2 and later run here too;
// PALVREN_SIMULATED_OS_VERSION overrides both.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace palvren::platform::os_version {

inline constexpr const char* kVersionTool = "/usr/bin/sw_vers";
inline constexpr const char* kSimulatedVersion = "14.5";
inline constexpr const char* kOverrideVariable = "PALVREN_SIMULATED_OS_VERSION";

struct ToolOptions {
  std::string path = kVersionTool;  // must be absolute
  std::vector<std::string> args = {"-productVersion"};
  std::chrono::milliseconds limit{2000};
  std::size_t max_output = 4096;
};

// Runs the tool and returns what it wrote to its standard output. nullopt
// when the path is not absolute or not an executable file, the tool could
// not be started, ran past the limit (it is then killed), wrote more than
// max_output bytes, or did not exit with status 0.
std::optional<std::string> run_version_tool(const ToolOptions& options);

// The product version text ("14.5"), read now: the override when set, else
// the tool's trimmed output when the tool exists (nullopt when it fails),
// else the simulated version.
std::optional<std::string> read_product_version(const ToolOptions& options = {});

// read_product_version() once per process; later calls return the first
// answer without waiting.
const std::optional<std::string>& product_version();
// The same, read on the blocking pool so that no task thread waits on the
// tool.
rt::Task<std::optional<std::string>> product_version_async();

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const Version&) const = default;
};
// "14", "14.2", "14.2.1" (surrounding white space allowed); nullopt for
// anything else.
std::optional<Version> parse_version(std::string_view text);
// Whether the product version is at least major.minor (false when unknown).
bool at_least(int major, int minor);

}  // namespace palvren::platform::os_version
