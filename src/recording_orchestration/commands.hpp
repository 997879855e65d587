#pragma once
// The web interface's commands of the recording flow and of the permission
// dialog.

#include <tl/expected.hpp>

#include "commands/frame.hpp"
#include "recording_orchestration/orchestrator.hpp"

namespace palvren::recording::orchestration {

// Starts a flow in a task of its own; its end is logged (and an error
// reported), an abort is cleaned up in a further task.
void spawn_flow(std::shared_ptr<OrchestrateRecordingFlow> orchestrator, RecordingState initial);

// null when no flow runs, else {"current_step": ..., "recording_state": ...}.
apis::Json orchestrator_state_reply(const std::optional<CurrentRecording>& current);

// Registers the fifteen commands; fails naming a command registered twice.
tl::expected<void, std::string> register_orchestration_commands(commands::CommandTable& table);

}  // namespace palvren::recording::orchestration
