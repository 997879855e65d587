#pragma once
// What the notification rules ask of the recording side.

#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace palvren::notifications {

// Whether a recording flow runs, from the registered orchestrator (which is
// always registered before a notification is shown; its absence ends the
// process).
bool is_recording_flow_active(const shell::App& app);

// Whether the registered recording manager is recording; false when none is
// registered.
rt::Task<bool> is_currently_recording(const shell::App& app);

}  // namespace palvren::notifications
