#pragma once
// The operating system's capture permissions: the microphone authorisation
// status and its access dialog, the privacy database's audio-capture
// preflight and request, the screen-capture preflight and request, and the
// privacy panes of the system settings.
//
// Linux has no such permissions: LinuxCapturePermissions reports the
// microphone authorised and audio capture authorised (preflight 0), shows
// no dialog and logs the panes it is asked to open. Tests script the
// simulated backend.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

namespace palvren::platform::capture_permissions {

// The microphone authorisation status values.
inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 1;
inline constexpr int kDenied = 2;
inline constexpr int kAuthorized = 3;

// Completion of a dialog: called at most once, on any thread, maybe never.
using Completion = std::function<void(bool granted)>;

class CapturePermissions {
 public:
  virtual ~CapturePermissions() = default;
  virtual int microphone_authorization_status() = 0;
  // Shows the microphone access dialog (called on the main thread).
  virtual void request_microphone_access(Completion completion) = 0;
  // Whether the privacy database's entry points could be loaded.
  virtual bool audio_capture_available() = 0;
  // 0 authorised, 1 denied, anything else not determined.
  virtual std::int32_t audio_capture_preflight() = 0;
  // Shows the audio-capture dialog (called on the main thread).
  virtual void request_audio_capture(Completion completion) = 0;
  virtual bool screen_capture_preflight() = 0;
  virtual void request_screen_capture() = 0;
  // Opens a privacy pane of the system settings; failures are ignored.
  virtual void open_pane(const std::string& address) = 0;
};

class LinuxCapturePermissions final : public CapturePermissions {
 public:
  int microphone_authorization_status() override { return kAuthorized; }
  void request_microphone_access(Completion) override {}
  bool audio_capture_available() override { return true; }
  std::int32_t audio_capture_preflight() override { return 0; }
  void request_audio_capture(Completion) override {}
  bool screen_capture_preflight() override { return true; }
  void request_screen_capture() override {}
  void open_pane(const std::string& address) override;
};

// How a scripted dialog answers.
enum class DialogAnswer : std::uint8_t {
  Grant,    // at once, true; the status becomes authorised
  Deny,     // at once, false; the status becomes denied
  Never,    // the completion is kept and never called
  Late,     // true after `late_delay` on the runtime's clock
  Dropped,  // the completion is destroyed without being called
};

class SimulatedCapturePermissions final : public CapturePermissions {
 public:
  struct Script {
    int microphone_status = kNotDetermined;
    std::deque<DialogAnswer> microphone_dialog;  // one answer per request; empty: Never
    bool audio_capture_available = true;
    std::int32_t audio_capture_status = 2;       // not determined
    std::deque<DialogAnswer> audio_capture_dialog;
    bool screen_capture = false;
    rt::Duration late_delay = std::chrono::seconds(40);
  };

  SimulatedCapturePermissions();
  explicit SimulatedCapturePermissions(Script script);
  ~SimulatedCapturePermissions() override;

  int microphone_authorization_status() override;
  void request_microphone_access(Completion completion) override;
  bool audio_capture_available() override;
  std::int32_t audio_capture_preflight() override;
  void request_audio_capture(Completion completion) override;
  bool screen_capture_preflight() override;
  void request_screen_capture() override;
  void open_pane(const std::string& address) override;

  void set_microphone_status(int status);
  void set_audio_capture_status(std::int32_t status);
  void set_screen_capture(bool granted);

  int microphone_dialogs() const;
  int audio_capture_dialogs() const;
  int screen_capture_requests() const;
  std::vector<std::string> panes() const;

 private:
  void answer(DialogAnswer answer, Completion completion, std::function<void(bool)> on_answer);

  mutable std::mutex mutex_;
  Script script_;
  int microphone_dialogs_ = 0;
  int audio_capture_dialogs_ = 0;
  int screen_requests_ = 0;
  std::vector<std::string> panes_;
  std::vector<Completion> unanswered_;
  std::vector<std::pair<rt::Clock*, rt::Clock::TimerId>> timers_;
};

// The process's backend: the one installed last, else the Linux one.
std::shared_ptr<CapturePermissions> default_permissions();
void set_default_permissions(std::shared_ptr<CapturePermissions> permissions);

}  // namespace palvren::platform::capture_permissions
