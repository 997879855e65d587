#pragma once
// Quitting the application (status item, application menu, the quit
// command after a recording was saved).
//
// The recording manager publishes every capture state into a
// CaptureStateWatch; quitting reads the latest published state and never
// waits for the capture-state lock (a start holds that lock across its
// permission dialog, which would freeze the main thread that quits).

#include <cstdint>
#include <string_view>

#include "runtime/channel.hpp"
#include "shell/app.hpp"

namespace palvren::desktop {

enum class CaptureState : std::uint8_t { Idle, Recording, Stopping, Stopped, Error, Cancelled };
std::string_view capture_state_name(CaptureState state);

// The latest capture state, written by the recording manager on every
// change and read without waiting.
class CaptureStateWatch {
 public:
  void publish(CaptureState state) const { changes_.send(state); }
  CaptureState current() const { return changes_.borrow(); }
  // Follows the published states from now on (for tasks that wait for a
  // recording to begin); closed when the watch is gone.
  rt::watch::Receiver<CaptureState> subscribe() const { return changes_.subscribe(); }

 private:
  rt::watch::Sender<CaptureState> changes_ = rt::watch::channel(CaptureState::Idle).first;
};

// Recording, Stopping or Stopped (a recording not yet saved): brings the
// main window forward and emits "external-try-quit-while-recording" for the
// web interface to ask the user; returns false. Otherwise (no watch
// registered, or Idle, Error, Cancelled) asks the application to exit with
// code 0 and returns true.
bool exit_app(const shell::App& app);

}  // namespace palvren::desktop
