#include "shell/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace palvren::shell {
namespace {

// The executable's path as the process started. An update swaps a new
// folder in under the same path, after which /proc/self/exe still names the
// old copy: the restart must start what is installed now.
const std::string g_started_from = [] {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}();

}  // namespace

tl::expected<void, std::string> reexec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  static char fallback[] = "palvren_desktop";
  if (args.empty()) argv.push_back(fallback);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The new image keeps this thread's blocked signals: it starts with none
  // blocked, as a process started from the terminal does (the GTK thread
  // blocks the terminal's signals, and it is the one that restarts).
  sigset_t none;
  sigset_t kept;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &kept);
  if (!g_started_from.empty()) ::execv(g_started_from.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return tl::unexpected(fmt::format("cannot start the executable again: {}", std::strerror(error)));
}

}  // namespace palvren::shell
