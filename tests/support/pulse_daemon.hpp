#pragma once
// A private PulseAudio daemon for the tests that talk to a real server: it
// runs in a fresh folder of its own (XDG_RUNTIME_DIR, HOME and PULSE_SERVER
// point there, no session bus), is started again when it exits before it
// answers (a busy machine), and is stopped by pid.
//
//   palvren::testing::PulseDaemon daemon;
//   ASSERT_TRUE(daemon.start("pulse-md", {"module-null-source source_name=mic"}));
//   pid_t child = palvren::testing::spawn_logged({"parecord", "-d", "mic", "--raw", "/dev/null"},
//                                                daemon.dir() / "child.log");
//   palvren::testing::stop_child(child);
//   daemon.stop();
//
// Also the small process helpers such tests use for the daemon's clients.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/deadline.hpp"

extern char** environ;

namespace palvren::testing {

// Starts `args` (looked up on PATH) with no input, its output and errors
// appended to `log`; its pid, or 0 when it could not be started.
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// SIGTERM, then SIGKILL when the child has not exited after two seconds;
// the child is reaped.
inline void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// Runs a shell command to its end; its output, or nullopt when it failed.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  return ::pclose(pipe) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

class PulseDaemon {
 public:
  PulseDaemon() = default;
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;
  ~PulseDaemon() { stop(); }

  // Makes "<PALVREN_TEST_TMP or /tmp>/<prefix>-XXXXXX", points this process's
  // PulseAudio clients at it and starts the daemon there with the native
  // protocol and `modules` ("module-null-source source_name=mic" …).
  ::testing::AssertionResult start(const std::string& prefix, const std::vector<std::string>& modules = {}) {
    const char* base = std::getenv("PALVREN_TEST_TMP");
    const std::filesystem::path root = base != nullptr ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string templ = (root / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) return ::testing::AssertionFailure() << "cannot make " << templ;
    dir_ = templ;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "pulse" / "native").string()).c_str(), 1);
    // A daemon of its own: no session bus through which daemons of other test
    // programs would see it (or it them).
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                                     "--load=module-native-protocol-unix"};
    for (const auto& m : modules) args.push_back("--load=" + m);
    const auto deadline = std::chrono::steady_clock::now() + scaled_deadline(std::chrono::seconds(60));
    for (int attempt = 0;; ++attempt) {
      pid_ = spawn_logged(args, dir_ / "daemon.log");
      if (pid_ <= 0) return ::testing::AssertionFailure() << "cannot start pulseaudio";
      bool exited = false;
      while (!run_command("pactl info")) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          exited = true;
          pid_ = 0;
          break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return ::testing::AssertionFailure() << "the PulseAudio daemon did not answer:\n" << log();
        }
        ::usleep(50000);
      }
      if (!exited) return ::testing::AssertionSuccess();
      if (attempt >= 3 || std::chrono::steady_clock::now() >= deadline) {
        return ::testing::AssertionFailure() << "the PulseAudio daemon kept exiting:\n" << log();
      }
    }
  }

  // Stops the daemon by pid and removes its folder.
  void stop() {
    stop_child(pid_);
    pid_ = 0;
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
};

}  // namespace palvren::testing
