/*
 * Gathers facts about the machine once and serves each of them as a fixed command reply.
 * OsInfo::current() fills the record from uname() and the locale environment, make_plugin() moves
 * it into the plugin, and the constructor registers one handler per field. A handler returns the
 * value captured at that time, so a later change of host name or locale does not show.
 */
#include "shell/plugins/os/plugin.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "shell/plugins/core/sync_plugin.hpp"

namespace palvren::shell::plugins::os {
namespace {

class OsPlugin final : public SyncPlugin {
 public:
  explicit OsPlugin(OsInfo info) : SyncPlugin(kPluginName), info_(std::move(info)) {
    answer("arch", info_.arch);
    answer("exe_extension", info_.exe_extension);
    answer("family", info_.family);
    answer("locale", info_.locale ? nlohmann::json(*info_.locale) : nlohmann::json(nullptr));
    answer("os_type", info_.os_type);
    answer("platform", info_.platform);
    answer("version", info_.version);
    answer("hostname", info_.hostname);
  }

 private:
  void answer(std::string command, nlohmann::json value) {
    on(std::move(command), [value](App&, const InvokeRequest&, const Access&) -> CommandResult { return value; });
  }
  OsInfo info_;
};

}  // namespace

std::optional<std::string> locale_tag(std::string_view posix_locale) {
  // Cuts at the first dot or at sign: "de_DE@euro" becomes "de_DE" here and "de-DE" below.
  std::string_view text = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
  std::string tag(text);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

OsInfo OsInfo::current() {
  OsInfo info;
  struct utsname name {};
  // When uname() fails, the fields it fills stay empty.
  if (uname(&name) == 0) {
    info.arch = name.machine;
    info.version = name.release;
    info.hostname = name.nodename;
    std::string system = name.sysname;
    info.os_type = system == "Darwin" ? "macos" : system == "Linux" ? "linux" : system;
    for (char& c : info.os_type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (info.arch == "arm64") info.arch = "aarch64";
  info.platform = info.os_type;
  info.family = "unix";
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first variable that is set and not empty decides, even when it yields no tag: LC_ALL=C
    // with LANG=en_US.UTF-8 gives null.
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
      info.locale = locale_tag(value);
      break;
    }
  }
  return info;
}

std::unique_ptr<Plugin> make_plugin(OsInfo info) { return std::make_unique<OsPlugin>(std::move(info)); }

}  // namespace palvren::shell::plugins::os
