#pragma once
// Checking and requesting the two capture permissions (microphone and
// system audio), the audio-capture preflight, the screen-recording probe
// process that stands in for it on systems before 14.2, and the privacy
// panes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/capture_permissions/capture_permissions.hpp"
#include "recording/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace palvren::audio::macos {

inline constexpr const char* kMicrophonePane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
inline constexpr const char* kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr const char* kAudioCaptureService = "kTCCServiceAudioCapture";
inline constexpr rt::Duration kPermissionDialogLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kScreenProbeLimit{10000};

using recording::PermissionRequestOutcome;

struct PermissionCheck {
  bool microphone_granted = false;
  bool system_audio_granted = false;
  bool operator==(const PermissionCheck&) const = default;
};

// A one-shot answer cell shared by a dialog's completion: the first send
// wins; later sends, and sends after the waiting side gave up, do nothing.
// Dropping every copy without a send closes the receiver.
class CallbackSender {
 public:
  explicit CallbackSender(rt::oneshot::Sender<bool> sender) : sender_(std::move(sender)) {}
  void send(bool value);

 private:
  std::mutex mutex_;
  std::optional<rt::oneshot::Sender<bool>> sender_;
};

namespace tcc_audio {
// The audio-capture preflight status; -1 when the entry points are missing.
std::int32_t preflight_raw(platform::capture_permissions::CapturePermissions& permissions);
}  // namespace tcc_audio

void open_screen_audio_preferences(platform::capture_permissions::CapturePermissions& permissions);

struct ScreenProbeOptions {
  // The program to run with "--check-screen-permission"; empty: this one.
  std::filesystem::path executable;
  // A probe still running after this is killed and counts as not granted.
  std::chrono::milliseconds limit = kScreenProbeLimit;
};
// Blocking: true when the probe process exits 0 and prints "granted".
bool run_screen_permission_check_subprocess(const ScreenProbeOptions& options = {});

// Runs `task` on the main thread; false when it cannot be handed over.
using MainThreadDispatch = std::function<bool(std::function<void()> task)>;

class CapturePermissionRequests {
 public:
  struct Options {
    MainThreadDispatch main_thread;  // empty: run in place
    std::shared_ptr<platform::capture_permissions::CapturePermissions> permissions;  // empty: the default
    // Whether the system has process taps (14.2 or later); empty: ask the OS version.
    std::function<bool()> audio_tap_supported;
    ScreenProbeOptions probe;
    rt::Duration dialog_limit = kPermissionDialogLimit;
  };
  explicit CapturePermissionRequests(Options options);

  rt::Task<PermissionCheck> check_permissions(bool probe_microphone, bool probe_system_audio);
  rt::Task<PermissionRequestOutcome> request_microphone_permission();
  rt::Task<PermissionRequestOutcome> request_system_audio_permission();

  platform::capture_permissions::CapturePermissions& permissions() const { return *options_.permissions; }
  bool audio_tap_supported() const { return options_.audio_tap_supported(); }

 private:
  enum class TccAnswer { Granted, Refused, TimedOut, NoAnswer };
  rt::Task<TccAnswer> request_audio_capture();
  bool dispatch(std::function<void()> task) const;

  Options options_;
};

}  // namespace palvren::audio::macos
