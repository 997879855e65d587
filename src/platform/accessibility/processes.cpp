#include "platform/accessibility/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace palvren::platform::accessibility {

ProcessListing SystemProcessTable::list_processes() {
  ProcessListing out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "ps";
  char arg1[] = "-axc";
  char arg2[] = "-o";
  char arg3[] = "pid=,comm=";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, "/bin/ps", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return out;
  }
  out.started = true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return out;
}

bool SystemProcessTable::process_exists(std::int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> SystemProcessTable::bundle_id_for_pid(std::int32_t) { return std::nullopt; }

void SimulatedProcessTable::add_process(std::int32_t pid, std::string name, std::optional<std::string> bundle_id) {
  std::lock_guard lock(mutex_);
  processes_[pid] = Process{std::move(name), std::move(bundle_id)};
}

void SimulatedProcessTable::remove_process(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

void SimulatedProcessTable::set_listing_output(std::optional<std::string> output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
}

void SimulatedProcessTable::set_exit_status(int status) {
  std::lock_guard lock(mutex_);
  exit_status_ = status;
}

void SimulatedProcessTable::set_cannot_start(bool cannot_start) {
  std::lock_guard lock(mutex_);
  cannot_start_ = cannot_start;
}

std::size_t SimulatedProcessTable::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

ProcessListing SimulatedProcessTable::list_processes() {
  std::lock_guard lock(mutex_);
  ++listings_;
  ProcessListing out;
  if (cannot_start_) return out;
  out.started = true;
  out.exit_status = exit_status_;
  if (output_) {
    out.output = *output_;
  } else {
    for (const auto& [pid, process] : processes_) out.output += std::to_string(pid) + " " + process.name + "\n";
  }
  return out;
}

bool SimulatedProcessTable::process_exists(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  return processes_.contains(pid);
}

std::optional<std::string> SimulatedProcessTable::bundle_id_for_pid(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second.bundle_id;
}

}  // namespace palvren::platform::accessibility
