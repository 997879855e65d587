/*
 * Finds the product version text and compares it. read_product_version() picks the source: the
 * override variable, then the simulated version when there is no executable tool, then
 * run_version_tool(), which spawns the tool with its output on a pipe and holds both reading and
 * exit to one deadline. product_version() keeps the first result, failure included, for the rest
 * of the process, and the async form and at_least() both go through it. An unknown version travels
 * as nullopt and ends as false in at_least().
 */
#include "platform/os_version/os_version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "runtime/runtime.hpp"

extern char** environ;

namespace palvren::platform::os_version {
namespace {

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Call it only for a child not yet waited for: until then its pid stays reserved, so the kill
// cannot hit another process. The wait is repeated only when a signal interrupts it.
void reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::once_flag g_once;
// Written only inside call_once, which also makes the value visible to later callers, so reads
// need no lock.
std::optional<std::string> g_version;

}  // namespace

std::optional<std::string> run_version_tool(const ToolOptions& options) {
  if (options.path.empty() || options.path.front() != '/' || !is_executable_file(options.path)) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not carry O_CLOEXEC, so the tool keeps its standard output while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> storage;
  storage.push_back(options.path);
  for (const std::string& arg : options.args) storage.push_back(arg);
  // Pointers are taken only once storage is full, since a growing vector would move the strings.
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, options.path.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end is closed next, even after a failed spawn: while it stayed open, read()
  // would never report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::string out;
  bool failed = false;
  char buffer[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      failed = true;
      break;
    }
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output
    out.append(buffer, static_cast<std::size_t>(got));
    // Checked after each append, so out overshoots by at most one buffer; with a limit of 4096,
    // exactly 4096 bytes still pass.
    if (out.size() > options.max_output) {
      failed = true;
      break;
    }
  }
  ::close(fds[0]);
  if (failed) {
    reap(pid, true);
    return std::nullopt;
  }
  // The output ended; the tool gets what is left of the limit to exit.
  int status = 0;
  for (;;) {
    // WNOHANG keeps this wait under the deadline, so a tool that closes its output but keeps
    // running is killed too.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      reap(pid, true);
      return std::nullopt;
    }
    ::usleep(1000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> read_product_version(const ToolOptions& options) {
  if (const char* forced = std::getenv(kOverrideVariable); forced && *forced) return trim(forced);
  // A missing tool gives the simulated version, while a tool that is there and fails gives nullopt
  // below.
  if (!is_executable_file(options.path)) return std::string(kSimulatedVersion);
  auto output = run_version_tool(options);
  if (!output) return std::nullopt;
  std::string version = trim(*output);
  if (version.empty()) return std::nullopt;
  return version;
}

const std::optional<std::string>& product_version() {
  std::call_once(g_once, [] { g_version = read_product_version(); });
  return g_version;
}

rt::Task<std::optional<std::string>> product_version_async() {
  // The lambda returns by value, so the move below empties a copy and g_version stays intact.
  auto handle = rt::Runtime::current().spawn_blocking([] { return product_version(); });
  auto joined = co_await handle.join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

std::optional<Version> parse_version(std::string_view text) {
  const std::string trimmed = trim(text);
  std::string_view rest = trimmed;
  if (rest.empty()) return std::nullopt;
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    // For "14.2" the first pass reads 14 and drops the dot, the second reads 2 and finds nothing
    // left, giving 14.2.0. A trailing dot leaves no digits to read and fails, as does a number too
    // large for int.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc{} || end == rest.data() || value < 0) return std::nullopt;
    parts[i] = value;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (rest.empty()) return Version{parts[0], parts[1], parts[2]};
    if (rest.front() != '.' || i == 2) return std::nullopt;
    rest.remove_prefix(1);
  }
  return std::nullopt;
}

bool at_least(int major, int minor) {
  const auto& text = product_version();
  if (!text) return false;
  const auto version = parse_version(*text);
  // Compares major, then minor, then patch: "14.2" meets at_least(14, 2) because its patch is 0,
  // and "13.6.1" does not.
  return version && *version >= Version{major, minor, 0};
}

}  // namespace palvren::platform::os_version
