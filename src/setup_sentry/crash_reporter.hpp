#pragma once
// Native crash capture. The application process starts a crash-reporter
// process from its own executable (argument "--crash-reporter-server=<socket>")
// and keeps a connection to it. When the application crashes (a fatal
// signal, or an uncaught exception that ends in abort), its signal handler
// (on an alternate stack) hands the crash state (signal, registers, the
// stack memory, the thread) to the reporter and waits for it; the reporter
// reads the memory map of the process, writes a minidump, lets the process
// die and sends the dump to the service as a crash event with the scope the
// application last handed over (user, tags, extra values, breadcrumbs) and
// its release-health session marked crashed. The reporter ends when the
// application is gone.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

#include "setup_sentry/client.hpp"

namespace palvren::sentry::crash {

inline constexpr std::string_view kServerArgumentPrefix = "--crash-reporter-server=";

// The socket of a "--crash-reporter-server=<socket>" argument, when one is
// among `args` (the program path included).
std::optional<std::string> server_socket_in(const std::vector<std::string>& args);

struct CrashReporterOptions {
  // The program to start as the reporter; empty: this executable.
  std::filesystem::path executable;
  // Folder of the crash dumps (created when missing).
  std::filesystem::path database;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
  // How long a crashing process waits for the reporter to take its state.
  std::chrono::milliseconds crash_wait{std::chrono::seconds(10)};
};

// The application side. One per process.
class CrashReporter {
 public:
  // Starts the reporter process, connects to it and installs the crash
  // handlers; the reason when any of that fails (nothing stays installed).
  static tl::expected<std::unique_ptr<CrashReporter>, std::string> start(std::shared_ptr<Client> client,
                                                                         CrashReporterOptions options);
  // Removes the handlers and closes the connection; the reporter then ends.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  pid_t server_pid() const { return server_pid_; }
  // Gives the calling thread an alternate signal stack, so that a stack
  // overflow on it is captured too (the starting thread has one).
  static void install_alternate_stack();

 private:
  struct Connection;
  CrashReporter(std::shared_ptr<Client> client, int fd, pid_t server);

  std::shared_ptr<Client> client_;
  // Shared with the scope and session observers, which may still run on
  // another thread while this is destroyed.
  std::shared_ptr<Connection> connection_;
  pid_t server_pid_;
};

// The reporter process: serves the application connected at `socket_path`
// and ends the process when it is gone; never returns.
[[noreturn]] void run_server(std::shared_ptr<Client> client, const std::string& socket_path);

}  // namespace palvren::sentry::crash
