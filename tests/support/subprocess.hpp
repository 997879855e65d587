#pragma once
// Runs a program as a child process for tests: its standard output and
// error are collected (also from the processes it starts), lines can be
// awaited, signals sent, the exit awaited with a limit (by default one that
// scales with the machine's load, support/deadline.hpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/deadline.hpp"

extern char** environ;

namespace palvren::testing {

class Subprocess {
 public:
  // `argv0` replaces the program name the child sees (default: `program`).
  Subprocess(const std::string& program, std::vector<std::string> args,
             const std::map<std::string, std::string>& env_overrides, std::optional<std::string> argv0 = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> storage{argv0.value_or(program)};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    for (const auto& [k, v] : env_overrides) env[k] = v;
    std::vector<std::string> env_storage;
    for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Subprocess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything read so far.
  const std::string& output() const { return output_; }

  // Reads until `text` appears in the output (true) or `limit` passes or
  // every writer is gone (false).
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = scaled_deadline(std::chrono::seconds(30))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads until `text` appears `times` times in the output (true), or as
  // wait_for_output gives up.
  bool wait_for_output_times(std::string_view text, std::size_t times,
                             std::chrono::milliseconds limit = scaled_deadline(std::chrono::seconds(30))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = [&] {
      std::size_t n = 0;
      for (auto at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++n;
      return n;
    };
    while (seen() < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return seen() >= times;
    }
    return true;
  }

  // Waits for the child itself to end: its exit status (as waitpid gives
  // it), or nullopt after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = scaled_deadline(std::chrono::seconds(30))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      read_some(20);
    }
  }

  // Reads what the child and the processes it started still write, until
  // all of them closed the output (true) or `limit` passed.
  bool drain(std::chrono::milliseconds limit = scaled_deadline(std::chrono::seconds(30))) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!read_some(static_cast<int>(left.count()))) return eof_;
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }

 private:
  bool read_some(int timeout_ms) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  bool eof_ = false;
  std::string output_;
};

}  // namespace palvren::testing
