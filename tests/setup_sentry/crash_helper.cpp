// A small program that crashes on purpose under the crash reporter, for the
// crash-capture tests. It is also its own crash-reporter process (started
// with the server argument). Settings come from the environment, so that
// the reporter process sees them too:
//   PALVREN_TEST_DSN   the DSN of the loopback test server
//   PALVREN_TEST_CA    its CA file
//   PALVREN_TEST_DB    the folder of the crash dumps
//   PALVREN_TEST_CRASH_WAIT_MS  how long a crash waits for the reporter
// Arguments: "throw <text>" (an uncaught exception), "segv", "overflow" (the
// main thread's stack runs out) or "overflow-thread" (a second thread's
// does).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "setup_sentry/setup_sentry.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

volatile bool g_keep_going = true;

// Calls itself until the stack is gone; each call keeps a frame the
// compiler cannot fold away.
[[gnu::noinline]] int deeper(volatile char* previous) {
  volatile char frame[4096];
  frame[0] = previous == nullptr ? 1 : static_cast<char>(previous[0] + 1);
  if (!g_keep_going) return frame[0];
  return deeper(frame) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  palvren::sentry::ClientOptions options = palvren::setup_sentry::client_options(palvren::config::Config::make());
  options.dsn = env("PALVREN_TEST_DSN");
  options.extra_ca_file = env("PALVREN_TEST_CA");
  auto setup = palvren::setup_sentry::setup_sentry_with(std::move(options), args);
  palvren::sentry::crash::CrashReporterOptions reporter_options;
  reporter_options.database = env("PALVREN_TEST_DB");
  if (const std::string wait = env("PALVREN_TEST_CRASH_WAIT_MS"); !wait.empty()) {
    reporter_options.crash_wait = std::chrono::milliseconds(std::stoi(wait));
  }
  auto reporter = palvren::setup_sentry::setup_sentry_minidump_guard(setup.client, args, reporter_options);
  if (!reporter) {
    std::fprintf(stderr, "no crash reporter\n");
    return 3;
  }
  palvren::setup_sentry::set_sentry_user("user-42");
  palvren::sentry::configure_scope([](palvren::sentry::Scope& scope) { scope.set_tag("phase", "crash-test"); });
  palvren::sentry::add_breadcrumb({.category = "test", .message = "about to crash"});
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);

  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throw") throw std::runtime_error(argc > 2 ? argv[2] : "failure");
  if (mode == "overflow") return deeper(nullptr);
  if (mode == "overflow-thread") {
    int result = 0;
    std::thread worker([&result] { result = deeper(nullptr); });
    worker.join();
    return result;
  }
  if (mode == "segv") {
    // An address no mapping holds, computed at run time.
    volatile std::uintptr_t address = 16 + static_cast<std::uintptr_t>(argc) - 2;
    return *reinterpret_cast<volatile int*>(address);
  }
  return 0;
}
