#include "shell/process.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace palvren::shell {

tl::expected<void, std::string> reexec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static char fallback[] = "palvren_desktop";
  if (args.empty()) argv.push_back(fallback);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return tl::unexpected(fmt::format("cannot start the executable again: {}", std::strerror(errno)));
}

}  // namespace palvren::shell
