#pragma once
// The machine's will-sleep and did-wake as the recording sees them.
//
// Will-sleep stops a running recording (stop reason SystemSleep) and
// persists its stopped state; the platform is let go (the machine may
// suspend) only once that has returned. Did-wake hands a waiting recording
// step the stop decision and then does the same.

#include "shell/app.hpp"

namespace palvren::services::background {

// Installs the handlers on the registered PowerMonitor (nothing when none
// is registered). The work runs in tasks on the runtime.
void install_power_event_listeners(const shell::App& app);

}  // namespace palvren::services::background
