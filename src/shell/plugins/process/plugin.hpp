#pragma once
// The shell's process plugin ("process"): pages quit or restart the
// application.
//
//   exit {code?}   orderly exit with the code (default 0); reply null
//   restart        exits and starts the executable again; reply null

#include <memory>

#include "shell/plugin.hpp"

namespace palvren::shell::plugins::process {

inline constexpr const char* kPluginName = "process";

std::unique_ptr<Plugin> make_plugin();

}  // namespace palvren::shell::plugins::process
