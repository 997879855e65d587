#pragma once
// Native crash capture. The application process starts a crash-reporter
// process from its own executable (argument "--crash-reporter-server=<fd>")
// and hands it one end of a connected socket pair at spawn, so the start
// never waits for the reporter. When the application crashes (a fatal
// signal, or an uncaught exception that ends in abort), its signal handler
// (on an alternate stack) hands the crash state (signal, registers, the
// stack memory, the thread) to the reporter and waits for it (a reporter
// still loading finds the record waiting in the socket); the reporter reads
// the memory map of the process, writes a minidump, lets the process die
// and sends the dump to the service as a crash event with the scope the
// application last handed over (user, tags, extra values, breadcrumbs) and
// its release-health session marked crashed. The report stays in the
// database folder ("<event id>.dmp" and "<event id>.envelope", mode 0600)
// until the service has accepted it; the reporter of a later start sends
// what is left, oldest first; at most 10 reports are kept. The reporter ends
// when the application is gone.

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

// The value of a "--crash-reporter-server=<fd>" argument, when one is
// among `args` (the program path included).
std::optional<std::string> server_socket_in(const std::vector<std::string>& args);

struct CrashReporterOptions {
  // The program to start as the reporter; empty: this executable.
  std::filesystem::path executable;
  // Folder of the crash dumps (created when missing).
  std::filesystem::path database;
  // How long a crashing process waits for the reporter to take its state.
  std::chrono::milliseconds crash_wait{std::chrono::seconds(10)};
};

// The application side. One per process.
class CrashReporter {
 public:
  // Starts the reporter process and installs the crash handlers without
  // waiting for it; the reason when that fails (nothing stays installed).
  static tl::expected<std::unique_ptr<CrashReporter>, std::string> start(std::shared_ptr<Client> client,
                                                                         CrashReporterOptions options);
  // Removes the handlers and closes the connection; the reporter then ends.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  pid_t server_pid() const { return server_pid_; }
  // Gives the calling thread an alternate signal stack, so that a stack
  // overflow on it is captured too. The starting thread gets one, and once
  // a reporter has started so does every thread started after it, whoever
  // starts it (this library takes the process's pthread_create).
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

// The reporter process: serves the application at the other end of the
// inherited socket `socket_argument` names, and ends the process when it is
// gone; never returns.
[[noreturn]] void run_server(std::shared_ptr<Client> client, const std::string& socket_argument);

}  // namespace palvren::sentry::crash
