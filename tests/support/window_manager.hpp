#pragma once
// A window manager of its own (openbox) on a GUI test's virtual display,
// started by its process id and ended by it with the test.

#include <X11/Xlib.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/deadline.hpp"

extern char** environ;

namespace palvren::testing {

// Whether `openbox` is on the PATH.
inline bool openbox_installed() {
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t to = std::min(path.find(':', from), path.size());
    if (std::filesystem::exists(std::filesystem::path(path.substr(from, to - from)) / "openbox")) return true;
    from = to + 1;
  }
  return false;
}

class WindowManager {
 public:
  WindowManager() = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // False when openbox cannot be started or does not take the screen.
  bool start() {
    char* argv[] = {const_cast<char*>("openbox"), const_cast<char*>("--sm-disable"), nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) {
      pid_ = -1;
      return false;
    }
    // The manager holds the screen's WM_S0 selection once it runs.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, "WM_S0", False);
    const auto until = std::chrono::steady_clock::now() + scaled_deadline(std::chrono::seconds(10));
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < until) {
      running = XGetSelectionOwner(display, selection) != 0;
      if (!running) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        g_usleep(50 * 1000);
      }
    }
    XCloseDisplay(display);
    return running;
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace palvren::testing
