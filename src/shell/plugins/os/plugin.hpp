#pragma once
// The shell's OS-information plugin ("os"): facts about the operating system
// and the machine, read once when the plugin is made.
//
//   arch "x86_64" | "aarch64" | ...   exe_extension "" | "exe"   family "unix" | "windows"
//   locale BCP-47 tag ("en-US") or null   os_type / platform "linux" | "macos" | ...
//   version the system's release text   hostname (not granted to pages)

#include <memory>
#include <optional>
#include <string>

#include "shell/plugin.hpp"

namespace palvren::shell::plugins::os {

inline constexpr const char* kPluginName = "os";

struct OsInfo {
  std::string arch;
  std::string exe_extension;
  std::string family;
  std::optional<std::string> locale;
  std::string os_type;
  std::string platform;
  std::string version;
  std::string hostname;

  // This machine: uname(2) and the locale environment (LC_ALL, LC_MESSAGES,
  // LANG).
  static OsInfo current();
};

// "en_US.UTF-8" -> "en-US"; nullopt for "C", "POSIX" and empty texts.
std::optional<std::string> locale_tag(std::string_view posix_locale);

std::unique_ptr<Plugin> make_plugin(OsInfo info = OsInfo::current());

}  // namespace palvren::shell::plugins::os
