/*
 * Reads and requests the permissions for microphone and system audio. Checking shows no dialog: it
 * asks the permission layer and, where audio taps are not supported and the screen preflight says
 * no, runs a helper process that prints its verdict. Requesting goes by the current status: a
 * permission still undetermined leads to a dialog started through dispatch, while a denied one
 * opens the settings pane. The dialog's callback answers through a one-shot channel wrapped in a
 * shared cell, and the waiting coroutine tells apart an answer, a timeout and a callback that was
 * dropped unfired.
 */
#include "audio/macos/permissions.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>

#include "logging/log.hpp"
#include "platform/os_version/os_version.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

extern char** environ;

namespace palvren::audio::macos {
namespace {

constexpr std::string_view kRecording = "macos::recording";
constexpr std::string_view kTcc = "macos::tcc_audio";
namespace perms = platform::capture_permissions;

// When started is false, errno holds the reason and the other fields keep their defaults.
struct ProbeRun {
  bool started = false;
  int exit_code = -1;  // -1: ended by a signal or killed
  std::string output;
};

// Runs the executable with the check flag and collects its standard output. One deadline covers
// both reading and exiting, so a probe that closes its output but lingers is killed as well. A
// probe that was started is reaped with waitpid before a normal return, so it does not stay behind
// as a zombie.
ProbeRun run_probe(const std::filesystem::path& executable, std::chrono::milliseconds limit) {
  ProbeRun run;
  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the child. Its standard output still
  // works, because the descriptor made by dup2 does not carry that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = executable.string();
  std::string flag = "--check-screen-permission";
  char* argv[] = {path.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The parent's copy of the write end must be closed too, otherwise read would never see the end
  // of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error instead of setting errno, and the caller logs errno, so it is
    // set last, after the close that could change it.
    errno = rc;
    return run;
  }
  run.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, so less than 1 ms left already counts as
    // expired.
    if (left.count() <= 0) {
      killed = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      killed = true;
      break;
    }
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Past the cap the output is still read but no longer stored, so a talkative probe does not
    // block on a full pipe. The check comes before the append, so the text can reach 4095 + 256 =
    // 4351 bytes.
    if (run.output.size() < 4096) run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  if (!killed) {
    // Output ended: the probe gets what is left of the limit to exit.
    for (;;) {
      // WNOHANG returns 0 while the probe still runs. The loop then sleeps a millisecond and looks
      // again, which lets it keep to the deadline.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return run;
      if (std::chrono::steady_clock::now() >= deadline) {
        killed = true;
        break;
      }
      ::usleep(1000);
    }
  }
  if (killed) {
    ::kill(pid, SIGKILL);
    // After SIGKILL the wait may block, since the process can no longer ignore its end. It is
    // repeated only when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = -1;
    return run;
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

// The first answer wins and later calls do nothing, as the sender is dropped after use. The send
// result is ignored because the waiter may already have timed out. The lock covers callbacks
// arriving on different threads.
void CallbackSender::send(bool value) {
  std::lock_guard lock(mutex_);
  if (!sender_) return;
  (void)sender_->send(value);
  sender_.reset();
}

// Returns -1 when the interface is unavailable. Callers compare with 0 and 1 only, so -1 counts as
// not granted in a check and as undetermined in a request.
std::int32_t tcc_audio::preflight_raw(perms::CapturePermissions& permissions) {
  if (!permissions.audio_capture_available()) {
    log::debug(kTcc, "[TCC] Handle unavailable");
    return -1;
  }
  const std::int32_t status = permissions.audio_capture_preflight();
  log::info(kTcc, "[TCC] preflight({}) result={} (0=authorized, 1=denied, other=not_determined)", kAudioCaptureService,
            status);
  return status;
}

void open_screen_audio_preferences(perms::CapturePermissions& permissions) { permissions.open_pane(kScreenCapturePane); }

// Anything but a clean exit with the exact word counts as not granted, including a timeout or a
// failed start. Surrounding whitespace is trimmed: "granted" followed by a newline passes,
// "granted: yes" does not.
bool run_screen_permission_check_subprocess(const ScreenProbeOptions& options) {
  std::filesystem::path executable = options.executable;
  if (executable.empty()) {
    std::error_code ec;
    executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
  }
  const ProbeRun run = run_probe(executable, options.limit);
  if (!run.started) {
    log::debug(kRecording, "Screen permission subprocess failed to run: {}", std::strerror(errno));
    return false;
  }
  if (run.exit_code != 0) {
    log::debug(kRecording, "Screen permission subprocess exited with: {}", run.exit_code);
    return false;
  }
  return boost::algorithm::trim_copy(run.output) == "granted";
}

CapturePermissionRequests::CapturePermissionRequests(Options options) : options_(std::move(options)) {
  if (!options_.permissions) options_.permissions = perms::default_permissions();
  if (!options_.audio_tap_supported) {
    options_.audio_tap_supported = [] { return platform::os_version::at_least(14, 2); };
  }
}

// Without a main-thread hook the task runs right here, before the call returns. With one, false
// means the task was not accepted, and the callers then give up instead of waiting for an answer.
bool CapturePermissionRequests::dispatch(std::function<void()> task) const {
  if (!options_.main_thread) {
    task();
    return true;
  }
  return options_.main_thread(std::move(task));
}

rt::Task<PermissionCheck> CapturePermissionRequests::check_permissions(bool probe_microphone, bool probe_system_audio) {
  PermissionCheck check;
  check.microphone_granted = probe_microphone && permissions().microphone_authorization_status() == perms::kAuthorized;
  const bool tap = audio_tap_supported();
  bool run_probe_process = false;
  if (probe_system_audio) {
    if (tap) {
      check.system_audio_granted = tcc_audio::preflight_raw(permissions()) == 0;
    } else if (permissions().screen_capture_preflight()) {
      check.system_audio_granted = true;
    } else {
      // The helper process is the last resort, used only without tap support and after the
      // in-process preflight said no.
      run_probe_process = true;
    }
  }
  if (run_probe_process) {
    // The probe blocks in poll and sleeps, so it runs on a blocking thread rather than holding up
    // the coroutine's. A failed join counts as not granted.
    rt::JoinHandle<bool> probe =
        rt::spawn_blocking([options = options_.probe] { return run_screen_permission_check_subprocess(options); });
    rt::JoinResult<bool> granted = co_await probe.join();
    check.system_audio_granted = granted && *granted;
  }
  log::info(kRecording,
            "check_permissions: probe_mic={}, probe_sys={}, audio_tap={}, microphone_granted={}, system_audio_granted={}",
            probe_microphone, probe_system_audio, tap, check.microphone_granted, check.system_audio_granted);
  co_return check;
}

// The dialog is requested only while the status is undetermined. A denied or restricted status
// opens the settings pane instead, and an authorized one needs nothing.
rt::Task<PermissionRequestOutcome> CapturePermissionRequests::request_microphone_permission() {
  const int status = permissions().microphone_authorization_status();
  if (status == perms::kRestricted || status == perms::kDenied) {
    permissions().open_pane(kMicrophonePane);
    co_return PermissionRequestOutcome::NotRequested;
  }
  if (status != perms::kNotDetermined) co_return PermissionRequestOutcome::NotRequested;

  auto [tx, rx] = rt::oneshot::channel<bool>();
  auto cell = std::make_shared<CallbackSender>(std::move(tx));
  // The task and its callback may run after this coroutine has timed out, so the task holds its
  // own reference to the permission layer.
  auto permissions = options_.permissions;
  const bool handed = dispatch([permissions, cell]() mutable {
    permissions->request_microphone_access([cell](bool granted) { cell->send(granted); });
    // The callback must end up as the cell's only owner, hence this reset and the one after
    // dispatch. If it is then destroyed unfired, the sender goes with it and the wait ends at once
    // instead of lasting the whole dialog limit.
    cell.reset();
  });
  if (!handed) {
    log::warn(kRecording, "[MacRecorder] failed to dispatch microphone permission request to the main thread: {}",
              "the main thread is gone");
    co_return PermissionRequestOutcome::NotRequested;
  }
  cell.reset();
  auto answer = co_await rt::timeout(options_.dialog_limit, rx.recv());
  if (!answer) {
    log::warn(kRecording, "[MacRecorder] microphone permission request timed out");
    co_return PermissionRequestOutcome::TimedOut;
  }
  if (!*answer) {
    log::warn(kRecording, "[MacRecorder] microphone permission callback never fired");
    co_return PermissionRequestOutcome::NotRequested;
  }
  co_return **answer ? PermissionRequestOutcome::Granted : PermissionRequestOutcome::Denied;
}

rt::Task<CapturePermissionRequests::TccAnswer> CapturePermissionRequests::request_audio_capture() {
  if (!permissions().audio_capture_available()) {
    log::warn(kTcc, "[TCC] Handle unavailable, cannot request");
    co_return TccAnswer::NoAnswer;
  }
  auto [tx, rx] = rt::oneshot::channel<bool>();
  auto cell = std::make_shared<CallbackSender>(std::move(tx));
  auto permissions = options_.permissions;
  const bool handed = dispatch([permissions, cell]() mutable {
    // Availability is looked at again when the task actually runs. Here the waiter is answered
    // with false, which it reads as Refused, while the earlier check gives NoAnswer.
    if (!permissions->audio_capture_available()) {
      cell->send(false);
      return;
    }
    log::info(kTcc, "[TCC] Calling TCCAccessRequest for kTCCServiceAudioCapture");
    permissions->request_audio_capture([cell](bool granted) {
      log::info(kTcc, "[TCC] request_audio_capture callback: granted={}", granted);
      cell->send(granted);
    });
    cell.reset();
  });
  if (!handed) {
    log::warn(kTcc, "[TCC] failed to dispatch TCCAccessRequest to the main thread: {}", "the main thread is gone");
    co_return TccAnswer::NoAnswer;
  }
  cell.reset();
  auto answer = co_await rt::timeout(options_.dialog_limit, rx.recv());
  if (!answer) {
    log::warn(kTcc, "[TCC] request_audio_capture timed out");
    co_return TccAnswer::TimedOut;
  }
  if (!*answer) {
    log::warn(kTcc, "[TCC] request_audio_capture callback never fired");
    co_return TccAnswer::NoAnswer;
  }
  co_return **answer ? TccAnswer::Granted : TccAnswer::Refused;
}

// Without tap support the screen capture permission is requested instead, and the pane opens
// without waiting for an answer. With it, status 0 ends here, 1 opens the pane, and any other
// value asks through the dialog. Every path except already authorized or newly granted ends at the
// settings pane.
rt::Task<PermissionRequestOutcome> CapturePermissionRequests::request_system_audio_permission() {
  if (!audio_tap_supported()) {
    permissions().request_screen_capture();
    open_screen_audio_preferences(permissions());
    co_return PermissionRequestOutcome::NotRequested;
  }
  const std::int32_t status = tcc_audio::preflight_raw(permissions());
  if (status == 0) {
    log::info(kRecording, "[MacRecorder] System audio permission already authorized");
    co_return PermissionRequestOutcome::NotRequested;
  }
  if (status == 1) {
    log::info(kRecording, "[MacRecorder] System audio permission denied, opening System Preferences");
    open_screen_audio_preferences(permissions());
    co_return PermissionRequestOutcome::NotRequested;
  }
  log::info(kRecording, "[MacRecorder] System audio permission not determined, requesting via TCC");
  switch (co_await request_audio_capture()) {
    case TccAnswer::Granted:
      log::info(kRecording, "[MacRecorder] System audio permission granted via TCC dialog");
      co_return PermissionRequestOutcome::Granted;
    case TccAnswer::Refused:
      log::info(kRecording, "[MacRecorder] System audio permission denied, opening System Preferences");
      open_screen_audio_preferences(permissions());
      co_return PermissionRequestOutcome::Denied;
    case TccAnswer::TimedOut:
      log::info(kRecording, "[MacRecorder] System audio dialog timed out, opening System Preferences");
      open_screen_audio_preferences(permissions());
      co_return PermissionRequestOutcome::TimedOut;
    // No answer leaves the switch for the shared fallback below, which also handles a preflight of
    // -1: the request finds the interface unavailable and no dialog appears.
    case TccAnswer::NoAnswer: break;
  }
  log::info(kRecording, "[MacRecorder] System audio TCC unavailable, opening System Preferences");
  open_screen_audio_preferences(permissions());
  co_return PermissionRequestOutcome::NotRequested;
}

}  // namespace palvren::audio::macos
