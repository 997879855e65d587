// Runs the application from a terminal the way a user's launch does, and
// stays in the foreground until every process it started has ended: the
// update-check instance relaunches the full application and exits, so the
// full application would otherwise run on in the background, out of reach
// of Ctrl-C. As a child subreaper this program becomes the parent of the
// relaunched instance and waits for it.
//
// Ctrl-C in the terminal reaches the application through the terminal's
// foreground process group. A SIGINT or SIGTERM sent to this program by
// another process (kill, make ending its recipe) is passed on to every
// process it started, which then end in order; this program ends after them.
//
//   palvren_dev_run <program> [args...]   exit code: that of the last process to end

#include <dirent.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

// The parent of process `pid` as /proc tells it; -1 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Passes `signal` on to every child of this process (the relaunched
// instance became one when its parent ended).
void forward(int signal) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (parent_of(static_cast<pid_t>(pid)) == self) ::kill(static_cast<pid_t>(pid), signal);
  }
  ::closedir(proc);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  // The signals are taken one by one below; the application gets the
  // default dispositions and an empty mask.
  sigset_t taken;
  sigemptyset(&taken);
  for (const int s : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&taken, s);
  sigprocmask(SIG_BLOCK, &taken, nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  if (const int rc = ::posix_spawn(&child, argv[1], nullptr, &attributes, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  posix_spawnattr_destroy(&attributes);
  int code = 0;
  for (;;) {
    // Every process that ended so far; none left ends this program.
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) return code;  // no process left
      if (pid == 0) break;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&taken, &info);
    if (signal < 0 || signal == SIGCHLD) continue;
    // The terminal's own Ctrl-C already reached the whole foreground group:
    // only what another process sent is passed on.
    if (info.si_code != SI_KERNEL) forward(signal);
  }
}
