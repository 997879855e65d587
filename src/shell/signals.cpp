#include "shell/signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "logging/log.hpp"

namespace palvren::shell {

namespace {

constexpr std::string_view kLog = "shell::signals";
constexpr char kStop = 0;  // not a signal number: ends the watcher thread

// The pipe lives as long as the process, so a handler that runs while a
// watcher stops never writes to a closed (or reused) descriptor.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_active{false};
struct sigaction g_previous_int;
struct sigaction g_previous_term;
struct sigaction g_previous_hup;

void on_signal_received(int signal) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

bool make_pipe() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    if (!ok) log::error(kLog, "cannot create the signal pipe: errno {}", errno);
  });
  return ok;
}

void drain() {
  char buffer[64];
  while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
  }
}

void watch(std::function<void(int)> on_signal) {
  for (;;) {
    pollfd fd{g_pipe[0], POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kLog, "poll on the signal pipe failed: errno {}", errno);
      return;
    }
    char byte = 0;
    const auto n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 || byte == kStop) return;
    log::info(kLog, "signal {} received: exiting", static_cast<int>(byte));
    on_signal(byte);
  }
}

}  // namespace

std::unique_ptr<SignalWatcher> SignalWatcher::start(std::function<void(int)> on_signal) {
  if (g_active.exchange(true)) {
    log::warn(kLog, "signals are already handled by another application");
    return nullptr;
  }
  if (!make_pipe()) {
    g_active = false;
    return nullptr;
  }
  drain();
  g_write_fd = g_pipe[1];
  struct sigaction action {};
  action.sa_handler = on_signal_received;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_previous_int);
  sigaction(SIGTERM, &action, &g_previous_term);
  // A closed terminal or session ends the application like a termination
  // request, not abruptly.
  sigaction(SIGHUP, &action, &g_previous_hup);
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher());
  watcher->thread_ = std::thread(watch, std::move(on_signal));
  return watcher;
}

SignalWatcher::~SignalWatcher() {
  sigaction(SIGINT, &g_previous_int, nullptr);
  sigaction(SIGTERM, &g_previous_term, nullptr);
  sigaction(SIGHUP, &g_previous_hup, nullptr);
  const char stop = kStop;
  // The pipe is non-blocking: when it is full, the watcher is busy draining it.
  while (::write(g_pipe[1], &stop, 1) < 0 && errno == EAGAIN) {
    std::this_thread::yield();
  }
  if (thread_.joinable()) thread_.join();
  g_write_fd = -1;
  drain();
  g_active = false;
}

}  // namespace palvren::shell
