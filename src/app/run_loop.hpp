#pragma once
// The run-loop handler of the full application: Ready, Reopen, ExitRequested
// and Exit.

#include "shell/app.hpp"
#include "shell/run_event.hpp"

namespace palvren::app {

inline constexpr const char* kSuppressForegroundKey = "suppress_foreground_on_relaunch";

// Ready: bring "main" forward (not for a login-item launch, nor once after
// an update asked for it), crash detection, recovery of an interrupted
// recording, the initialised flag. Reopen: show "main". ExitRequested while
// a recording flow runs: held until the recording is saved (at most 10 s).
// Exit: the background services' stop flags and the clean-shutdown marker.
// Services that are not registered are passed over.
void run_main_app(shell::App& app, const shell::RunEvent& event);

}  // namespace palvren::app
