// Runs the application from a terminal the way a user's launch does, and
// stays in the foreground until every process it started has ended: the
// update-check instance relaunches the full application and exits, so the
// full application would otherwise run on in the background, out of reach
// of Ctrl-C. As a child subreaper this program becomes the parent of the
// relaunched instance and waits for it; Ctrl-C reaches it through the
// terminal's foreground process group.
//
//   palvren_dev_run <program> [args...]   exit code: that of the last process to end

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  // The terminal's Ctrl-C is meant for the application, not for us.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  if (const int rc = ::posix_spawn(&child, argv[1], nullptr, &attributes, argv + 1, environ); rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(rc));
    return 127;
  }
  posix_spawnattr_destroy(&attributes);
  int code = 0;
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no process left
    }
    code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return code;
}
